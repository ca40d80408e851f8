// GUIDs: random creation and the braced text form.
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "pal/com.h"
#include "pal/registry.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

// COM's text is "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters); RPC's is the same without the braces, in
// lower case (36).
enum class Form { Com, Rpc };

// Data1 to Data3 are split into bytes most significant first, so the text does not depend on host
// byte order; Data1 0x12345678 prints "12345678". Dashes before bytes 4, 6, 8 and 10 give the
// 8-4-4-4-12 groups. out needs 39 characters for Com and 37 for Rpc, including the NUL.
template <class Char> void format_guid(const GUID &g, Char *out, Form form = Form::Com) {
    const char *hex = form == Form::Com ? "0123456789ABCDEF" : "0123456789abcdef";
    BYTE b[16] = {BYTE(g.Data1 >> 24), BYTE(g.Data1 >> 16), BYTE(g.Data1 >> 8), BYTE(g.Data1),
                  BYTE(g.Data2 >> 8),  BYTE(g.Data2),       BYTE(g.Data3 >> 8), BYTE(g.Data3)};
    memcpy(b + 8, g.Data4, 8);
    Char *p = out;
    if (form == Form::Com) *p++ = '{';
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = static_cast<Char>(hex[b[i] >> 4]);
        *p++ = static_cast<Char>(hex[b[i] & 15]);
    }
    if (form == Form::Com) *p++ = '}';
    *p = 0;
}

// Returns -1 for anything that is not a hex digit, including NUL, which lets parse_guid stop at a
// string's end.
int hex_value(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Exactly the braced form (or, for RPC, the bare form) and nothing after it.
bool parse_guid(LPCOLESTR s, GUID *g, Form form = Form::Com) {
    bool braced = form == Form::Com;
    if (braced && s[0] != u'{') return false;
    BYTE b[16];
    size_t pos = braced ? 1 : 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (s[pos++] != u'-') return false;
        }
        int hi = hex_value(s[pos]);
        if (hi < 0) return false;
        int lo = hex_value(s[pos + 1]);
        if (lo < 0) return false;
        b[i] = static_cast<BYTE>(hi * 16 + lo);
        pos += 2;
    }
    if (braced ? (s[pos] != u'}' || s[pos + 1] != 0) : s[pos] != 0) return false;
    g->Data1 = (DWORD(b[0]) << 24) | (DWORD(b[1]) << 16) | (DWORD(b[2]) << 8) | b[3];
    g->Data2 = static_cast<WORD>((b[4] << 8) | b[5]);
    g->Data3 = static_cast<WORD>((b[6] << 8) | b[7]);
    memcpy(g->Data4, b + 8, 8);
    return true;
}

// Tries OpenSSL first, then /dev/urandom, reading until n bytes arrive. End of file or a read
// error returns false.
bool random_bytes(BYTE *out, size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    return got == n;
}

// 39 characters of task memory, freed with CoTaskMemFree.
HRESULT string_from_guid(const GUID &g, LPOLESTR *out) {
    if (!out) return E_INVALIDARG;
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(WCHAR)));
    if (!*out) return E_OUTOFMEMORY;
    format_guid(g, *out);
    return S_OK;
}

}  // namespace

// The random bytes go into the fields in host order, unlike the text form. The version and variant
// bits are then forced, leaving 122 random bits.
PALAPI HRESULT CoCreateGuid(GUID *pguid) {
    if (!pguid) return E_INVALIDARG;
    BYTE b[16];
    if (!random_bytes(b, sizeof b)) return E_FAIL;
    memcpy(&pguid->Data1, b, 4);
    memcpy(&pguid->Data2, b + 4, 2);
    memcpy(&pguid->Data3, b + 6, 2);
    memcpy(pguid->Data4, b + 8, 8);
    pguid->Data3 = static_cast<WORD>((pguid->Data3 & 0x0FFF) | 0x4000);  // version 4
    pguid->Data4[0] = static_cast<BYTE>((pguid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    return S_OK;
}

// Any failure of CoCreateGuid is reported as RPC_S_OUT_OF_MEMORY.
PALAPI RPC_STATUS UuidCreate(UUID *Uuid) {
    if (!Uuid) return RPC_S_INVALID_ARG;
    return SUCCEEDED(CoCreateGuid(Uuid)) ? RPC_S_OK : RPC_S_OUT_OF_MEMORY;
}

namespace {

// A new RPC string (freed with RpcStringFree) holding the UUID's text.
template <class Char> RPC_STATUS uuid_to_string(const UUID *uuid, Char **out) {
    if (!uuid || !out) return RPC_S_INVALID_ARG;
    *out = static_cast<Char *>(malloc(37 * sizeof(Char)));
    if (!*out) return RPC_S_OUT_OF_MEMORY;
    format_guid(*uuid, *out, Form::Rpc);
    return RPC_S_OK;
}

}  // namespace

PALAPI RPC_STATUS UuidToStringW(const UUID *Uuid, RPC_WSTR *StringUuid) { return uuid_to_string(Uuid, StringUuid); }
PALAPI RPC_STATUS UuidToStringA(const UUID *Uuid, RPC_CSTR *StringUuid) { return uuid_to_string(Uuid, StringUuid); }

// A null string is not an error: it yields the nil UUID with RPC_S_OK.
PALAPI RPC_STATUS UuidFromStringW(RPC_WSTR StringUuid, UUID *Uuid) {
    if (!Uuid) return RPC_S_INVALID_ARG;
    *Uuid = GUID_NULL;
    if (!StringUuid) return RPC_S_OK;
    return parse_guid(StringUuid, Uuid, Form::Rpc) ? RPC_S_OK : RPC_S_INVALID_STRING_UUID;
}

// Also clears the caller's pointer; a null *String is passed to free, which ignores it.
PALAPI RPC_STATUS RpcStringFreeW(RPC_WSTR *String) {
    if (String) {
        free(*String);
        *String = nullptr;
    }
    return RPC_S_OK;
}

PALAPI RPC_STATUS RpcStringFreeA(RPC_CSTR *String) {
    if (String) {
        free(*String);
        *String = nullptr;
    }
    return RPC_S_OK;
}

// Returns the characters written including the NUL, or 0 when the buffer holds fewer than 39.
PALAPI int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    if (!lpsz || cchMax < 39) return 0;
    format_guid(rguid, lpsz);
    return 39;
}

PALAPI HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR *lplpsz) { return string_from_guid(rclsid, lplpsz); }
PALAPI HRESULT StringFromIID(REFIID rclsid, LPOLESTR *lplpsz) { return string_from_guid(rclsid, lplpsz); }

// Reads the default value of HKCR\<ProgID>\CLSID into 64 characters. A longer value gives
// ERROR_MORE_DATA and is reported as a bad class string. The output is nil on every failure.
PALAPI HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    *lpclsid = GUID_NULL;
    WString key = WString(pal::wview(lpszProgID)) + W("\\CLSID");
    WCHAR text[64];
    DWORD cb = sizeof text;
    LSTATUS st = RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text, &cb);
    if (st == ERROR_FILE_NOT_FOUND || st == ERROR_PATH_NOT_FOUND) return REGDB_E_CLASSNOTREG;
    if (st != ERROR_SUCCESS) return st == ERROR_MORE_DATA ? CO_E_CLASSSTRING : REGDB_E_READREGDB;
    return parse_guid(text, lpclsid) ? S_OK : CO_E_CLASSSTRING;
}

// A null string gives GUID_NULL with S_OK.
PALAPI HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid) return E_INVALIDARG;
    *pclsid = GUID_NULL;
    if (!lpsz) return S_OK;
    if (parse_guid(lpsz, pclsid)) return S_OK;
    *pclsid = GUID_NULL;
    // Text that starts like a GUID, or is empty, is treated as a malformed GUID and is never
    // looked up as a ProgID.
    if (lpsz[0] == u'{' || lpsz[0] == 0) return CO_E_CLASSSTRING;
    // Not a GUID: a ProgID, as Windows reads it.
    return SUCCEEDED(CLSIDFromProgID(lpsz, pclsid)) ? S_OK : CO_E_CLASSSTRING;
}

// Unlike CLSIDFromString, there is no ProgID fallback.
PALAPI HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    if (!lpiid) return E_INVALIDARG;
    *lpiid = GUID_NULL;
    if (!lpsz) return S_OK;
    if (parse_guid(lpsz, lpiid)) return S_OK;
    *lpiid = GUID_NULL;
    return E_INVALIDARG;
}
