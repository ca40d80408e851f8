// CryptBinaryToString / CryptStringToBinary: Base64 (plain and between PEM lines) and hex, with the size protocols
// of pal/cryptstring.h. The text is made and read as ASCII once; the A and W functions only copy it.
#include <string.h>

#include <string>
#include <string_view>

#include "pal/cryptstring.h"
#include "wide_string.h"

namespace {

// The low 16 bits of the flags pick the form. Bits above them, such as CRYPT_STRING_NOCR and
// CRYPT_STRING_NOCRLF, only change line ends in to_text, and binary output refuses any of them.
constexpr DWORD kFormMask = 0xFFFF;
// Each character's position in this table is its six-bit value, because base64_value finds a
// character by searching here.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHex[] = "0123456789abcdef";

// Only the three header forms get a label; plain Base64 gets nullptr, which to_text takes as no
// BEGIN/END lines.
const char *label_of(DWORD form) {
    switch (form) {
    case CRYPT_STRING_BASE64HEADER: return "CERTIFICATE";
    case CRYPT_STRING_BASE64REQUESTHEADER: return "NEW CERTIFICATE REQUEST";
    case CRYPT_STRING_BASE64X509CRLHEADER: return "X509 CRL";
    default: return nullptr;
    }
}

// Skipped anywhere between Base64 characters; in hex it may only fall between whole bytes.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ---- bytes to text ----

std::string base64(const BYTE *p, DWORD n) {
    std::string out;
    // Every started group of three bytes gives four characters: n = 4 reserves 2 * 4 = 8.
    out.reserve((n + 2) / 3 * 4);
    for (DWORD i = 0; i < n; i += 3) {
        // Packs up to three bytes into 24 bits, with missing bytes as zero; e.g. the lone byte
        // 0x4D gives v = 0x4D0000, which comes out as "TQ==".
        DWORD v = static_cast<DWORD>(p[i]) << 16;
        if (i + 1 < n) v |= static_cast<DWORD>(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        // A group with one byte ends in two padding characters, and a group with two bytes ends in
        // one.
        out += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kBase64[v & 63] : '=';
    }
    return out;
}

DWORD to_text(const BYTE *p, DWORD n, DWORD flags, std::string *out) {
    // NOCRLF wins over NOCR, so with both set, lines get no ending at all.
    const char *nl = (flags & CRYPT_STRING_NOCRLF) ? "" : (flags & CRYPT_STRING_NOCR) ? "\n" : "\r\n";
    DWORD form = flags & kFormMask;
    out->clear();
    switch (form) {
    case CRYPT_STRING_BASE64:
    case CRYPT_STRING_BASE64HEADER:
    case CRYPT_STRING_BASE64REQUESTHEADER:
    case CRYPT_STRING_BASE64X509CRLHEADER: {
        const char *label = label_of(form);
        if (label) *out += std::string("-----BEGIN ") + label + "-----" + nl;
        std::string b = base64(p, n);
        // Lines of at most 64 characters, each with its own line end, including the last. Empty
        // input gives no body lines, only the labels if there are any.
        for (size_t i = 0; i < b.size(); i += 64) *out += b.substr(i, 64) + nl;
        if (label) *out += std::string("-----END ") + label + "-----" + nl;
        return ERROR_SUCCESS;
    }
    case CRYPT_STRING_HEX:
        for (DWORD i = 0; i < n; ++i) {
            // Bytes are separated by one space, with two spaces after the eighth of each 16-byte
            // row; e.g. 18 bytes give a row of 16 and a row of 2, each ended by nl.
            if (i % 16) *out += i % 16 == 8 ? "  " : " ";
            *out += kHex[p[i] >> 4];
            *out += kHex[p[i] & 15];
            if (i % 16 == 15 || i + 1 == n) *out += nl;
        }
        return ERROR_SUCCESS;
    // Digits with no separators, followed by exactly one line end, even when n is 0.
    case CRYPT_STRING_HEXRAW:
        for (DWORD i = 0; i < n; ++i) {
            *out += kHex[p[i] >> 4];
            *out += kHex[p[i] & 15];
        }
        *out += nl;
        return ERROR_SUCCESS;
    // Any other form, including CRYPT_STRING_BINARY (which binary_to_string handles before calling
    // here), is refused.
    default: return ERROR_INVALID_PARAMETER;
    }
}

// ---- text to bytes ----

int base64_value(char c) {
    // NUL is kept out because strchr would match the table's terminator and return 64.
    const char *at = c ? strchr(kBase64, c) : nullptr;
    return at ? static_cast<int>(at - kBase64) : -1;
}

bool from_base64(std::string_view t, std::string *out) {
    out->clear();
    // Only the low bits of acc are ever read, so bits shifted out of the top do no harm. bits
    // counts those still waiting to form a byte and stays under 8 between characters.
    DWORD acc = 0;
    int bits = 0;
    size_t chars = 0, pad = 0;
    for (char c : t) {
        if (blank(c)) continue;
        if (c == '=') {
            // A third '=' anywhere in the text is refused.
            if (++pad > 2) return false;
            continue;
        }
        int v = base64_value(c);
        if (v < 0 || pad) return false;  // nothing but padding after padding
        ++chars;
        acc = (acc << 6) | static_cast<DWORD>(v);
        bits += 6;
        // Every 8 gathered bits give a byte; e.g. "TQ==" feeds 19 then 16, whose 12 bits give 0x4D
        // and leave 4 zero bits that are never output.
        if (bits >= 8) {
            bits -= 8;
            *out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // A lone character of a group holds no byte; padding, when there is any, completes the last group.
    return chars % 4 != 1 && (pad == 0 || (chars + pad) % 4 == 0);
}

// Accepts either case, while to_text writes only lowercase.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool from_hex(std::string_view t, std::string *out) {
    out->clear();
    // The first digit of a byte still waiting for its second digit, or -1 when no byte is pending.
    int high = -1;
    for (char c : t) {
        if (blank(c)) {
            if (high >= 0) return false;  // a byte is two digits together
            continue;
        }
        int v = hex_value(c);
        if (v < 0) return false;
        if (high < 0) {
            high = v;
        } else {
            *out += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    // An odd number of digits is refused.
    return high < 0;
}

// The Base64 between a "-----BEGIN ...-----" line and its "-----END" line; *skip is where the header starts.
bool from_pem(std::string_view t, std::string *out, DWORD *skip) {
    // Only the first BEGIN line is used, and its label is not compared with the form, so any label
    // is accepted.
    size_t begin = t.find("-----BEGIN ");
    if (begin == std::string_view::npos) return false;
    // 11 is the length of "-----BEGIN "; close is the dashes that end the label.
    size_t close = t.find("-----", begin + 11);
    if (close == std::string_view::npos) return false;
    // The rest of the header line is just line-end whitespace to from_base64, and anything after
    // the END marker is ignored.
    size_t body = close + 5;
    size_t end = t.find("-----END", body);
    if (end == std::string_view::npos) return false;
    if (!from_base64(t.substr(body, end - body), out)) return false;
    *skip = static_cast<DWORD>(begin);
    return true;
}

// *used reports the form that actually decoded the text; only a PEM match sets *skip to something
// other than 0.
DWORD from_text(std::string_view t, DWORD flags, std::string *out, DWORD *skip, DWORD *used) {
    DWORD form = flags & kFormMask;
    *skip = 0;
    *used = form;
    // Binary takes the whole length, NULs included, while every text form stops at the first NUL
    // below.
    if (form == CRYPT_STRING_BINARY) {
        out->assign(t);
        return ERROR_SUCCESS;
    }
    std::string_view text = t.substr(0, t.find('\0'));
    switch (form) {
    case CRYPT_STRING_BASE64HEADER:
    case CRYPT_STRING_BASE64REQUESTHEADER:
    case CRYPT_STRING_BASE64X509CRLHEADER: return from_pem(text, out, skip) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    case CRYPT_STRING_BASE64: return from_base64(text, out) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    case CRYPT_STRING_BASE64_ANY:
    case CRYPT_STRING_ANY:
        *used = CRYPT_STRING_BASE64HEADER;
        if (from_pem(text, out, skip)) return ERROR_SUCCESS;
        *used = CRYPT_STRING_BASE64;
        if (from_base64(text, out)) return ERROR_SUCCESS;
        if (form == CRYPT_STRING_BASE64_ANY) return ERROR_INVALID_DATA;
        *used = CRYPT_STRING_BINARY;
        out->assign(t);
        return ERROR_SUCCESS;
    case CRYPT_STRING_HEX:
    case CRYPT_STRING_HEXRAW:
    case CRYPT_STRING_HEX_ANY:
        *used = form == CRYPT_STRING_HEX_ANY ? CRYPT_STRING_HEX : form;
        return from_hex(text, out) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    default: return ERROR_INVALID_PARAMETER;
    }
}

// Sets the thread's last error and returns FALSE, so callers can return its result directly.
BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}

// The CryptBinaryToString protocol for either character width.
template <class Char> BOOL binary_to_string(const BYTE *p, DWORD n, DWORD flags, Char *buf, DWORD *pcch) {
    // A null input is accepted only when its length is 0.
    if (!pcch || (!p && n)) return fail(ERROR_INVALID_PARAMETER);
    if ((flags & kFormMask) == CRYPT_STRING_BINARY) {
        // Raw bytes can go out only through the narrow version, and only with no line-end flags.
        if (sizeof(Char) != 1 || (flags & ~kFormMask)) return fail(ERROR_INVALID_PARAMETER);
        if (buf && *pcch < n) {
            *pcch = n;
            return fail(ERROR_MORE_DATA);
        }
        if (buf && n) memcpy(buf, p, n);
        *pcch = n;
        return TRUE;
    }
    std::string text;
    if (DWORD e = to_text(p, n, flags, &text)) return fail(e);
    // need counts the terminating NUL. A query (null buf) returns need, but a filled buffer
    // reports the length without it; e.g. HEXRAW of two bytes with CRLF is "0a0b\r\n", so the
    // query gives 7 and the copy gives 6.
    DWORD need = static_cast<DWORD>(text.size() + 1);
    if (!buf) {
        *pcch = need;
        return TRUE;
    }
    if (*pcch < need) {
        *pcch = need;
        return fail(ERROR_MORE_DATA);
    }
    // The text is ASCII, so widening each char to Char keeps its value.
    for (size_t i = 0; i < text.size(); ++i) buf[i] = static_cast<Char>(text[i]);
    buf[text.size()] = 0;
    *pcch = need - 1;
    return TRUE;
}

// The CryptStringToBinary protocol once the text is ASCII (other characters stand as 0x80, which nothing reads).
BOOL string_to_binary(std::string_view text, std::string_view raw, DWORD flags, BYTE *buf, DWORD *pcb, DWORD *pskip,
                      DWORD *pflags) {
    std::string bytes;
    DWORD skip = 0, used = 0;
    if (DWORD e = from_text(text, flags, &bytes, &skip, &used)) return fail(e);
    // For the W function raw is the UTF-16 units as bytes, so a binary result has two bytes per
    // character.
    if (used == CRYPT_STRING_BINARY) bytes.assign(raw);  // the text's own bytes, whatever its width
    // As in binary_to_string, a short buffer gets the needed size with ERROR_MORE_DATA, and a null
    // buf only asks for the size. pskip and pflags are written only on success.
    if (buf && *pcb < bytes.size()) {
        *pcb = static_cast<DWORD>(bytes.size());
        return fail(ERROR_MORE_DATA);
    }
    if (buf && !bytes.empty()) memcpy(buf, bytes.data(), bytes.size());
    *pcb = static_cast<DWORD>(bytes.size());
    if (pskip) *pskip = skip;
    if (pflags) *pflags = used;
    return TRUE;
}

}  // namespace

PALAPI BOOL CryptBinaryToStringA(const BYTE *pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString,
                                 DWORD *pcchString) {
    return binary_to_string(pbBinary, cbBinary, dwFlags, pszString, pcchString);
}

PALAPI BOOL CryptBinaryToStringW(const BYTE *pbBinary, DWORD cbBinary, DWORD dwFlags, LPWSTR pszString,
                                 DWORD *pcchString) {
    return binary_to_string(pbBinary, cbBinary, dwFlags, pszString, pcchString);
}

PALAPI BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE *pbBinary, DWORD *pcbBinary,
                                 DWORD *pdwSkip, DWORD *pdwFlags) {
    if (!pszString || !pcbBinary) return fail(ERROR_INVALID_PARAMETER);
    // A count of 0 means the string ends at its NUL.
    std::string_view text(pszString, cchString ? cchString : strlen(pszString));
    return string_to_binary(text, text, dwFlags, pbBinary, pcbBinary, pdwSkip, pdwFlags);
}

PALAPI BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE *pbBinary, DWORD *pcbBinary,
                                 DWORD *pdwSkip, DWORD *pdwFlags) {
    if (!pszString || !pcbBinary) return fail(ERROR_INVALID_PARAMETER);
    size_t n = cchString;
    if (!n)
        while (pszString[n]) ++n;
    std::string ascii(n, '\0');
    // Non-ASCII units become 0x80, which base64_value, hex_value and blank all reject, so they
    // fail every text form. Only the binary result, taken from raw, keeps them.
    for (size_t i = 0; i < n; ++i) ascii[i] = pszString[i] < 0x80 ? static_cast<char>(pszString[i]) : '\x80';
    std::string_view raw(reinterpret_cast<const char *>(pszString), n * sizeof(WCHAR));
    return string_to_binary(ascii, raw, dwFlags, pbBinary, pcbBinary, pdwSkip, pdwFlags);
}
