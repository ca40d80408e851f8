// Diagnostic helpers of the QR tile.
#include "Diagnostics.h"

#include <dbghelp.h>
#include <sddl.h>
#include <strsafe.h>

#include <cstring>
#include <memory>

#include "trace_log.h"
#include "wide_string.h"

#ifndef AT_KEYEXCHANGE
// AT_KEYEXCHANGE and AT_SIGNATURE are defined here only when the included headers have not defined
// them. The key-spec check at the end of ValidateCspInfoStructure accepts only these two values.
#define AT_KEYEXCHANGE 1
#endif
#ifndef AT_SIGNATURE
#define AT_SIGNATURE 2
#endif

namespace {

constexpr WCHAR kUnknownError[] = W("Unknown error");
// FILETIME counts 100-nanosecond ticks, so one second is 10,000,000 ticks.
constexpr LONGLONG kFileTimeTicksPerSecond = 10000000LL;
// There are 11,644,473,600 seconds between the FILETIME epoch (1601-01-01 UTC) and the UNIX epoch
// (1970-01-01 UTC).
constexpr LONGLONG kSecondsFrom1601To1970 = 11644473600LL;
// This is the size of the fixed header, which is every byte before the character buffer bBuffer.
// Name offsets count WCHARs from this point, and the length check rejects any block shorter than
// it.
constexpr DWORD kCspHeaderBytes = offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer);

// FormatMessageW allocates the text itself, and LocalFree releases it. Inserts are ignored so that
// messages containing %1-style placeholders need no arguments. A zero length or a null buffer
// gives "Unknown error".
WString MessageText(DWORD flags, LPCVOID source, DWORD id) {
    LPWSTR text = nullptr;
    DWORD length = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, source, id,
                                  MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0,
                                  nullptr);
    WString result = length && text ? WString(text, length) : WString(kUnknownError);
    if (text) LocalFree(text);
    return result;
}

// The name starting `offset` characters after the header; it must end inside the block and hold no control
// characters. Read byte-wise: the block need not be aligned.
bool ReadCspName(const BYTE *block, DWORD blockBytes, ULONG offset, WString *name) {
    // On a false return, name holds whatever characters were read before the failure.
    name->clear();
    // The loop stops unless a whole WCHAR fits below blockBytes. For example, offset 3 starts 6
    // bytes past the header, and running off the end without a terminator returns false.
    for (size_t at = kCspHeaderBytes + size_t(offset) * sizeof(WCHAR); at + sizeof(WCHAR) <= blockBytes;
         at += sizeof(WCHAR)) {
        WCHAR c;
        memcpy(&c, block + at, sizeof c);
        if (c == 0) return true;
        // Characters below 0x20 and DEL (0x7F) make the whole name invalid.
        if (c < 0x20 || c == 0x7F) return false;
        name->push_back(c);
    }
    return false;
}

}  // namespace

WString GetLastErrorText() {
    // The error is captured first because FormatMessageW can overwrite it. It is restored before
    // returning, so callers can still read it.
    DWORD error = GetLastError();
    WString text = MessageText(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error);
    SetLastError(error);
    return text;
}

WString GetNtStatusText(NTSTATUS status) {
    // GetModuleHandleW takes no reference on the module, so there is nothing to free.
    HMODULE ntdll = GetModuleHandleW(W("ntdll.dll"));
    if (!ntdll) return kUnknownError;
    return MessageText(FORMAT_MESSAGE_FROM_HMODULE, ntdll, static_cast<DWORD>(status));
}

WString DescribeSecurityContext() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return W("(unknown)");
    WString result = W("(unknown)");
    DWORD size = 0;
    // This first call only learns the buffer size. It fails by design and sets size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // A size too small for TOKEN_USER means the query failed for some other reason, and the result
    // stays "(unknown)".
    if (size >= sizeof(TOKEN_USER)) {
        std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
        LPWSTR sid = nullptr;
        if (GetTokenInformation(token, TokenUser, buffer.get(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.get())->User.Sid, &sid)) {
            // A name that does not fit in 256 characters makes GetUserNameW fail and falls back to
            // "(unknown-user)".
            WCHAR user[256] = {};
            DWORD userChars = ARRAYSIZE(user);
            WString name = GetUserNameW(user, &userChars) ? WString(user) : WString(W("(unknown-user)"));
            result = W("user='") + name + W("' sid='") + sid + W("'");
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return result;
}

LONGLONG GetUnixTimeUtc() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    // Integer division turns ticks into whole seconds since 1601, and the offset then shifts them
    // to 1970. For example, 116,444,736,000,000,000 ticks become 11,644,473,600 seconds, which
    // gives 0.
    return static_cast<LONGLONG>(ticks.QuadPart / kFileTimeTicksPerSecond) - kSecondsFrom1601To1970;
}

WString GuidToString(const GUID &guid) {
    // The buffer holds 38 characters plus the terminator.
    WCHAR text[39] = {};
    StringCchPrintfW(text, ARRAYSIZE(text), W("{%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX}"),
                     guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                     guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

WCHAR *DuplicateAsWide(const char *text) {
    if (!text) return nullptr;
    // With length -1, the count includes the terminator. The second call must fill exactly that
    // count, or the copy is freed and null is returned.
    int chars = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (chars <= 0) return nullptr;
    WCHAR *wide = new WCHAR[chars];
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, chars) != chars) {
        delete[] wide;
        return nullptr;
    }
    return wide;
}

HRESULT ValidateCspInfoStructure(const KERB_SMARTCARD_CSP_INFO *info, DWORD availableBytes) {
    if (!info) {
        LogMessage(W("CSP Info is NULL"));
        return E_INVALIDARG;
    }
    // Nothing past availableBytes is read, and the block must at least hold its header.
    const BYTE *block = reinterpret_cast<const BYTE *>(info);
    DWORD length = 0;
    // memcpy reads the length without assuming alignment. If fewer than 4 bytes are available,
    // length stays 0 and is rejected below.
    if (availableBytes >= sizeof length) memcpy(&length, block, sizeof length);
    if (length == 0 || length > availableBytes || length < kCspHeaderBytes) {
        LogMessage(W("Invalid CSP Info length: %d"), static_cast<int>(length));
        return E_INVALIDARG;
    }
    KERB_SMARTCARD_CSP_INFO header;
    // Only the header bytes are copied into an aligned local. No name field is read through the
    // caller's pointer.
    memcpy(&header, block, kCspHeaderBytes);

    // Offsets count characters after the header; the block's length counts bytes.
    const DWORD nameChars = (length - kCspHeaderBytes) / sizeof(WCHAR);
    const ULONG offsets[] = {header.nCardNameOffset, header.nReaderNameOffset, header.nContainerNameOffset,
                             header.nCSPNameOffset};
    for (ULONG offset : offsets)
        if (offset >= nameChars) {
            LogMessage(W("Invalid offset values in CSP Info"));
            return E_INVALIDARG;
        }
    if (header.MessageType != 1) {
        LogMessage(W("Invalid message type: %d"), static_cast<int>(header.MessageType));
        return E_INVALIDARG;
    }
    WString names[4];
    // Names are bounded by the declared length, not by availableBytes. Each terminator must
    // therefore lie inside the length the block claims.
    for (int i = 0; i < 4; ++i)
        if (!ReadCspName(block, length, offsets[i], &names[i])) {
            LogMessage(W("Invalid string buffers in CSP Info"));
            return E_INVALIDARG;
        }
    if (header.KeySpec != AT_KEYEXCHANGE && header.KeySpec != AT_SIGNATURE) {
        LogMessage(W("Invalid KeySpec value: %d"), static_cast<int>(header.KeySpec));
        return E_INVALIDARG;
    }
    LogMessage(W("CSP Info validation successful"));
    LogMessage(W("Card Name: %s"), names[0].c_str());
    LogMessage(W("Reader Name: %s"), names[1].c_str());
    LogMessage(W("Container Name: %s"), names[2].c_str());
    LogMessage(W("CSP Name: %s"), names[3].c_str());
    return S_OK;
}
