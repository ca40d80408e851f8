// DER pieces of a subject alternative name that tests spell out entry by entry (more than one UPN, a directory
// name), for twca::CertSpec::extensions.
#pragma once

#include <string>

namespace qrtest {

inline std::string Tlv(unsigned char tag, const std::string &value) {
    std::string out(1, char(tag));
    if (value.size() < 128) {
        out += char(value.size());
    } else {
        out += char(0x82);
        out += char(value.size() >> 8);
        out += char(value.size() & 0xFF);
    }
    return out + value;
}
// otherName 1.3.6.1.4.1.311.20.2.3 with a UTF8String.
inline std::string UpnOtherName(const std::string &upn) {
    const std::string oid("\x06\x0A\x2B\x06\x01\x04\x01\x82\x37\x14\x02\x03", 12);
    return Tlv(0xA0, oid + Tlv(0xA0, Tlv(0x0C, upn)));
}
// directoryName with one CN.
inline std::string DirectoryName(const std::string &cn) {
    const std::string attr = Tlv(0x30, std::string("\x06\x03\x55\x04\x03", 5) + Tlv(0x0C, cn));
    return Tlv(0xA4, Tlv(0x30, Tlv(0x31, attr)));
}
// The extension's value: the entries as a SEQUENCE.
inline std::string SubjectAltName(const std::string &entries) { return Tlv(0x30, entries); }

}  // namespace qrtest
