// DER, the way the certificate functions read and write it: one element at a time, definite lengths only (read in
// any of their forms, written in the shortest), and a failure thrown as the CryptoAPI code the public function
// reports (CRYPT_E_ASN1_EOD for bytes that stop short, CRYPT_E_ASN1_BADTAG for an unexpected element,
// CRYPT_E_ASN1_CORRUPT for a malformed length or value). The public functions catch der::Error at their edge;
// nothing here sets the last error.
#pragma once

#include <string>
#include <string_view>

#include "pal/types.h"
#include "wide_string.h"
#include "winerror.h"

namespace pal::der {

struct Error {
    HRESULT code;
    DWORD index = 0;  // for the CRYPT_E_INVALID_*_STRING codes: which character was refused
};
[[noreturn]] void fail(HRESULT code, DWORD index = 0);

// Tags. Context tags: 0x80 | n primitive, 0xA0 | n constructed.
enum : BYTE {
    kBool = 0x01,
    kInt = 0x02,
    kBits = 0x03,
    kOctets = 0x04,
    kNull = 0x05,
    kOid = 0x06,
    kUtf8 = 0x0C,
    kNumeric = 0x12,
    kPrintable = 0x13,
    kT61 = 0x14,
    kVideotex = 0x15,
    kIa5 = 0x16,
    kUtcTime = 0x17,
    kGenTime = 0x18,
    kGraphic = 0x19,
    kVisible = 0x1A,
    kGeneral = 0x1B,
    kUniversal = 0x1C,
    kBmp = 0x1E,
    kSeq = 0x30,
    kSet = 0x31,
};
constexpr BYTE context(int n) { return static_cast<BYTE>(0x80 | n); }
constexpr BYTE context_constructed(int n) { return static_cast<BYTE>(0xA0 | n); }

struct Tlv {
    BYTE tag = 0;
    std::string_view content;  // the value's octets
    std::string_view whole;    // tag, length and value
};

// Reads the elements of one level in order.
class Reader {
public:
    Reader() = default;
    explicit Reader(std::string_view in) : in_(in) {}
    bool empty() const { return in_.empty(); }
    BYTE peek() const;                      // the next tag (CRYPT_E_ASN1_EOD when there is none)
    Tlv any();                              // the next element, whatever its tag
    std::string_view take(BYTE tag);        // the next element's content; another tag is CRYPT_E_ASN1_BADTAG
    bool take_if(BYTE tag, std::string_view *content);  // takes it only when the tag matches
    void end() const;                       // the level must be used up (CRYPT_E_ASN1_CORRUPT otherwise)

private:
    std::string_view in_;
};

// One element from its tag and content.
std::string tlv(BYTE tag, std::string_view content);

// OBJECT IDENTIFIER <-> dotted text. A text that is not one (fewer than two arcs, a first arc above 2, a second above
// 39 under arcs 0 and 1, anything but digits and dots) fails with CRYPT_E_ASN1_ERROR.
std::string oid(std::string_view dotted);
std::string oid_text(std::string_view content);

// INTEGER from an unsigned value, and from a CryptoAPI integer blob (little-endian two's complement, as CERT_INFO
// keeps the serial number); both minimal. The blob form back: the content octets reversed, leading zero kept.
std::string integer(uint64_t v);
std::string integer_le(const BYTE *p, DWORD n);
std::string integer_to_le(std::string_view content);
// A non-negative INTEGER that fits in 32 bits (CRYPT_E_ASN1_LARGE otherwise).
DWORD small_uint(std::string_view content);

std::string boolean(bool v);
bool boolean_of(std::string_view content);

// BIT STRING content: the unused-bit count, then the bytes (the unused low bits of the last byte cleared).
std::string bits(const BYTE *p, DWORD n, DWORD unused);
struct Bits {
    std::string bytes;
    DWORD unused = 0;
};
Bits bits_of(std::string_view content);

// Time: UTCTime for the years 1950 to 2049, GeneralizedTime otherwise (RFC 5280); both read, with or without
// seconds, fractions or a zone offset.
std::string time(const FILETIME &ft);
FILETIME time_of(const Tlv &t);
bool is_time_tag(BYTE tag);

// Character strings. The CERT_RDN_* value type of a string tag (0 for a tag that is no string type) and back.
DWORD rdn_type_of(BYTE tag);
BYTE tag_of_rdn_type(DWORD type);
// The text of a string element as UTF-16: UTF8String, BMPString and UniversalString decoded; the one-byte types taken
// as Latin-1, except TeletexString, which is read as UTF-8 when it is valid UTF-8 (as Windows reads T61).
WString text_of(BYTE tag, std::string_view content);
// The content of a string element of that tag for the text. Characters the type cannot hold fail with
// CRYPT_E_INVALID_NUMERIC_STRING, _PRINTABLE_STRING or _IA5_STRING (or CRYPT_E_INVALID_X500_STRING for the other
// one-byte types) and the character's index.
std::string text_content(BYTE tag, WStringView text);
// Whether the text fits PrintableString.
bool printable(WStringView text);

}  // namespace pal::der
