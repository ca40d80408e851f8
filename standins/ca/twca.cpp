/*
 * Builds and stores certificates with OpenSSL: a machine CA whose DER copy goes into a root-store
 * folder named by its SHA-1 thumbprint, a localhost server certificate that CA issues, a
 * self-signed untrusted server certificate, and any certificate a CertSpec describes. Build is
 * where every certificate is assembled and signed. MakeCert fills a CertSpec for the CA and server
 * cases, and IssueCertificate does the same for caller-described ones. Keys are written through
 * WriteFileWhole as 0600 files (temporary file, then rename), certificates as 0644, and PEM
 * buffers holding keys are cleansed after use. CreateMachineCa reuses the files already on disk
 * and regenerates only what no longer matches.
 */
#include "twca.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace twca {
namespace {

namespace fs = std::filesystem;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Sets *error when one is given and always returns false, so callers can return its result
// directly.
bool Fail(std::string *error, const std::string &msg) {
    if (error) *error = msg;
    return false;
}

KeyPtr NewKey() {
    // P-256: quick to make, and every TLS stack here accepts it.
    return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// No configuration database is attached, so value must be a self-contained extension text such as
// "critical,CA:FALSE". issuer supplies the key identifier that "keyid:always" copies.
bool AddExt(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// 2048-bit RSA, made only when spec.rsa asks for it.
KeyPtr NewRsaKey() { return KeyPtr(EVP_RSA_gen(2048), EVP_PKEY_free); }

// issuer == nullptr: self-signed.
CertPtr Build(const CertSpec &spec, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key) {
    // Version value 2 means X.509 v3 (versions count from zero), which is what allows extensions.
    CertPtr cert(X509_new(), X509_free);
    if (!cert) return cert;
    X509 *c = cert.get();
    X509_set_version(c, 2);
    // 16 random bytes with the top bit cleared form a positive 127-bit serial, since a set high
    // bit would make the DER INTEGER negative.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return CertPtr(nullptr, X509_free);
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    // Without not_before the certificate starts one hour in the past, so a verifier whose clock
    // lags slightly still accepts it.
    if (spec.not_before) ASN1_TIME_set(X509_getm_notBefore(c), static_cast<time_t>(spec.not_before));
    else X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    // An explicit not_after wins, otherwise the end is not_before plus days, otherwise now plus
    // days. Example: days 825 adds 825 * 86400 = 71,280,000 seconds.
    if (spec.not_after) {
        ASN1_TIME_set(X509_getm_notAfter(c), static_cast<time_t>(spec.not_after));
    } else if (spec.not_before) {
        ASN1_TIME_set(X509_getm_notAfter(c), static_cast<time_t>(spec.not_before + spec.days * 24 * 3600));
    } else {
        X509_gmtime_adj(X509_getm_notAfter(c), spec.days * 24 * 3600);
    }
    X509_set_pubkey(c, key);
    X509_NAME *name = X509_get_subject_name(c);
    if (!spec.organization.empty())
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(spec.organization.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(spec.common_name.c_str()), -1, -1, 0);
    // With a null issuer the certificate names itself as issuer and is signed by its own key.
    X509 *signer = issuer ? issuer : c;
    X509_set_issuer_name(c, X509_get_subject_name(signer));
    // The subject key identifier is added first because "keyid:always" in the authority key
    // identifier fails without one on the signer, including a self-signed CA that signs itself.
    bool ok = AddExt(c, signer, NID_subject_key_identifier, "hash");
    // Only issued certificates and CAs get an authority key identifier; a self-signed leaf such as
    // the untrusted server certificate gets none.
    if (issuer || spec.ca) ok = ok && AddExt(c, signer, NID_authority_key_identifier, "keyid:always");
    if (spec.ca) {
        // A negative path_length leaves the CA's chain depth unbounded; 0 yields
        // "critical,CA:TRUE,pathlen:0".
        std::string bc = "critical,CA:TRUE";
        if (spec.path_length >= 0) bc += ",pathlen:" + std::to_string(spec.path_length);
        ok = ok && AddExt(c, signer, NID_basic_constraints, bc.c_str()) &&
             AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        // keyEncipherment is added only for RSA keys, which can encrypt a key for transport as EC
        // keys cannot.
        ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExt(c, signer, NID_key_usage,
                    spec.rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature");
    }
    if (!spec.ekus.empty()) {
        std::string ekus;
        // Names are joined with commas, e.g. {"serverAuth","clientAuth"} becomes
        // "serverAuth,clientAuth".
        for (const std::string &e : spec.ekus) ekus += (ekus.empty() ? "" : ",") + e;
        ok = ok && AddExt(c, signer, NID_ext_key_usage, ekus.c_str());
    }
    std::string san;
    auto add = [&san](const std::string &entry) { san += (san.empty() ? "" : ",") + entry; };
    if (!spec.upn.empty()) add("otherName:1.3.6.1.4.1.311.20.2.3;UTF8:" + spec.upn);
    if (!spec.email.empty()) add("email:" + spec.email);
    for (const std::string &d : spec.dns) add("DNS:" + d);
    for (const std::string &ip : spec.ips) add("IP:" + ip);
    if (!san.empty()) ok = ok && AddExt(c, signer, NID_subject_alt_name, san.c_str());
    // Each raw extension's value is placed unchanged as the extension's octet string. Everything
    // made in a round is freed even on failure, and once ok is false no further extension is
    // added.
    for (const CertSpec::Extension &e : spec.extensions) {
        ASN1_OBJECT *oid = OBJ_txt2obj(e.oid.c_str(), 1);
        ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
        X509_EXTENSION *ext = nullptr;
        if (oid && value &&
            ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char *>(e.value.data()),
                                  static_cast<int>(e.value.size())) == 1)
            ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, e.critical ? 1 : 0, value);
        ok = ok && ext && X509_add_ext(c, ext, -1) == 1;
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(value);
        ASN1_OBJECT_free(oid);
    }
    // Any step that failed above gives a null certificate rather than a partly built one. Signing
    // uses issuer_key, or the subject's own key when self-signed, with SHA-256.
    if (!ok || X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return CertPtr(nullptr, X509_free);
    return cert;
}

// CA certificates get no EKU or alternative names; leaf certificates are serverAuth for localhost
// and 127.0.0.1.
CertPtr MakeCert(EVP_PKEY *key, const std::string &cn, X509 *issuer, EVP_PKEY *issuer_key, bool ca, long days) {
    CertSpec spec;
    spec.common_name = cn;
    spec.ca = ca;
    spec.days = days;
    if (!ca) {
        spec.ekus = {"serverAuth"};
        spec.ips = {"127.0.0.1"};
        spec.dns = {"localhost"};
    }
    return Build(spec, key, issuer, issuer_key);
}

// Empty when encoding fails, which callers treat as an error.
std::string Der(X509 *cert) {
    unsigned char *der = nullptr;
    int len = i2d_X509(cert, &der);
    std::string out;
    if (len > 0) out.assign(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

// A key goes into a file of its own that only the host user reads; a certificate is public.
bool WritePem(const std::string &path, X509 *cert, EVP_PKEY *key, std::string *error) {
    // Writes exactly one object: the key when key is set, otherwise the certificate. The memory
    // BIO's buffer is cleansed before it is freed, and the copy is cleansed after the file write,
    // so key text is not left in freed memory.
    BIO *bio = BIO_new(BIO_s_mem());
    bool ok = bio && (key ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                          : PEM_write_bio_X509(bio, cert) == 1);
    char *data = nullptr;
    long n = ok ? BIO_get_mem_data(bio, &data) : 0;
    std::string pem = n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
    if (data && n > 0) OPENSSL_cleanse(data, static_cast<size_t>(n));
    BIO_free(bio);
    ok = ok && !pem.empty() && WriteFileWhole(path, pem, key ? 0600 : 0644, error);
    OPENSSL_cleanse(pem.data(), pem.size());
    return ok ? true : Fail(error, "cannot write " + path);
}

// Null when the file is missing or holds no PEM certificate; CreateMachineCa treats that as a
// reason to make a new one.
CertPtr ReadCert(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return CertPtr(nullptr, X509_free);
    X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return CertPtr(c, X509_free);
}

KeyPtr ReadKey(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return KeyPtr(nullptr, EVP_PKEY_free);
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return KeyPtr(k, EVP_PKEY_free);
}

// Uppercase hex of the SHA-1 digest: 20 bytes give 40 characters. Empty when the digest fails.
std::string ThumbprintOf(X509 *cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha1(), md, &n) != 1) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The file name is the thumbprint plus ".cer", so writing the same CA again replaces the same
// file.
bool WriteRootStoreEntry(const std::string &dir, X509 *cert, std::string *error) {
    std::string der = Der(cert);
    if (der.empty()) return Fail(error, "cannot encode the CA certificate");
    return WriteDer(dir + "/" + ThumbprintOf(cert) + ".cer", der, error);
}

// A null certificate or key counts as a mismatch, which is how missing files trigger regeneration.
bool KeyMatches(X509 *cert, EVP_PKEY *key) { return cert && key && X509_check_private_key(cert, key) == 1; }

}  // namespace

// All paths hang off root_dir; for "/srv" the CA key is "/srv/machine/ca/ca.key" and the root
// store "/srv/certstores/LocalMachine/Root".
CaFiles Files(const std::string &root_dir) {
    std::string ca = root_dir + "/machine/ca";
    return CaFiles{root_dir + "/certstores/LocalMachine/Root", ca + "/ca.key", ca + "/ca.pem", ca + "/server.pem",
                   ca + "/server.key"};
}

CertPaths ServerCertPaths(const std::string &root_dir) {
    CaFiles f = Files(root_dir);
    return CertPaths{f.server_cert, f.server_key};
}

// Repeated calls keep a CA whose key matches its certificate and replace both otherwise; the
// root-store entry is written every time. The server certificate is reissued when the CA is new,
// when it was not issued by this CA, or when its key does not match, so a replaced CA never leaves
// behind a server certificate from the old one.
bool CreateMachineCa(const std::string &root_dir, std::string *error) {
    if (root_dir.empty()) return Fail(error, "no machine directory");
    CaFiles files = Files(root_dir);
    std::error_code ec;
    fs::create_directories(files.root_store_dir, ec);
    if (ec) return Fail(error, "cannot create " + files.root_store_dir + ": " + ec.message());
    // The ca folder holds the private keys, so it is made private (0700).
    if (!MakePrivateDir(fs::path(files.ca_key).parent_path().string(), error)) return false;

    CertPtr ca = ReadCert(files.ca_cert);
    KeyPtr ca_key = ReadKey(files.ca_key);
    bool new_ca = !KeyMatches(ca.get(), ca_key.get());
    if (new_ca) {
        ca_key = NewKey();
        if (!ca_key) return Fail(error, "cannot make the CA key");
        ca = MakeCert(ca_key.get(), "Tarnwick Machine CA", nullptr, nullptr, true, 3650);
        if (!ca) return Fail(error, "cannot make the CA certificate");
        // The key is written before the certificate. If the certificate write fails, the next call
        // finds a key that does not match and starts over.
        if (!WritePem(files.ca_key, nullptr, ca_key.get(), error) || !WritePem(files.ca_cert, ca.get(), nullptr, error))
            return false;
    }
    if (!WriteRootStoreEntry(files.root_store_dir, ca.get(), error)) return false;

    CertPtr server = ReadCert(files.server_cert);
    KeyPtr server_key = ReadKey(files.server_key);
    // A missing server certificate or one from another CA fails this and is reissued.
    bool issued_by_ca = server && X509_check_issued(ca.get(), server.get()) == X509_V_OK;
    if (new_ca || !issued_by_ca || !KeyMatches(server.get(), server_key.get())) {
        server_key = NewKey();
        if (!server_key) return Fail(error, "cannot make the server key");
        server = MakeCert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, 825);
        if (!server) return Fail(error, "cannot issue the server certificate");
        if (!WritePem(files.server_key, nullptr, server_key.get(), error) ||
            !WritePem(files.server_cert, server.get(), nullptr, error))
            return false;
    }
    return true;
}

// Self-signed for 30 days and not issued by the machine CA, so a client that trusts only the root
// store rejects it.
bool CreateUntrustedServerCert(const std::string &cert_path, const std::string &key_path, std::string *error) {
    KeyPtr key = NewKey();
    if (!key) return Fail(error, "cannot make a key");
    CertPtr cert = MakeCert(key.get(), "localhost", nullptr, nullptr, false, 30);
    if (!cert) return Fail(error, "cannot make the certificate");
    return WritePem(key_path, nullptr, key.get(), error) && WritePem(cert_path, cert.get(), nullptr, error);
}

// Empty when the file does not read as a certificate.
std::string Thumbprint(const std::string &pem_cert_path) {
    CertPtr c = ReadCert(pem_cert_path);
    return c ? ThumbprintOf(c.get()) : std::string();
}

}  // namespace twca

namespace twca {

// With public_key_der the certificate is made for a key the caller holds, and out->key_pem comes
// back empty. Otherwise a fresh EC or RSA key is made and returned in out->key_pem. A null issuer
// means self-signed; otherwise the issuer's DER and PEM key are parsed again on every call.
bool IssueCertificate(const CertSpec &spec, const Issued *issuer, Issued *out, std::string *error) {
    KeyPtr key(nullptr, EVP_PKEY_free);
    if (!spec.public_key_der.empty()) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(spec.public_key_der.data());
        key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(spec.public_key_der.size())));
        if (!key) return Fail(error, "the public key does not read");
    } else {
        key = spec.rsa ? NewRsaKey() : NewKey();
    }
    if (!key) return Fail(error, "cannot make a key");
    CertPtr issuer_cert(nullptr, X509_free);
    KeyPtr issuer_key(nullptr, EVP_PKEY_free);
    if (issuer) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(issuer->der.data());
        issuer_cert.reset(d2i_X509(nullptr, &p, static_cast<long>(issuer->der.size())));
        BIO *bio = BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size()));
        issuer_key.reset(bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr);
        BIO_free(bio);
        if (!issuer_cert || !issuer_key) return Fail(error, "the issuer's certificate or key does not read");
    }
    CertPtr cert = Build(spec, key.get(), issuer_cert.get(), issuer_key.get());
    if (!cert) return Fail(error, "cannot make the certificate " + spec.common_name);
    out->der = Der(cert.get());
    // Cleared first, so a caller-supplied key or a failure below leaves no key from an earlier
    // call in out.
    out->key_pem.clear();
    if (!spec.public_key_der.empty()) return true;
    BIO *bio = BIO_new(BIO_s_mem());
    bool ok = bio && PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    char *data = nullptr;
    long n = ok ? BIO_get_mem_data(bio, &data) : 0;
    out->key_pem = n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
    BIO_free(bio);
    return ok ? true : Fail(error, "cannot write the key");
}

// Writes a unique temporary file beside the target and renames it over the target, so readers see
// either the old file or the whole new one. The name joins the pid and a per-process counter, e.g.
// "ca.key.tmp4121-0". O_EXCL and O_NOFOLLOW refuse anything already at that name.
bool WriteFileWhole(const std::string &path, const std::string &bytes, unsigned mode, std::string *error) {
    static std::atomic<unsigned> serial{0};
    const std::string temp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    unlink(temp.c_str());  // left by a process that died: it may have another mode
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    // A private file's mode is exact whatever the umask; others keep what the umask leaves.
    bool ok = fd >= 0 && ((mode & 077) != 0 || fchmod(fd, static_cast<mode_t>(mode)) == 0);
    // Loops until every byte is written and retries a write interrupted by a signal; a zero-length
    // or failed write ends the loop as a failure.
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        done += ok ? static_cast<size_t>(w) : 0;
    }
    // A failing close also counts as a failed write.
    if (fd >= 0) ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    // The temporary file is removed after any failure, so none is left beside the target.
    if (!ok) unlink(temp.c_str());
    return ok ? true : Fail(error, "cannot write " + path);
}

// Parent folders are made with default modes; only dir is forced to 0700, including when it
// already existed with another mode. The stat check rejects a non-folder already at that path.
bool MakePrivateDir(const std::string &dir, std::string *error) {
    std::error_code ec;
    fs::create_directories(fs::path(dir).parent_path(), ec);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail(error, "cannot make the folder " + dir + ": " + strerror(errno));
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(error, dir + " is not a folder");
    if (chmod(dir.c_str(), 0700) != 0) return Fail(error, "cannot make " + dir + " private: " + strerror(errno));
    return true;
}

// Written directly, with no temporary file and no explicit mode, since a DER certificate is
// public.
bool WriteDer(const std::string &path, const std::string &der, std::string *error) {
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(der.data(), 1, der.size(), f) == der.size();
    if (f) ok = (fclose(f) == 0) && ok;
    return ok ? true : Fail(error, "cannot write " + path);
}

// Checks that der parses as a certificate, then writes it as PEM with the public 0644 mode.
bool WriteCertPem(const std::string &path, const std::string &der, std::string *error) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert) return Fail(error, "not a certificate");
    return WritePem(path, cert.get(), nullptr, error);
}

}  // namespace twca
