// BSTR, HRESULT and DER helpers of the CertEnroll objects.
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "certenroll/certenroll_internal.h"
#include "internal/utf.h"

namespace pal::certenroll {

HRESULT last_error_hr() {
    DWORD e = GetLastError();
    if (e == ERROR_SUCCESS) return E_FAIL;
    return (e & 0x80000000u) ? static_cast<HRESULT>(e) : HRESULT_FROM_WIN32(e);
}

WString text_of(BSTR b) { return b ? WString(b, SysStringLen(b)) : WString(); }

HRESULT give_text(const WString &text, BSTR *out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT give_bytes(const std::string &bytes, BSTR *out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

void wipe(std::string *s) {
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    s->clear();
}

std::string der_tlv(unsigned char tag, const std::string &content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + content;
}

std::string der_seq(const std::string &content) { return der_tlv(0x30, content); }

std::string der_int(DWORD value) {
    std::string bytes;
    do {
        bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
        value >>= 8;
    } while (value);
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
    return der_tlv(0x02, bytes);
}

std::string der_oid(const char *dotted) {
    ASN1_OBJECT *obj = OBJ_txt2obj(dotted, 1);
    if (!obj) return std::string();
    unsigned char *p = nullptr;
    int n = i2d_ASN1_OBJECT(obj, &p);
    std::string out = n > 0 ? std::string(reinterpret_cast<char *>(p), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(p);
    ASN1_OBJECT_free(obj);
    return out;
}

std::string der_bmp(const WString &text) {
    std::string bytes;
    for (WCHAR c : text) {
        bytes += static_cast<char>(c >> 8);
        bytes += static_cast<char>(c & 0xFF);
    }
    return der_tlv(0x1E, bytes);
}

}  // namespace pal::certenroll
