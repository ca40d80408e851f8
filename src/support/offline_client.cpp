// Offline-code client. The broker decides about a user's code with the user's offline secret, so the client
// only talks to a broker that runs as LocalSystem, never sends a field that could shift the framing, bounds
// every pipe operation in time and reads the answer strictly.
#include "offline_client.h"

#include <windows.h>
#include <namedpipeapi.h>

#include <string>
#include <vector>

#include "account_lookup.h"
#include "codecs.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

constexpr WCHAR kMessageLimitReached[] =
    W("Offline Authentication limit exceeded. Please log in using QR / Push Notifications to proceed.");
constexpr WCHAR kMessageNotSetUp[] = W("Offline sign-in is not set up for this user.");
constexpr WCHAR kMessageUnavailable[] = W("Offline authentication is unavailable. Please try again or sign in online.");
constexpr WCHAR kMessageInvalidCode[] = W("Invalid Device PIN. Please try again.");

// The text for a wrong code with a count; valid until this thread's next call.
thread_local WString tlsInvalidCodeMessage;

class HandleGuard {
public:
    explicit HandleGuard(HANDLE h = nullptr) : h_(h) {}
    ~HandleGuard() { reset(); }
    HandleGuard(const HandleGuard &) = delete;
    HandleGuard &operator=(const HandleGuard &) = delete;
    HANDLE get() const { return h_; }
    void reset(HANDLE h = nullptr) {
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_;
};

// Wipes a text that held a code when it goes out of scope.
template <typename Text>
class WipeOnExit {
public:
    explicit WipeOnExit(Text &t) : t_(t) {}
    ~WipeOnExit() { SecureWipe(t_); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    Text &t_;
};

// The pipe's server process runs as LocalSystem. Anyone can create a pipe of this name while the service is
// stopped; such a server must neither read the code nor decide about it.
bool PipeServerIsLocalSystem(HANDLE pipe) {
    ULONG serverPid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &serverPid) || serverPid == 0) return false;
    // Our own process needs no handle of its own (a broker inside this process, as in a host that serves
    // and asks).
    HANDLE process = GetCurrentProcess();
    HandleGuard opened;
    if (serverPid != GetCurrentProcessId()) {
        opened.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverPid));
        if (!opened.get()) return false;
        process = opened.get();
    }
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return false;
    HandleGuard token(rawToken);
    DWORD needed = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
    if (needed < sizeof(TOKEN_USER) || needed > 4096) return false;
    std::vector<BYTE> info(needed);
    if (!GetTokenInformation(token.get(), TokenUser, info.data(), needed, &needed)) return false;
    const TOKEN_USER *user = reinterpret_cast<const TOKEN_USER *>(info.data());
    return IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
}

// One overlapped read or write, bounded in time; a late operation is cancelled.
bool TransferBounded(HANDLE pipe, bool write, void *buffer, DWORD size, DWORD timeoutMs, DWORD &transferred,
                     bool &timedOut) {
    transferred = 0;
    timedOut = false;
    HandleGuard event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.get()) return false;
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    BOOL ok = write ? WriteFile(pipe, buffer, size, nullptr, &ov) : ReadFile(pipe, buffer, size, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    if (!ok && WaitForSingleObject(event.get(), timeoutMs) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &ov);
        GetOverlappedResult(pipe, &ov, &transferred, TRUE);
        transferred = 0;
        timedOut = true;
        return false;
    }
    return GetOverlappedResult(pipe, &ov, &transferred, TRUE) != FALSE;
}

// Reads a decimal number from p (at most end) without overflow; false when there is no digit or it is too big.
bool ParseDecimal(const char *p, const char *end, bool allowSign, int64_t &value) {
    bool negative = false;
    if (allowSign && p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    int64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > 0x7FFFFFFF) return false;
    }
    value = negative ? -v : v;
    return true;
}

}  // namespace

bool IsOfflineAuthFieldClean(const std::string &field) {
    for (size_t i = 0; i < field.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080-U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < field.size()) {
            unsigned char next = static_cast<unsigned char>(field[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

OfflineAuthResult ParseOfflineAuthReply(const char *reply, size_t length, int32_t &remaining) {
    remaining = -1;
    if (!reply || length == 0) return OfflineAuthUnavailable;
    const char *end = reply + length;
    // The answer starts with its result digit: no blanks, no sign, nothing that a lenient parse reads as 0.
    if (reply[0] < '0' || reply[0] > '4') return OfflineAuthUnavailable;
    int64_t result = 0;
    if (!ParseDecimal(reply, end, false, result) || result < 0 || result > 4) return OfflineAuthUnavailable;
    for (const char *p = reply; p < end; ++p) {
        if (*p == kOfflineAuthFieldSeparator) {
            int64_t count = 0;
            if (ParseDecimal(p + 1, end, true, count)) remaining = static_cast<int32_t>(count);
            break;
        }
    }
    return static_cast<OfflineAuthResult>(result);
}

OfflineAuthResult QueryOfflineAuthBroker(const std::string &sid, const std::string &account, const std::string &code,
                                         int32_t &remaining) {
    return QueryOfflineAuthBroker(OfflineAuthPipeOptions{}, sid, account, code, remaining);
}

OfflineAuthResult QueryOfflineAuthBroker(const OfflineAuthPipeOptions &options, const std::string &sid,
                                         const std::string &account, const std::string &code, int32_t &remaining) {
    remaining = -1;
    // A control character in a field would shift the broker's framing (0x1F, LF) and is never part of a
    // SID, an account or a typed code.
    if (!IsOfflineAuthFieldClean(sid) || !IsOfflineAuthFieldClean(account) || !IsOfflineAuthFieldClean(code)) {
        LogMessage(W("OfflineAuth client: request field contains a control character. Offline validation refused."));
        return OfflineAuthUnavailable;
    }

    // Sized once so that no reallocation leaves an unwiped copy of the code behind.
    std::string request;
    request.reserve(sizeof(kOfflineAuthVerb) + sid.size() + account.size() + code.size() + 4);
    WipeOnExit<std::string> wipeRequest(request);
    request.append(kOfflineAuthVerb);
    request.push_back(kOfflineAuthFieldSeparator);
    request.append(sid);
    request.push_back(kOfflineAuthFieldSeparator);
    request.append(account);
    request.push_back(kOfflineAuthFieldSeparator);
    request.append(code);
    request.push_back('\n');

    HandleGuard pipe;
    // Clients that come together keep finding the instances taken by one another, each time after a short
    // wait: they are given up on by time, not by a number of tries.
    const ULONGLONG waitingSince = GetTickCount64();
    for (;;) {
        // Identification level only: the broker may learn who asks, not act as LogonUI's SYSTEM account.
        HANDLE h = CreateFileW(options.pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            pipe.reset(h);
            break;
        }
        DWORD error = GetLastError();
        if (error != ERROR_PIPE_BUSY) {
            LogMessage(W("OfflineAuth client: broker pipe unavailable (err %lu). Offline validation refused."), error);
            return OfflineAuthUnavailable;
        }
        const ULONGLONG now = GetTickCount64();
        const ULONGLONG waited = now > waitingSince ? now - waitingSince : 0;
        if (waited >= options.busyTimeoutMs) return OfflineAuthUnavailable;
        WaitNamedPipeW(options.pipeName, static_cast<DWORD>(options.busyTimeoutMs - waited));
    }

    if (!PipeServerIsLocalSystem(pipe.get())) {
        LogMessage(W("OfflineAuth client: broker pipe server is not LocalSystem. Offline validation refused."));
        return OfflineAuthUnavailable;
    }

    DWORD done = 0;
    bool timedOut = false;
    bool written = TransferBounded(pipe.get(), true, request.data(), static_cast<DWORD>(request.size()),
                                   options.ioTimeoutMs, done, timedOut) &&
                   done == request.size();
    SecureWipe(request);
    if (!written) {
        if (timedOut) LogMessage(W("OfflineAuth client: broker did not take the request in time. Offline validation refused."));
        return OfflineAuthUnavailable;
    }

    char reply[kOfflineAuthReplyMaxBytes + 1] = {};
    if (!TransferBounded(pipe.get(), false, reply, kOfflineAuthReplyMaxBytes, options.ioTimeoutMs, done, timedOut)) {
        if (timedOut) LogMessage(W("OfflineAuth client: broker did not answer in time. Offline validation refused."));
        return OfflineAuthUnavailable;
    }
    pipe.reset();
    return ParseOfflineAuthReply(reply, done, remaining);
}

bool ValidateOfflineCode(LPCWSTR account, LPCWSTR code, LPCWSTR *message) {
    LogMessage(W("Validating offline code via broker"));
    if (!code || !*code) {
        LogMessage(W("Offline code is empty"));
        return false;
    }

    LPWSTR domainPart = nullptr;
    LPWSTR userPart = nullptr;
    WString domain, user;
    bool hasDomain = false;
    if (SUCCEEDED(SplitQualifiedUserName(account ? account : W(""), &domainPart, &userPart))) {
        if (userPart) user = userPart;
        if (domainPart) domain = domainPart;
        hasDomain = domainPart != nullptr;
    } else if (account) {
        user = account;
    }
    CoTaskMemFree(domainPart);
    CoTaskMemFree(userPart);
    if (!hasDomain) domain = GetDnsDomainName();

    std::string sidUtf8 = WideToUtf8(GetUserSid(user, domain));
    std::string accountUtf8 = WideToUtf8(domain + W("\\") + user);
    WString codeW(code);
    std::string codeUtf8 = WideToUtf8(codeW);
    SecureWipe(codeW);
    WipeOnExit<std::string> wipeCode(codeUtf8);

    int32_t remaining = -1;
    OfflineAuthResult result = QueryOfflineAuthBroker(sidUtf8, accountUtf8, codeUtf8, remaining);
    LPCWSTR text = nullptr;
    switch (result) {
    case OfflineAuthAccepted: return true;
    case OfflineAuthLimitReached: text = kMessageLimitReached; break;
    case OfflineAuthNotSetUp: text = kMessageNotSetUp; break;
    case OfflineAuthUnavailable: text = kMessageUnavailable; break;
    default:
        if (remaining < 1) {
            text = kMessageInvalidCode;
        } else {
            tlsInvalidCodeMessage = WString(kMessageInvalidCode) + W(" You have ") +
                                    Utf8ToWide(std::to_string(remaining)) + W(" attempts left.");
            text = tlsInvalidCodeMessage.c_str();
        }
        break;
    }
    if (message) *message = text;
    return false;
}
