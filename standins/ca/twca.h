// The simulated machine's certificate authority: a CA in the machine's Root store and a TLS certificate
// for 127.0.0.1 and localhost that it issues (used by the identity-server stand-in).
#pragma once

#include <string>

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

}  // namespace twca
