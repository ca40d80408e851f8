// The trace log's writer: settings, file name, line format and conversions, for every build of the trace log.
#include "trace_writer.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "plain_file.h"

namespace {

constexpr size_t kMessageChars = 4096;
constexpr size_t kPathBytes = 260;
constexpr size_t kStampBytes = 250;

void FormatStamp(char (&stamp)[kStampBytes]) {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d]", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond);
}

// Some log texts carry an em dash that was once decoded as Windows-1252 ("â€”"); write the dash itself.
void RepairMisdecodedDash(WCHAR *text) {
    WCHAR *out = text;
    for (const WCHAR *in = text; *in;) {
        if (in[0] == 0x00E2 && in[1] == 0x20AC && in[2] == 0x201D) {
            *out++ = 0x2014;
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

bool IsExactlyOne(const WCHAR *value) { return value && value[0] == W('1') && value[1] == 0; }

}  // namespace

void RestoreLastError(DWORD saved) { SetLastError(saved); }

WString Utf8ToWide(const std::string &text) {
    if (text.empty() || text.size() > 0x7FFFFFFF) return {};
    int length = static_cast<int>(text.size());
    int chars = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (chars <= 0) return {};
    WString out(static_cast<size_t>(chars), 0);
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), chars) != chars) return {};
    return out;
}

std::string WideToUtf8(const WString &text) {
    if (text.empty() || text.size() > 0x7FFFFFFF) return {};
    int length = static_cast<int>(text.size());
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), bytes, nullptr, nullptr) != bytes) return {};
    return out;
}

HRESULT ReadProductSettingW(const std::string &productKeyName, LPCWSTR valueName, LPWSTR *value) {
    if (!value) return E_INVALIDARG;
    *value = nullptr;
    const WString path = W("SOFTWARE\\Kelvaro\\") + Utf8ToWide(productKeyName);
    // Most values are short: one registry call into a stack buffer, then a copy of the right size. The
    // registry terminates the text and counts the terminator, so a value never reads as zero bytes here.
    WCHAR small[128];
    DWORD bytes = sizeof small - sizeof(WCHAR);
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), valueName, RRF_RT_REG_SZ, nullptr, small, &bytes);
    std::vector<WCHAR> large;
    const WCHAR *text = small;
    for (int attempt = 0; rc == ERROR_MORE_DATA && attempt < 4; ++attempt) {
        large.assign(bytes / sizeof(WCHAR) + 1, 0);
        text = large.data();
        rc = RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), valueName, RRF_RT_REG_SZ, nullptr, large.data(), &bytes);
    }
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    if (bytes == 0) return E_FAIL;
    // One character more than the reported size, zeroed: the text always ends inside the block.
    size_t chars = bytes / sizeof(WCHAR);
    LPWSTR buffer = new (std::nothrow) WCHAR[chars + 1]();
    if (!buffer) return E_OUTOFMEMORY;
    memcpy(buffer, text, chars * sizeof(WCHAR));
    *value = buffer;
    return S_OK;
}

namespace trace_writer {

void LogName::Set(const std::string &name) {
    std::lock_guard<std::mutex> lock(lock_);
    name_ = name;
}

std::string LogName::CurrentOrGeneral() {
    std::lock_guard<std::mutex> lock(lock_);
    if (name_.empty()) name_ = "GENERAL";
    return name_;
}

HRESULT WriteMessage(LogName &logName, int consoleEcho, SettingReader readSetting, LPCWSTR format, va_list args) {
    LastErrorGuard guard;
    const std::string name = logName.CurrentOrGeneral();
    LPWSTR debugMode = nullptr;
    HRESULT hr = readSetting(W("DebugMode"), &debugMode);
    if (FAILED(hr)) return hr;
    bool enabled = IsExactlyOne(debugMode);
    delete[] debugMode;
    if (!enabled) return S_OK;

    WCHAR message[kMessageChars] = {};
    if (format) {
        _vsnwprintf_s(message, kMessageChars, _TRUNCATE, format, args);
        message[kMessageChars - 1] = 0;
    }
    RepairMisdecodedDash(message);
    std::string text = WideToUtf8(message);

    if (consoleEcho) {
        char stamp[kStampBytes];
        FormatStamp(stamp);
        std::string line = std::string(stamp) + " " + text + "\n";
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
    }

    LPWSTR directory = nullptr;
    hr = readSetting(W("LogDirectory"), &directory);
    if (FAILED(hr)) return hr;
    CreateDirectoryW(directory, nullptr);

    SYSTEMTIME date{};
    GetLocalTime(&date);
    char path[kPathBytes] = {};
    char ansiDirectory[kPathBytes] = {};
    int converted = WideCharToMultiByte(CP_THREAD_ACP, 0, directory, -1, ansiDirectory, sizeof ansiDirectory,
                                        nullptr, nullptr);
    delete[] directory;
    // A directory or file name that does not fit the path buffer loses the line; nothing is cut or overrun.
    if (converted <= 0) return E_FAIL;
    int length = snprintf(path, sizeof path, "%s\\%s_%04d_%02d_%02d.log", ansiDirectory, name.c_str(),
                          date.wYear, date.wMonth, date.wDay);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) return E_FAIL;

    // Others may write to the log folder: a link or a directory under the log's name loses the line rather than
    // have it appended to whatever the link names.
    bool notAFile = false;
    HANDLE file = OpenPlainFile(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_ALWAYS, &notAFile);
    if (file == INVALID_HANDLE_VALUE) return E_FAIL;
    char stamp[kStampBytes];
    FormatStamp(stamp);
    // Line ends as a text-mode stream writes them on Windows.
    std::string line = std::string(stamp) + " ";
    line.reserve(line.size() + text.size() + 2);
    for (char c : text) {
        if (c == '\n') line.push_back('\r');
        line.push_back(c);
    }
    line += "\r\n";
    DWORD written = 0;
    const BOOL ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == line.size() ? S_OK : E_FAIL;
}

}  // namespace trace_writer
