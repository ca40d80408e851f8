/*
 * Turns the language package at BaseDirectory\Languages\<code>.json into a map from key to wide
 * text, and answers lookups from that map or else from the built-in table. One mutex covers all
 * cache state. The first GetText call loads the package. Later calls that pass checkReload look
 * again at most once per kReloadCheckIntervalMs: they rebuild the path and compare the file's
 * last-write time and size with the values saved at load, and reload on any difference. Load marks
 * the cache loaded before reading anything, so a missing or unreadable package leaves an empty
 * map, and it is retried only at the next reload check.
 */
#include "language_cache.h"

#include <nlohmann/json.hpp>

#include "identity_constants.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// A package is a few kilobytes; anything far larger is not one and is not read into LogonUI's memory.
constexpr ULONGLONG kMaxPackageBytes = 8ull * 1024 * 1024;

// Errors meaning the path or file is absent, as opposed to access or sharing errors.
// HasFileChanged treats the first kind as "the package is gone" and any other error as "no
// change".
bool IsNotFoundError(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_NETNAME_DELETED:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
        return true;
    default:
        return false;
    }
}

// Closes the handle when it leaves scope, which covers every early return in Load and the catch.
struct FileHandle {
    HANDLE h;
    ~FileHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Joins the two halves into one 64-bit count, so a stored write time can be compared with a single
// equality test.
LONGLONG FileTimeValue(const FILETIME &ft) {
    return (LONGLONG)(((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
}

// Reads the whole open file; false on a read error or a file past the size limit.
bool ReadWholeFile(HANDLE file, std::string &data) {
    // Grows the buffer 64 KiB at a time and reads until ReadFile reports 0 bytes. The limit is
    // checked before each read. Example: an 8 MiB + 1 byte file fills 128 chunks (exactly 8 MiB,
    // not over), the next read adds 1 byte, and the following check fails.
    constexpr DWORD kChunk = 64 * 1024;
    data.clear();
    for (;;) {
        size_t used = data.size();
        if (used > kMaxPackageBytes) return false;
        data.resize(used + kChunk);
        DWORD got = 0;
        if (!ReadFile(file, data.data() + used, kChunk, &got, nullptr)) {
            data.clear();
            return false;
        }
        // Shrinks back to the bytes actually read, so the last short read leaves no padding
        // behind.
        data.resize(used + got);
        if (got == 0) return true;
    }
}

}  // namespace

LanguageCache &LanguageCache::Instance() {
    static LanguageCache instance;
    return instance;
}

WString LanguageCache::GetText(const std::string &key, bool checkReload) {
    // Held across load and lookup, so concurrent callers never see a half-built map.
    std::lock_guard<std::mutex> guard(lock_);

    if (!loaded_) {
        Load();
    } else if (checkReload) {
        ULONGLONG now = GetTickCount64();
        // A check time in the future (the clock was set back) counts as due.
        if (now < lastCheck_ || now - lastCheck_ >= kReloadCheckIntervalMs) {
            // Stamped before the check, so a failed check or a failed reload is not repeated until
            // the next interval.
            lastCheck_ = now;
            std::string path = GetLanguageFilePath();
            // A new path covers a change of the Language or BaseDirectory setting. HasFileChanged
            // covers the same file being replaced or removed.
            if (path != path_ || HasFileChanged(path)) Load();
        }
    }

    // Empty package texts were skipped at load, so such keys fall through to the built-in table
    // here.
    auto found = texts_.find(key);
    if (found != texts_.end()) return found->second;

    const auto &fallback = GetFallbackTextTable();
    auto builtIn = fallback.find(key);
    if (builtIn != fallback.end()) return builtIn->second;

    // Logged on every lookup of the missing key; nothing records that it was already reported.
    LogMessage(W("[LanguageCache] Key not found in JSON or fallback map: %s"), Utf8ToWide(key).c_str());
    return WString();
}

void LanguageCache::Load() {
    // Resets every field first, so a load that fails part way leaves no statistics from the
    // previous package.
    lastCheck_ = GetTickCount64();
    texts_.clear();
    exists_ = false;
    statisticsValid_ = false;
    fileSize_ = 0;
    // Set before any read, so a failing package does not make each lookup reload; only the reload
    // check retries it.
    loaded_ = true;

    try {
        path_ = GetLanguageFilePath();
        // Without BaseDirectory the map stays empty and exists_ stays false. HasFileChanged on the
        // empty path then reports no change, so nothing reloads until the setting appears.
        if (path_.empty()) return;

        FileHandle file{CreateFileW(Utf8ToWide(path_).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (file.h == INVALID_HANDLE_VALUE) return;

        // The statistics come from the open file, so they describe the bytes read even when the service
        // replaces the file meanwhile.
        FILETIME lastWrite = {};
        LARGE_INTEGER size = {};
        bool haveStatistics = GetFileTime(file.h, nullptr, nullptr, &lastWrite) && GetFileSizeEx(file.h, &size);
        std::string data;
        // Rejects an oversized package before reading when its size is known; otherwise
        // ReadWholeFile enforces the limit.
        if (haveStatistics && (ULONGLONG)size.QuadPart > kMaxPackageBytes) return;
        if (!ReadWholeFile(file.h, data)) return;

        // Strips a UTF-8 byte-order mark. A file holding only the mark (3 bytes) ends up empty and
        // loads nothing.
        if (data.size() > 2 && (unsigned char)data[0] == 0xEF && (unsigned char)data[1] == 0xBB &&
            (unsigned char)data[2] == 0xBF) {
            data.erase(0, 3);
        }
        if (data.empty()) return;

        // With exceptions off, malformed JSON yields a non-object value, which the next line turns
        // into an empty map.
        nlohmann::json package = nlohmann::json::parse(data, nullptr, false);
        if (!package.is_object()) return;

        for (const auto &member : package.items()) {
            const nlohmann::json &value = member.value();
            // Non-string and empty members are skipped, so the built-in table answers for them.
            if (!value.is_string()) continue;
            const std::string &text = value.get_ref<const std::string &>();
            if (text.empty()) continue;
            texts_[member.key()] = Utf8ToWide(text);
        }

        // Without statistics, exists_ stays false, HasFileChanged then reports a change at each
        // check, and the package reloads about every 5 s.
        if (haveStatistics) {
            lastWriteTime_ = FileTimeValue(lastWrite);
            fileSize_ = (ULONGLONG)size.QuadPart;
            exists_ = true;
            statisticsValid_ = true;
        }
    } catch (...) {
        // What was stored so far stays; the fallback table answers the rest.
    }
}

bool LanguageCache::HasFileChanged(const std::string &path) const {
    // With no path, a change is reported only when the last load had found a file.
    if (path.empty()) return exists_ || statisticsValid_;

    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data)) {
        // An absent file counts as a change only if one was loaded before. Other errors keep the
        // loaded texts.
        if (IsNotFoundError(GetLastError())) return exists_ || statisticsValid_;
        return false;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;  // no size to compare

    LONGLONG lastWrite = FileTimeValue(data.ftLastWriteTime);
    ULONGLONG size = ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    // Any missing statistic counts as a change, as does any difference in write time or size.
    return !(exists_ && statisticsValid_ && lastWrite == lastWriteTime_ && size == fileSize_);
}

WString GetLocalizedText(const std::string &key) { return LanguageCache::Instance().GetText(key, true); }

WString GetProviderText(const std::string &key, const WString &defaultText) {
    WString text = GetLocalizedText(key);
    // An empty text can come from a built-in entry with empty text or from a key found nowhere;
    // both give defaultText.
    return text.empty() ? defaultText : text;
}

std::string GetLanguageFilePath() {
    std::string base = GetSettingValue(kValueBaseDirectory);
    if (base.empty()) return std::string();

    std::string path = base;
    // Adds a separator only when needed. Example: BaseDirectory "C:\App" or "C:\App\" with
    // Language "tr-TR" both give C:\App\Languages\tr.json.
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    path += kLanguagesDirectory;
    path += '\\';
    path += NormalizeLanguageCode(GetSettingValue(kValueLanguage));
    path += ".json";
    return path;
}

std::string NormalizeLanguageCode(const std::string &code) {
    // Only the first two letters count, in any case: "TR-tr" gives "tr", while "t", "de" and ""
    // give "en".
    if (code.size() >= 2 && (code[0] == 't' || code[0] == 'T') && (code[1] == 'r' || code[1] == 'R')) {
        return "tr";
    }
    return "en";
}
