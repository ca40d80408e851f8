// The certificate structures as pal reads them, for the other certificate files: contexts lay their CERT_INFO out
// with the same code as CryptDecodeObjectEx, and names, usages and chains read extensions through these. Everything
// here throws der::Error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "certs/der.h"
#include "certs/flat.h"

namespace pal::certs {

struct AltName {
    DWORD choice = 0;  // CERT_ALT_NAME_*
    std::string oid;    // OTHER_NAME: its type; REGISTERED_ID: the identifier
    std::string value;  // OTHER_NAME: the DER inside [0]; DIRECTORY_NAME: the Name's DER; IP_ADDRESS: the bytes
    WString text;       // RFC822_NAME, DNS_NAME, URL
};
std::vector<AltName> decode_alt_names(std::string_view der);

// The identifiers of an enhanced key usage extension (or CERT_ENHKEY_USAGE_PROP_ID).
std::vector<std::string> decode_usages(std::string_view der);
void lay_usages(Flat &f, const std::vector<std::string> &usages);

// X509_UNICODE_ANY_STRING: the CERT_RDN_* type and the text.
struct NameValue {
    DWORD type = 0;
    WString text;
};
NameValue decode_any_string(std::string_view der);

// The signed certificate's parts and its CERT_INFO laid out (as X509_CERT_TO_BE_SIGNED decodes it).
void lay_cert_info(Flat &f, std::string_view signed_cert_der);

// One attribute of a Name, in encoded order (rdn counts the RDNs, so attributes of one RDN share it).
struct NameAttr {
    size_t rdn = 0;
    std::string oid;
    BYTE tag = 0;          // the value's tag
    std::string content;   // the value's content
    std::string whole;     // the value's whole element
};
std::vector<NameAttr> decode_name(std::string_view der);

// An object identifier that names an extension type, or the structure-type number, as its type number (0: none).
DWORD struct_type_number(LPCSTR type);

}  // namespace pal::certs
