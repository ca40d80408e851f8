// Remote trace collection and upload.
#include "remote_trace.h"

#include <stdio.h>

#include <nlohmann/json.hpp>

#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "identity_constants.h"
#include "audit_queue.h"
#include "bytes.h"
#include "offline_vault.h"
#include "plain_file.h"
#include "server_calls.h"
#include "settings_store.h"
#include "trace_log.h"
#include "url.h"
#include "wide_string.h"
#include "worker_hooks.h"

namespace {

using json = nlohmann::json;

// Each upload and the final completion report get this time-out, not the service default.
constexpr DWORD kTraceTimeoutMs = 10000;
// Sent as the "type" field of every uploaded file.
constexpr int kTraceFileType = 20;
// Sent as "tracingState" in the closing PATCH once every file has been tried.
constexpr int kTraceCompleted = 20;
// The length of this text, without its terminator, is also how far redaction moves on after each
// replacement.
constexpr char kRedacted[] = "(value redacted)";

// Reads one value under this trace id. exists is true only when the call succeeded and gave a
// string. The text is empty otherwise, so a missing value and an empty one are told apart only by
// exists.
std::string TracingText(const std::string &traceId, const char *name, bool *exists) {
    LPWSTR value = nullptr;
    std::string text;
    *exists = SUCCEEDED(GetTracingValue(traceId, Utf8ToWide(name).c_str(), &value)) && value;
    if (value) text = WideToUtf8(value);
    CoTaskMemFree(value);
    return text;
}

// Same as TracingText but for a per-user value found by SID. found is false both on failure and on
// a null result, and the caller then prints "N/A".
std::string UserText(const std::string &sid, const char *name, bool *found) {
    LPWSTR value = nullptr;
    std::string text;
    *found = SUCCEEDED(GetUserValue(sid, Utf8ToWide(name).c_str(), &value)) && value;
    if (value) text = WideToUtf8(value);
    CoTaskMemFree(value);
    return text;
}

// True only when all six fields match the format. Values are not range-checked, so any six numbers
// in the right shape are accepted.
bool ParseStamp(const std::string &text, const char *format, SYSTEMTIME *time) {
    short y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (sscanf(text.c_str(), format, &y, &mo, &d, &h, &mi, &s) != 6) return false;
    *time = SYSTEMTIME{};
    time->wYear = static_cast<WORD>(y);
    time->wMonth = static_cast<WORD>(mo);
    time->wDay = static_cast<WORD>(d);
    time->wHour = static_cast<WORD>(h);
    time->wMinute = static_cast<WORD>(mi);
    time->wSecond = static_cast<WORD>(s);
    return true;
}

// y, m, d, h, mi, s as one comparable number.
ULONGLONG Key(const SYSTEMTIME &t) {
    // Each field takes two more decimal digits, so keys order like the times. For example,
    // 09:05:07 ends the key in 090507, and a later second, minute or day always gives a larger
    // key.
    return ((((static_cast<ULONGLONG>(t.wYear) * 100 + t.wMonth) * 100 + t.wDay) * 100 + t.wHour) * 100 + t.wMinute) *
               100 +
           t.wSecond;
}
// The same layout without the time, so two stamps on the same calendar day compare equal.
ULONGLONG DayKey(const SYSTEMTIME &t) { return (static_cast<ULONGLONG>(t.wYear) * 100 + t.wMonth) * 100 + t.wDay; }

// Writes the header log that goes up with the trace: identity, service settings, the user's and
// default offline values, and client and server clocks side by side. Nothing is written when the
// file cannot be created.
void WriteSystemInformation(const std::string &path, const std::string &traceId, const PolledUser &user,
                            const std::string &directory, const std::string &serverLocal, const std::string &serverUtc) {
    // Removes the previous run's file so that the CREATE_NEW open below can succeed.
    DeleteFileA(path.c_str());
    std::ostringstream out;
    const std::string rule = "------------------";
    bool found = false;
    out << rule << "\nSystem Information\n" << rule << "\n";
    out << "User: " << WideToUtf8(user.userName) << "\nDomain: " << WideToUtf8(user.domain) << "\n";
    out << rule << "\nTrace Id: " << traceId << "\n" << rule << "\n";
    out << "Base URL: " << GetServiceValues().baseUrl << "\nTenant Id: " << GetSettingValue(kValueTenantId)
        << "\nTarnwick Key: " << GetServiceValues().appId << "\nLog Directory: " << directory << "\n";
    out << rule << "\nUser Device Id: " << user.userDeviceId << "\nSession Id: " << user.serverSessionId << "\n" << rule
        << "\n";
    std::string value = UserText(user.sid, "UPN", &found);
    out << "UPN: " << (found ? value : "N/A") << "\n";
    value = UserText(user.sid, kValueOfflineTimeWindow, &found);
    out << rule << "\nOffline Time Window (User): " << (found ? value : "N/A") << "\n";
    value = UserText(user.sid, "OfflineLimit", &found);
    out << "Offline Limit (User): " << (found ? value : "N/A") << "\n";
    // The machine-wide defaults live in the settings key's Default subkey, not under Users.
    out << rule << "\nOffline Time Window (Default): " << GetSettingValue(kValueOfflineTimeWindow, kSubkeyDefault)
        << "\nOffline Limit (Default): " << GetSettingValue(kVaultOfflineLimit, kSubkeyDefault) << "\n";
    // Both client clocks are recorded so the reader can compare them with the server times passed
    // in.
    SYSTEMTIME local{}, utc{};
    GetLocalTime(&local);
    GetSystemTime(&utc);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d]", local.wYear, local.wMonth, local.wDay, local.wHour,
             local.wMinute, local.wSecond);
    out << rule << "\nClient Time Local: " << stamp << "\n";
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
             utc.wMinute, utc.wSecond);
    out << "Client Local Time UTC: " << stamp << "\n";
    out << rule << "\nServer Time Local: " << serverLocal << "\nServer Time UTC: " << serverUtc << "\n" << rule << "\n";
    const std::string text = out.str();
    // Made anew after the delete: a name that something took meanwhile is not written through.
    bool notAFile = false;
    HANDLE file = OpenPlainFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, &notAFile);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD done = 0;
    // On a failed or short write, an error line is appended after whatever part did get written.
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) || done != text.size()) {
        static const char error[] = "Error while writing system information.\n";
        WriteFile(file, error, sizeof error - 1, &done, nullptr);
    }
    CloseHandle(file);
}

// The outcome of one file's upload; empty when the answer was too large (no outcome is written then).
std::string UploadTraceFile(const std::string &traceId, const std::string &name, const std::string &text) {
    // If the name cannot be read, the hostname is sent empty rather than the upload being dropped.
    char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof host;
    if (!GetComputerNameA(host, &size)) host[0] = 0;
    ServerRequest request;
    request.method = "POST";
    request.path = "/v1.5/trace/" + UrlEncodePathSegment(traceId) + "/logs";
    request.timeoutMs = kTraceTimeoutMs;
    // The replace handler turns invalid UTF-8 in the log text into replacement characters, so dump
    // does not throw on it. The secret is removed before the text is serialised.
    request.body = json{{"traceId", traceId},
                        {"log", RedactTraceText(text)},
                        {"appName", "Kelvaro.Identity.Windows"},
                        {"hostname", std::string(host)},
                        {"name", name},
                        {"type", kTraceFileType}}
                       .dump(-1, ' ', false, json::error_handler_t::replace);
    const ServerAnswer answer = CallServer(request);
    // An over-cap answer is only logged, and the empty outcome makes the caller record nothing for
    // this file.
    if (answer.tooLarge) {
        LogMessage(W("Response size exceeds maximum limit: %zu bytes (max: %d bytes). URL: %S"), answer.refusedBytes,
                   static_cast<int>(kServiceMaxAnswerBytes), answer.url.c_str());
        return {};
    }
    if (answer.errorCode != 0) return "HttpError";
    if (answer.body.empty()) return "EmptyResponse";
    // Parsed without exceptions, so a malformed body gives "JsonError" instead of throwing.
    const json reply = json::parse(answer.body, nullptr, false);
    if (reply.is_discarded()) return "JsonError";
    // Only a JSON object whose "success" is the boolean true counts as sent. A missing field, a
    // string "true" or false all give "ResultError".
    if (reply.is_object() && reply.contains("success") && reply["success"].is_boolean() && reply["success"].get<bool>()) {
        LogMessage(W("Log is sent successfully."));
        return "Sent";
    }
    return "ResultError";
}

}  // namespace

// An empty id, one over 64 characters, or one with any character outside letters, digits and '-'
// is refused.
bool IsValidTraceId(const std::string &traceId) {
    if (traceId.empty() || traceId.size() > 64) return false;
    for (char c : traceId)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::string RedactTraceText(std::string text) {
    // With no secret configured, the text is returned unchanged.
    std::string secret = GetAppSecret();
    if (!secret.empty())
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + sizeof kRedacted - 1))
            text.replace(at, secret.size(), kRedacted);
    // Wipes the local copy of the secret; the returned text no longer holds it.
    SecureWipe(secret);
    return text;
}

std::string ExtractLogFileDate(const std::string &name) {
    // The indexes the lambda reads stay in range because the loop stops while i + 10 is still
    // within the name.
    auto digit = [&](size_t i) { return name[i] >= '0' && name[i] <= '9'; };
    // Returns the first '_' followed by "DDDD_DD_DD". For "app_1234_56_78.log", the '_' at index 3
    // gives "1234_56_78".
    for (size_t i = 0; i + 11 <= name.size(); ++i) {
        if (name[i] != '_') continue;
        const size_t p = i + 1;
        if (digit(p) && digit(p + 1) && digit(p + 2) && digit(p + 3) && name[p + 4] == '_' && digit(p + 5) &&
            digit(p + 6) && name[p + 7] == '_' && digit(p + 8) && digit(p + 9))
            return name.substr(p, 10);
    }
    return {};
}

// A file is kept when filtering is off, or when its name has no parsable date. Filtering then
// happens line by line.
bool IsLogFileInDateRange(const std::string &fileName, const SYSTEMTIME &start, const SYSTEMTIME &end, bool enabled) {
    if (!enabled) return true;
    const std::string date = ExtractLogFileDate(fileName);
    short y = 0, m = 0, d = 0;
    if (date.empty() || sscanf(date.c_str(), "%04hd_%02hd_%02hd", &y, &m, &d) != 3) return true;
    // Built exactly like DayKey, so the name's date compares against the window's local calendar
    // days.
    const ULONGLONG day = (static_cast<ULONGLONG>(y) * 100 + static_cast<ULONGLONG>(m)) * 100 + static_cast<ULONGLONG>(d);
    return DayKey(start) <= day && day <= DayKey(end);
}

std::map<std::string, std::string> CollectTraceLogs(const std::string &directory, const std::string &startUtc,
                                                   const std::string &endUtc) {
    // startTime and endTime hold the window in UTC; start and end hold the same instants in local
    // time, which is what the files and their stamps are compared against.
    SYSTEMTIME startTime{}, endTime{}, start{}, end{};
    // Filtering is on only when both bounds are at least 19 characters and both parse. Otherwise
    // every line of every ".log" file is kept.
    bool enabled = startUtc.size() >= 19 && endUtc.size() >= 19 &&
                   ParseStamp(startUtc, "%04hd-%02hd-%02hdT%02hd:%02hd:%02hd", &startTime) &&
                   ParseStamp(endUtc, "%04hd-%02hd-%02hdT%02hd:%02hd:%02hd", &endTime);
    if (enabled)
        enabled = SystemTimeToTzSpecificLocalTime(nullptr, &startTime, &start) &&
                  SystemTimeToTzSpecificLocalTime(nullptr, &endTime, &end);
    std::map<std::string, std::string> logs;
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((directory + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) throw std::runtime_error("the log directory cannot be listed");
    do {
        // Others may write to the log folder: only the plain files there are logs, never what a link names.
        if (!IsPlainFileAttributes(found.dwFileAttributes)) continue;
        const std::string name = found.cFileName;
        const size_t dot = name.rfind('.');
        // Only the text after the last dot counts, so "x.log.old" is skipped.
        if (dot == std::string::npos || name.substr(dot) != ".log") continue;
        if (!IsLogFileInDateRange(name, start, end, enabled)) {
            LogMessage(W("Skipping log file (out of date range): %S"), name.c_str());
            continue;
        }
        const std::string path = directory + "\\" + name;
        bool notAFile = false;
        // Opened with every share mode, so files the logger still has open can be read.
        HANDLE file = OpenPlainFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    OPEN_EXISTING, &notAFile);
        if (file == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "Failed to open: %s\n", path.c_str());
            continue;
        }
        std::string bytes;
        char buffer[65536];
        DWORD got = 0;
        while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got) bytes.append(buffer, got);
        CloseHandle(file);
        std::string kept;
        std::istringstream lines(bytes);
        // CR is dropped, so CRLF files come out with LF only.
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            SYSTEMTIME stamp{};
            // Only lines that start with a full 21-character "[YYYY-MM-DD hh:mm:ss]" stamp are
            // dropped when out of range. Unstamped lines, such as continuations, are always kept.
            if (enabled && line.size() > 20 && line[0] == '[' &&
                ParseStamp(line, "[%04hd-%02hd-%02hd %02hd:%02hd:%02hd]", &stamp) &&
                (Key(stamp) < Key(start) || Key(stamp) > Key(end)))
                continue;
            kept += line;
            kept.push_back('\n');
        }
        // Files with no kept lines, including empty files, do not appear in the map and are not
        // uploaded.
        if (!kept.empty()) logs[name] = std::move(kept);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return logs;
}

void RunRemoteTrace(const ServerAnswer &answer, const std::string &traceId, const PolledUser &user) {
    // The id names a registry key and goes into URLs: only a plain id is taken up.
    if (!IsValidTraceId(traceId)) {
        LogMessage(W("Refusing trace request with an invalid Id."));
        return;
    }
    bool exists = false;
    // Any existing State, whatever its value, marks this id as already run or running, so a
    // repeated announcement is ignored.
    TracingText(traceId, "State", &exists);
    if (exists) {
        LogMessage(W("Trace is already running for Id: %S"), traceId.c_str());
        return;
    }
    SetSettingValue(kValueDebugMode, "1");
    const std::string serverUtc = answer.Header("Tarnwick-Trace-ServerTimeUTC");
    const std::string serverLocal = answer.Header("Tarnwick-Trace-ServerTimeLocal");
    const std::string startUtc = answer.Header("Tarnwick-Trace-CollectionStartTimeUTC");
    const std::string endUtc = answer.Header("Tarnwick-Trace-CollectionEndTimeUTC");
    if (!serverUtc.empty()) LogMessage(W("Trace Server Time UTC: %S"), serverUtc.c_str());
    if (!serverLocal.empty()) LogMessage(W("Trace Server Time Local: %S"), serverLocal.c_str());
    if (!startUtc.empty()) LogMessage(W("Trace Collection Start (UTC): %S"), startUtc.c_str());
    if (!endUtc.empty()) LogMessage(W("Trace Collection End (UTC): %S"), endUtc.c_str());
    LogMessage(W("Starting trace for Id: %S"), traceId.c_str());
    // Recorded before the long collection, so a second announcement during it is turned away.
    SetTracingValue(traceId, "State", "Waiting");

    const std::string directory = GetLogDirectory();
    // This file ends in ".log" and has no date in its name, and none of its lines start with '['.
    // It is therefore collected whole whatever the window.
    WriteSystemInformation(directory + "\\SystemInformation.log", traceId, user, directory, serverLocal, serverUtc);
    // An exception from listing the directory leaves this function, so State stays "Waiting".
    const std::map<std::string, std::string> logs = CollectTraceLogs(directory, startUtc, endUtc);
    SetTracingValue(traceId, "State", "Read");

    int number = 0;
    for (const auto &[name, text] : logs) {
        ++number;
        // Files go up in map order, that is, sorted by name.
        LogMessage(W("Sending Log for [%d/%d] %S"), number, static_cast<int>(logs.size()), name.c_str());
        char progress[64];
        snprintf(progress, sizeof progress, "[%d/%llu]", number, static_cast<unsigned long long>(logs.size()));
        SetTracingValue(traceId, "Progress", progress);
        std::string outcome;
        // An exception from one upload is recorded as "Error", and the loop goes on to the next
        // file.
        try {
            outcome = UploadTraceFile(traceId, name, text);
        } catch (...) {
            LogMessage(W("Unexpected Exception in Trace Log request."));
            outcome = "Error";
        }
        // An empty outcome (answer over the cap) leaves no value for that file.
        if (!outcome.empty()) SetTracingValue(traceId, name, outcome);
    }
    // Completion is reported whatever each file's outcome, and the answer is not checked.
    ServerRequest report;
    report.method = "PATCH";
    report.path = "/v1.5/trace/" + UrlEncodePathSegment(traceId);
    report.timeoutMs = kTraceTimeoutMs;
    report.body = json{{"traceId", traceId}, {"tracingState", kTraceCompleted}}.dump();
    CallServer(report);
    SetTracingValue(traceId, "State", "Completed");
}
