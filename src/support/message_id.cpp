// Protected message id check.
#include "message_id.h"

#include <ctime>
#include <iostream>
#include <vector>

#include "account_lookup.h"
#include "bytes.h"
#include "ciphers.h"
#include "identity_constants.h"
#include "offline_vault.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

constexpr size_t kMaxRecordIdChars = 64;
constexpr LONGLONG kUnixEpochAsFileTime = 116444736000000000LL;
constexpr LONGLONG kFileTimeTicksPerSecond = 10000000LL;

// Secrets held on the stack of the check are wiped on every way out, exceptions included.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string &text) : text_(text) {}
    ~WipeOnExit() { SecureWipe(text_); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    std::string &text_;
};

LONGLONG NowFileTime() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

LONGLONG NowSeconds() { return (NowFileTime() - kUnixEpochAsFileTime) / kFileTimeTicksPerSecond; }

// Decimal text as the replay record stores it; anything that is not a number reads as 0.
LONGLONG ParseSeconds(const WCHAR *text) {
    if (!text) return 0;
    LONGLONG value = 0;
    const WCHAR *p = text;
    bool negative = false;
    if (*p == W('-')) {
        negative = true;
        ++p;
    }
    if (*p < W('0') || *p > W('9')) return 0;
    for (; *p >= W('0') && *p <= W('9'); ++p) {
        if (value > (0x7FFFFFFFFFFFFFFFLL - 9) / 10) break;  // absurdly long: keep what we have
        value = value * 10 + (*p - W('0'));
    }
    return negative ? -value : value;
}

// The EOP of a record: false when it cannot be read.
bool ReadEndOfProtection(const std::string &id, LONGLONG &eop) {
    LPWSTR text = nullptr;
    if (FAILED(GetProtectionValue(id, kValueEopW, &text)) || !text) return false;
    eop = ParseSeconds(text);
    CoTaskMemFree(text);
    return true;
}

// Records whose end of protection has passed block nothing any more; drop them so they do not pile up.
void PurgeExpiredReplayRecords(LONGLONG now) {
    std::vector<std::string> ids;
    HKEY key = nullptr;
    WString path = WString(kSettingsKeyW) + W("\\") + Utf8ToWide(kSubkeyProtection);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256] = {};
        DWORD chars = ARRAYSIZE(name);
        LSTATUS rc = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;
        ids.push_back(WideToUtf8(WString(name, chars)));
    }
    RegCloseKey(key);
    for (const std::string &id : ids) {
        LONGLONG eop = 0;
        if (ReadEndOfProtection(id, eop) && eop < now) DeleteProtectionKey(id);
    }
}

// "%Y-%m-%dT%H:%M:%S" from the start of the text, every field present and in range; the rest (a fraction,
// a "Z") is not read.
bool ParseUtcSeconds(const std::string &text, std::tm &out) {
    size_t pos = 0;
    auto number = [&](size_t maxDigits, int low, int high, int &value) {
        size_t start = pos;
        value = 0;
        while (pos < text.size() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + (text[pos++] - '0');
        return pos > start && value >= low && value <= high;
    };
    auto literal = [&](char c) { return pos < text.size() && text[pos++] == c; };
    int year, month, day, hour, minute, second;
    if (!number(4, 1970, 9999, year) || !literal('-') || !number(2, 1, 12, month) || !literal('-') ||
        !number(2, 1, 31, day) || !literal('T') || !number(2, 0, 23, hour) || !literal(':') ||
        !number(2, 0, 59, minute) || !literal(':') || !number(2, 0, 60, second))
        return false;
    out = std::tm{};
    out.tm_year = year - 1900;
    out.tm_mon = month - 1;
    out.tm_mday = day;
    out.tm_hour = hour;
    out.tm_min = minute;
    out.tm_sec = second;
    return true;
}

bool ConstantTimeEquals(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

const std::string *FindHeader(const cpr::Header &headers, const char *name) {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

// The replay guard's named mutex for one check: every thread and process that checks message ids reads,
// purges and writes the records under it, so one id passes once. An owner that died leaves the records as
// it wrote them (EOP first), so an abandoned mutex counts as taken.
class ReplayGuardLock {
public:
    ReplayGuardLock() : mutex_(CreateMutexW(nullptr, FALSE, kReplayGuardMutexNameW)) {
        if (!mutex_) return;
        const DWORD wait = WaitForSingleObject(mutex_, kNamedMutexWaitMs);
        held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    ~ReplayGuardLock() {
        if (held_) ReleaseMutex(mutex_);
        if (mutex_) CloseHandle(mutex_);
    }
    ReplayGuardLock(const ReplayGuardLock &) = delete;
    ReplayGuardLock &operator=(const ReplayGuardLock &) = delete;
    bool held() const { return held_; }
    bool exists() const { return mutex_ != nullptr; }

private:
    HANDLE mutex_;
    bool held_ = false;
};

// The user's device secret: the vault, else the older plain copy (opened with the legacy passphrase and
// moved into the vault). Empty when there is none.
std::string ReadDeviceSecret(const std::string &sid) {
    std::string secret;
    if (sid.empty()) return secret;
    if (GetVaultValue(sid, kVaultDeviceSecret, secret) && !secret.empty()) return secret;

    LPWSTR legacy = nullptr;
    if (FAILED(GetUserValue(sid, kValueDeviceSecretW, &legacy)) || !legacy) return {};
    std::string hex = WideToUtf8(legacy);
    SecureWipe(legacy, wcslen(legacy) * sizeof(WCHAR));
    CoTaskMemFree(legacy);
    WipeOnExit wipeHex(hex);

    secret = DecryptWithPassphrase(hex.c_str());
    if (!secret.empty() && !SetVaultValueReplacingPlainCopy(sid, kVaultDeviceSecret, secret))
        LogMessage(W("isAllowedToProceed: DeviceSecret could not be moved into the protected vault. Keeping the older copy."));
    return secret;
}

}  // namespace

bool IsSafeRecordId(std::string_view id) {
    if (id.empty() || id.size() > kMaxRecordIdChars) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool IsTimestampExpired(const std::string &text) {
    std::tm parsed{};
    __time64_t expiry = -1;
    if (ParseUtcSeconds(text, parsed)) expiry = _mkgmtime64(&parsed);
    if (expiry == -1) {
        std::cerr << "Failed to parse datetime string.\n";
        return true;
    }
    return NowFileTime() >= static_cast<LONGLONG>(expiry) * kFileTimeTicksPerSecond + kUnixEpochAsFileTime;
}

bool isAllowedToProceed(const cpr::Header &headers, const std::string &expectedNonce, const std::string &userName,
                        bool useAppSecret) {
    const std::string *messageId = FindHeader(headers, kHeaderMessageId);
    const std::string *signature = FindHeader(headers, kHeaderMessageSignature);
    if (!messageId || !signature) {
        LogMessage(W("isAllowedToProceed: Missing TarnWick-Message-Id or TarnWick-Message-Signature header. Skip this request."));
        return false;
    }
    LogMessage(W("Found Message Id : %S"), messageId->c_str());
    LogMessage(W("Found Message Signature : %S"), signature->c_str());

    WString domain = GetDnsDomainName();
    WString user = Utf8ToWide(userName);
    LogMessage(W("Find SID for %s\\%s"), domain.c_str(), user.c_str());
    std::string sid = WideToUtf8(GetUserSid(user, domain));

    std::string key;
    WipeOnExit wipeKey(key);
    if (useAppSecret) {
        LogMessage(W("Try to find App Secret"));
        key = GetAppSecret();
        if (key.empty()) {
            LogMessage(W("isAllowedToProceed: App Secret not found. Skip this request."));
            return false;
        }
    } else {
        LogMessage(W("Try to find DeviceSecret"));
        key = ReadDeviceSecret(sid);
        // An empty secret would make the well-known all-blank key.
        if (key.empty()) {
            LogMessage(W("isAllowedToProceed: DeviceSecret not found for user. Skip this request."));
            return false;
        }
        LogMessage(W("DeviceSecret read (value redacted)."));
    }

    std::string plain = AesCbcDecrypt(key, *messageId);
    WipeOnExit wipePlain(plain);
    LogMessage(W("Decrypted message id parsed (value redacted)."));

    size_t first = plain.find('|');
    size_t last = plain.rfind('|');
    std::string id = plain.substr(0, first);
    LogMessage(W("Real message id parsed (value redacted)."));
    // Fewer than two separators carry no nonce at all; an empty expected nonce binds nothing.
    bool hasNonce = first != std::string::npos && last != first;
    std::string nonce = hasNonce ? plain.substr(first + 1, last - first - 1) : std::string();
    LogMessage(W("Nonce parsed (value redacted)."));
    std::string expiry = hasNonce ? plain.substr(last + 1) : std::string();

    if (!hasNonce || expectedNonce.empty() || !ConstantTimeEquals(nonce, expectedNonce)) {
        LogMessage(W("Nonce is not matched. Skip this request."));
        return false;
    }

    LogMessage(W("Expiration Value : %S"), expiry.c_str());
    if (IsTimestampExpired(expiry)) {
        LogMessage(W("Message Id is expired. Skip this request."));
        return false;
    }

    // The id becomes a registry key name.
    if (!IsSafeRecordId(id)) {
        LogMessage(W("isAllowedToProceed: Message id has an unexpected form. Skip this request."));
        return false;
    }

    ReplayGuardLock guard;
    if (!guard.held()) {
        // Without the lock another check of the same id could pass too: refuse rather than risk it.
        LogMessage(W("isAllowedToProceed: Replay guard %S. Skip this request."),
                   guard.exists() ? "busy (timed out)" : "unavailable");
        return false;
    }
    LONGLONG now = NowSeconds();
    PurgeExpiredReplayRecords(now);
    LONGLONG eop = 0;
    if (ReadEndOfProtection(id, eop)) {
        if (eop >= now) {
            LogMessage(W("This result is used before. Skip this request."));
            return false;
        }
        DeleteProtectionKey(id);
    }

    SetProtectionValue(id, kValueEop, std::to_string(now + kReplayGuardSeconds));
    SetProtectionValue(id, kValueEom, expiry);
    SetProtectionValue(id, kValueNonce, nonce);
    return true;
}
