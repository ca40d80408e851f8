// Importing certificates into the machine's stores, as an administrator would with the certificate snap-in: the
// certificates of a DER or PEM file go through pal's CertOpenStore and CertAddCertificateContextToStore.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>

#include <fstream>
#include <iterator>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

#include "machine.h"
#include "standin_text.h"
#include "wide_string.h"

namespace twmachine {

namespace {

// Sets *error when a place for it is given, and returns false. ImportCertificates pairs it with
// the comma operator to return -1 instead.
bool Fail(std::string *error, const std::string &message) {
    if (error) *error = message;
    return false;
}

// The DER certificates of a file: the whole file when it is one DER certificate, else every PEM certificate in it.
bool ReadCertificates(const std::string &file, std::vector<std::string> *out, std::string *error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail(error, "cannot read " + file);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
    // d2i_X509 advances p past what it read. The file counts as one DER certificate only when that
    // certificate is all of it. A file with trailing bytes, or a PEM file, falls through to the
    // PEM reading below.
    if (X509 *x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) {
        bool whole = p == reinterpret_cast<const unsigned char *>(bytes.data()) + bytes.size();
        X509_free(x);
        if (whole) {
            out->push_back(bytes);
            return true;
        }
    }
    BIO *bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    // Reads PEM blocks one after another until none is left, or until the BIO could not be made.
    // Each block is re-encoded as DER, and a certificate that fails to encode is skipped.
    while (X509 *x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
        unsigned char *der = nullptr;
        int n = i2d_X509(x, &der);
        if (n > 0) out->emplace_back(reinterpret_cast<char *>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        X509_free(x);
    }
    BIO_free(bio);
    if (out->empty()) return Fail(error, file + " holds no certificate (DER or PEM)");
    return true;
}

}  // namespace

int ImportCertificates(const std::string &store, const std::string &file, std::string *error) {
    // The store is a location, then a backslash or slash, then a name: 'LocalMachine\My' gives the
    // location LocalMachine and the name My. The location is matched without regard to case. The
    // function returns the number of certificates added, or -1.
    size_t sep = store.find_first_of("\\/");
    std::string location = sep == std::string::npos ? std::string() : store.substr(0, sep);
    std::string name = sep == std::string::npos ? std::string() : store.substr(sep + 1);
    DWORD flags;
    if (strcasecmp(location.c_str(), "LocalMachine") == 0) flags = CERT_SYSTEM_STORE_LOCAL_MACHINE;
    else if (strcasecmp(location.c_str(), "CurrentUser") == 0) flags = CERT_SYSTEM_STORE_CURRENT_USER;
    else return Fail(error, "bad store '" + store + "' (LocalMachine\\NAME or CurrentUser\\NAME)"), -1;
    if (name.empty()) return Fail(error, "bad store '" + store + "': no store name"), -1;

    std::vector<std::string> certs;
    if (!ReadCertificates(file, &certs, error)) return -1;
    const WString wide_name = standin_text::Utf16(name);
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, wide_name.c_str());
    if (!h) {
        char code[16];
        snprintf(code, sizeof code, "0x%08X", GetLastError());
        return Fail(error, "cannot open the store " + store + " (error " + code + ")"), -1;
    }
    // Each certificate is added with CERT_STORE_ADD_USE_EXISTING, so one already in the store is
    // kept rather than added twice. The first failure stops the import, and the certificates added
    // before it stay in the store.
    for (const std::string &der : certs) {
        if (!CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr)) {
            char code[16];
            snprintf(code, sizeof code, "0x%08X", GetLastError());
            CertCloseStore(h, 0);
            return Fail(error, "cannot add a certificate of " + file + " to " + store + " (error " + code + ")"), -1;
        }
    }
    CertCloseStore(h, 0);
    return static_cast<int>(certs.size());
}

}  // namespace twmachine
