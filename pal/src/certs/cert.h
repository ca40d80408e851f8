// A certificate context inside pal: the record behind each PCCERT_CONTEXT, shared by the context, store and chain
// files. Contexts are reference counted; the record lives until the last CertFreeCertificateContext.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "pal/certs.h"
#include "wide_string.h"

namespace pal::certs {

struct StoreObj;  // store.cpp

struct KeyProvInfo {
    WString container, provider;
    DWORD prov_type = 0, flags = 0, key_spec = 0;
    struct Param {
        DWORD param, flags;
        std::string data;
    };
    std::vector<Param> params;
};

// The properties that belong to the certificate (and go with it into a store): everything but the key context and
// the computed hash.
struct Props {
    std::map<DWORD, std::string> blobs;
    std::shared_ptr<const KeyProvInfo> key_prov;
    bool empty() const { return blobs.empty() && !key_prov; }
};
// A byte form of the properties for a store's files, and back (false for bytes that are not one).
std::string props_serialize(const Props &p);
bool props_parse(std::string_view bytes, Props *p);

struct Cert {
    CERT_CONTEXT ctx{};
    std::string der;
    std::unique_ptr<std::max_align_t[]> info;  // the CERT_INFO and what it points to
    std::atomic<int> refs{1};

    // The same certificate for OpenSSL, read by cert_x509 on first use.
    std::once_flag x509_once;
    X509 *x509 = nullptr;

    std::mutex mu;  // guards what follows
    Props props;
    CERT_KEY_CONTEXT key_context{};  // cbSize 0: none

    // The store the context belongs to (null: none), the order it was added there, and its file's name.
    std::shared_ptr<StoreObj> store;
    uint64_t seq = 0;
    std::string file;       // without its extension
    bool borrowed = false;  // a machine certificate seen through a user's store

    ~Cert();
};

// A new context for one DER certificate, with one reference; null with the last error set when the bytes are not one.
Cert *cert_new(const BYTE *der, DWORD len, DWORD encoding);
// The record of a context made here, with a reference taken; null for anything else.
Cert *cert_acquire(PCCERT_CONTEXT c);
// Drops a reference; the last frees the record (and releases its key context's provider).
void cert_release(Cert *c);
// The certificate as OpenSSL reads it, for chains; null when OpenSSL does not take the bytes. Read on first use, as
// OpenSSL's reading decodes the public key, which costs more than the rest of a context and only chains need.
X509 *cert_x509(Cert *c);

// The 20-byte SHA-1 of the encoding, and as upper-case hex (the name of its file in a store).
std::string cert_sha1(const Cert *c);
std::string cert_thumbprint(const Cert *c);

Props cert_props(Cert *c);
void cert_set_props(Cert *c, Props p);

}  // namespace pal::certs
