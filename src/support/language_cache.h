// Language cache: tile texts looked up by language key ("Sentrel.Qr.Help.Online") in the language package
// that the identity service downloads, with a built-in English table for keys the package lacks.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "wide_string.h"

// One language package, reloaded inside a lookup when the language setting or the file changed (checked
// at most every kReloadCheckIntervalMs).
class LanguageCache {
public:
    static constexpr ULONGLONG kReloadCheckIntervalMs = 5000;

    // The process-wide cache.
    static LanguageCache &Instance();

    LanguageCache() = default;
    LanguageCache(const LanguageCache &) = delete;
    LanguageCache &operator=(const LanguageCache &) = delete;

    // The package text of the key, else the built-in text (which may be empty), else empty text and a
    // log line.
    WString GetText(const std::string &key, bool checkReload);

private:
    void Load();
    bool HasFileChanged(const std::string &path) const;

    std::mutex lock_;
    bool loaded_ = false;
    ULONGLONG lastCheck_ = 0;  // GetTickCount64 of the last load or reload check
    std::unordered_map<std::string, WString> texts_;
    std::string path_;         // Windows path of the package loaded last; empty without BaseDirectory
    LONGLONG lastWriteTime_ = 0;
    ULONGLONG fileSize_ = 0;
    bool exists_ = false;
    bool statisticsValid_ = false;
};

// LanguageCache::Instance().GetText(key, true).
WString GetLocalizedText(const std::string &key);
// The text of the key, or defaultText when that text is empty.
WString GetProviderText(const std::string &key, const WString &defaultText);

// The built-in English texts (90 keys), built once.
const std::unordered_map<std::string, WString> &GetFallbackTextTable();

// BaseDirectory\Languages\<code>.json, or empty when BaseDirectory is not set.
std::string GetLanguageFilePath();
// "tr" for a code starting with "tr" (any case), "en" for everything else.
std::string NormalizeLanguageCode(const std::string &code);
