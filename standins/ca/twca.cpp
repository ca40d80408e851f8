#include "twca.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace twca {
namespace {

namespace fs = std::filesystem;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

bool Fail(std::string *error, const std::string &msg) {
    if (error) *error = msg;
    return false;
}

KeyPtr NewKey() {
    // P-256: quick to make, and every TLS stack here accepts it.
    return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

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

// issuer == nullptr: self-signed.
CertPtr MakeCert(EVP_PKEY *key, const std::string &cn, X509 *issuer, EVP_PKEY *issuer_key, bool ca, long days) {
    CertPtr cert(X509_new(), X509_free);
    if (!cert) return cert;
    X509 *c = cert.get();
    X509_set_version(c, 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return CertPtr(nullptr, X509_free);
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), days * 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Tarnwick Test Machine"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509 *signer = issuer ? issuer : c;
    X509_set_issuer_name(c, X509_get_subject_name(signer));
    bool ok = AddExt(c, signer, NID_subject_key_identifier, "hash");
    if (issuer || ca) ok = ok && AddExt(c, signer, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExt(c, signer, NID_key_usage, "critical,digitalSignature") &&
             AddExt(c, signer, NID_ext_key_usage, "serverAuth") &&
             AddExt(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    if (!ok || X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return CertPtr(nullptr, X509_free);
    return cert;
}

bool WritePem(const std::string &path, X509 *cert, EVP_PKEY *key, std::string *error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, key ? 0600 : 0644);
    if (fd < 0) return Fail(error, "cannot write " + path);
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return Fail(error, "cannot write " + path);
    }
    bool ok = key ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                  : PEM_write_X509(f, cert) == 1;
    ok = (fclose(f) == 0) && ok;
    return ok ? true : Fail(error, "cannot write " + path);
}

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

bool WriteRootStoreEntry(const std::string &dir, X509 *cert, std::string *error) {
    std::string path = dir + "/" + ThumbprintOf(cert) + ".cer";
    unsigned char *der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return Fail(error, "cannot encode the CA certificate");
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(der, 1, static_cast<size_t>(len), f) == static_cast<size_t>(len);
    if (f) ok = (fclose(f) == 0) && ok;
    OPENSSL_free(der);
    return ok ? true : Fail(error, "cannot write " + path);
}

bool KeyMatches(X509 *cert, EVP_PKEY *key) { return cert && key && X509_check_private_key(cert, key) == 1; }

}  // namespace

CaFiles Files(const std::string &root_dir) {
    std::string ca = root_dir + "/machine/ca";
    return CaFiles{root_dir + "/certstores/LocalMachine/Root", ca + "/ca.key", ca + "/ca.pem", ca + "/server.pem",
                   ca + "/server.key"};
}

CertPaths ServerCertPaths(const std::string &root_dir) {
    CaFiles f = Files(root_dir);
    return CertPaths{f.server_cert, f.server_key};
}

bool CreateMachineCa(const std::string &root_dir, std::string *error) {
    if (root_dir.empty()) return Fail(error, "no machine directory");
    CaFiles files = Files(root_dir);
    std::error_code ec;
    fs::create_directories(files.root_store_dir, ec);
    if (ec) return Fail(error, "cannot create " + files.root_store_dir + ": " + ec.message());
    fs::create_directories(fs::path(files.ca_key).parent_path(), ec);
    if (ec) return Fail(error, "cannot create the CA directory: " + ec.message());
    chmod(fs::path(files.ca_key).parent_path().c_str(), 0700);

    CertPtr ca = ReadCert(files.ca_cert);
    KeyPtr ca_key = ReadKey(files.ca_key);
    bool new_ca = !KeyMatches(ca.get(), ca_key.get());
    if (new_ca) {
        ca_key = NewKey();
        if (!ca_key) return Fail(error, "cannot make the CA key");
        ca = MakeCert(ca_key.get(), "Tarnwick Machine CA", nullptr, nullptr, true, 3650);
        if (!ca) return Fail(error, "cannot make the CA certificate");
        if (!WritePem(files.ca_key, nullptr, ca_key.get(), error) || !WritePem(files.ca_cert, ca.get(), nullptr, error))
            return false;
    }
    if (!WriteRootStoreEntry(files.root_store_dir, ca.get(), error)) return false;

    CertPtr server = ReadCert(files.server_cert);
    KeyPtr server_key = ReadKey(files.server_key);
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

bool CreateUntrustedServerCert(const std::string &cert_path, const std::string &key_path, std::string *error) {
    KeyPtr key = NewKey();
    if (!key) return Fail(error, "cannot make a key");
    CertPtr cert = MakeCert(key.get(), "localhost", nullptr, nullptr, false, 30);
    if (!cert) return Fail(error, "cannot make the certificate");
    return WritePem(key_path, nullptr, key.get(), error) && WritePem(cert_path, cert.get(), nullptr, error);
}

std::string Thumbprint(const std::string &pem_cert_path) {
    CertPtr c = ReadCert(pem_cert_path);
    return c ? ThumbprintOf(c.get()) : std::string();
}

}  // namespace twca
