// The simulated machine's certificate authority: a CA in the machine's Root store and a TLS certificate
// for 127.0.0.1 and localhost that it issues (used by the identity-server stand-in).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace twca {

struct CaFiles {
    std::string root_store_dir;  // <root>/certstores/LocalMachine/Root: DER files <SHA1 THUMBPRINT>.cer
    std::string ca_key;          // <root>/machine/ca/ca.key (PEM, mode 0600)
    std::string ca_cert;         // <root>/machine/ca/ca.pem
    std::string server_cert;     // <root>/machine/ca/server.pem
    std::string server_key;      // <root>/machine/ca/server.key (PEM, mode 0600)
};

struct CertPaths {
    std::string cert;
    std::string key;
};

CaFiles Files(const std::string &root_dir);
CertPaths ServerCertPaths(const std::string &root_dir);

// Creates the machine CA (kept when it exists already), places its certificate in the Root store and issues
// the server certificate (SAN IP:127.0.0.1, DNS:localhost) when there is none. False with a message on failure.
bool CreateMachineCa(const std::string &root_dir, std::string *error);

// A self-signed server certificate for 127.0.0.1 and localhost that no machine trusts.
bool CreateUntrustedServerCert(const std::string &cert_path, const std::string &key_path, std::string *error);

// Upper-case hex SHA-1 of a PEM certificate file ("" when it cannot be read).
std::string Thumbprint(const std::string &pem_cert_path);

// A certificate to make, for test fixtures (roots, intermediates, logon certificates). Subject: O (when not empty),
// then CN. Every certificate has a subject key identifier, an authority key identifier when it is issued by another or
// is a CA, critical basic constraints and a critical key usage (CA: certificate and CRL signing and digital signature;
// otherwise digital signature, plus key encipherment for RSA).
struct CertSpec {
    std::string common_name;
    std::string organization = "Tarnwick Test Machine";
    bool ca = false;
    int path_length = -1;           // with ca: the path length constraint (-1: none)
    std::vector<std::string> ekus;  // dotted identifiers or OpenSSL names; empty: no enhanced key usage extension
    std::string upn;                // subject alternative name: other-name 1.3.6.1.4.1.311.20.2.3 as UTF8String
    std::string email;              // subject alternative name: RFC 822 name
    std::vector<std::string> dns, ips;
    int64_t not_before = 0;  // Unix seconds; 0: an hour ago (real time)
    int64_t not_after = 0;   // Unix seconds; 0: not_before plus days
    long days = 365;
    bool rsa = false;  // RSA 2048 instead of P-256
    // The certificate is for this public key (DER SubjectPublicKeyInfo) instead of a new key pair: the issuer's
    // answer to a request. Issued::key_pem is then empty.
    std::string public_key_der;
    // More extensions, each as it stands in the certificate: identifier (dotted), critical, the value's DER.
    struct Extension {
        std::string oid;
        bool critical = false;
        std::string value;
    };
    std::vector<Extension> extensions;
};

// A certificate and its private key.
struct Issued {
    std::string der;      // the certificate, DER
    std::string key_pem;  // its private key, PEM
};

// Makes the certificate, signed by issuer (null: self-signed). False with a message on failure.
bool IssueCertificate(const CertSpec &spec, const Issued *issuer, Issued *out, std::string *error);
// Writes a file whole: a new file beside it, renamed over it, so that a reader never sees half of it nor anything a
// file of that name had before. A mode that keeps out group and others (0600 for keys) is given exactly, whatever
// the umask. False with a message on failure.
bool WriteFileWhole(const std::string &path, const std::string &bytes, unsigned mode, std::string *error);
// Makes the folder dir (with the folders above it) readable by the host user alone (0700), also when it was there.
bool MakePrivateDir(const std::string &dir, std::string *error);
// Writes DER bytes to a file, or the certificate as PEM. False with a message on failure.
bool WriteDer(const std::string &path, const std::string &der, std::string *error);
bool WriteCertPem(const std::string &path, const std::string &der, std::string *error);

}  // namespace twca
