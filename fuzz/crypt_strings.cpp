// The text forms of bytes (CryptStringToBinaryA/W): the first byte picks the form, the rest is the text, read as a
// counted narrow text and as UTF-16; what decodes is written back in the same form and read again.
#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "fuzz_support.h"

namespace {

const DWORD kForms[] = {CRYPT_STRING_BASE64HEADER, CRYPT_STRING_BASE64,     CRYPT_STRING_BINARY,
                        CRYPT_STRING_BASE64REQUESTHEADER, CRYPT_STRING_HEX, CRYPT_STRING_BASE64_ANY,
                        CRYPT_STRING_ANY,          CRYPT_STRING_HEX_ANY,    CRYPT_STRING_HEXRAW};

// Decodes through the size protocol; the bytes, or empty.
template <class Char, class Decode> std::vector<BYTE> DecodeAll(const Char *text, DWORD n, DWORD form, Decode decode) {
    DWORD size = 0, skip = 0, used = 0;
    if (!decode(text, n, form, nullptr, &size, &skip, &used)) return {};
    if (skip > n) abort();  // the header cannot start past the text
    std::vector<BYTE> out(size ? size : 1);
    DWORD got = size;
    if (!decode(text, n, form, out.data(), &got, nullptr, nullptr) || got != size) abort();
    out.resize(got);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    DWORD form = kForms[data[0] % (sizeof kForms / sizeof kForms[0])];
    std::unique_ptr<BYTE[]> text = twfuzz::ExactCopy(data + 1, size - 1);
    DWORD n = DWORD(size - 1);
    std::vector<BYTE> bytes = DecodeAll(reinterpret_cast<const char *>(text.get()), n, form, CryptStringToBinaryA);

    std::vector<WCHAR> wide(n / 2 ? n / 2 : 1);
    memcpy(wide.data(), text.get(), n / 2 * 2);
    DecodeAll(wide.data(), n / 2, form, CryptStringToBinaryW);

    // What decoded goes back out in a form that writes text, and reads back the same.
    DWORD out_form = form == CRYPT_STRING_HEX || form == CRYPT_STRING_HEX_ANY ? CRYPT_STRING_HEX : CRYPT_STRING_BASE64;
    if (bytes.empty()) return 0;
    DWORD chars = 0;
    if (!CryptBinaryToStringA(bytes.data(), DWORD(bytes.size()), out_form, nullptr, &chars)) abort();
    std::vector<char> encoded(chars);
    if (!CryptBinaryToStringA(bytes.data(), DWORD(bytes.size()), out_form, encoded.data(), &chars)) abort();
    if (DecodeAll(encoded.data(), chars, out_form, CryptStringToBinaryA) != bytes) abort();
    return 0;
}
