// The older client's folder, ini value and programs.
#include "LegacyClient.h"

#include <strsafe.h>

#include <memory>
#include <mutex>
#include <string>

#include "CommandLine.h"
#include "account_lookup.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

const WCHAR kClientKey[] = W("SOFTWARE\\TarnWick\\Brisvalder Lumentad");
const DWORD kPathBytes = 1024;
const DWORD kIniChars = 260;
// Caps on the bytes kept from the configuration tool and from the key tool; output past them is
// read and dropped.
const DWORD kConfigOutputBytes = 100;
const DWORD kSecKeyOutputBytes = 2000;
const char kDefaultAccessArgument[] = "Kq7Rm2Tz";

// These buffers are per thread, so a pointer handed out stays valid on the calling thread until
// that thread calls the same function again.
thread_local WCHAR ClientPath[kPathBytes / sizeof(WCHAR)] = {};
thread_local WCHAR PasswordSecret[kIniChars] = {};

// The access argument setting when it is 8 printable characters without blanks or quotes; the default otherwise.
std::string AccessArgument() {
    std::string value = GetSettingValue("LegacyToolAccessArgument");
    // A value of 7 characters, or of 8 with a blank or a quote among them, fails and falls back to
    // the default.
    bool ok = value.size() == 8;
    for (char c : value) ok = ok && c > ' ' && c < 0x7F && c != '"';
    // An empty setting takes the default without a log line; only a non-empty bad value is logged.
    if (!value.empty() && !ok)
        LogMessage(W("LegacyToolAccessArgument is not 8 plain characters; the built-in value is used."));
    if (!ok) {
        SecureZeroMemory(value.data(), value.size());
        value = kDefaultAccessArgument;
    }
    return value;
}

// The full path of a program in the client's folder; empty (and traced) when no absolute folder is recorded.
WString LegacyProgram(LPCWSTR name) {
    WString folder = GetLegacyClientPath();
    if (folder.empty() || !IsAbsoluteWindowsPath(folder.c_str())) {
        LogMessage(W("The legacy client's folder is not recorded; %s is not started."), name);
        return {};
    }
    // A folder "C:\Client" and "TARNWICK.exe" become "C:\Client\TARNWICK.exe"; a trailing
    // backslash already there is not doubled.
    if (folder.back() != W('\\')) folder += W('\\');
    return folder + name;
}

// What the reader thread collects; shared with the starting thread, which may stop waiting for it.
struct OutputReader {
    HANDLE pipe = nullptr;
    DWORD limit = 0;
    bool once = false;
    // Guards kept, which the starting thread copies while the reader may still be appending.
    std::mutex lock;
    std::string kept;
};

DWORD WINAPI ReadOutput(LPVOID parameter) {
    // Takes ownership of the heap copy of the shared pointer, so the job lives until both this
    // thread and the starting thread have let go, whichever ends last.
    std::unique_ptr<std::shared_ptr<OutputReader>> owner(static_cast<std::shared_ptr<OutputReader> *>(parameter));
    OutputReader &job = **owner;
    char buffer[512];
    for (;;) {
        // With once, the single read asks for at most limit bytes, capped by the 512-byte buffer;
        // a limit of 100 reads at most 100.
        DWORD want = job.once ? job.limit : static_cast<DWORD>(sizeof buffer);
        DWORD got = 0;
        if (want > sizeof buffer) want = sizeof buffer;
        // ReadFile fails once every write end is closed, as when the program exits; that failure
        // or an empty read ends the loop.
        if (!ReadFile(job.pipe, buffer, want, &got, nullptr) || got == 0) break;
        {
            std::lock_guard<std::mutex> guard(job.lock);
            // room never goes below zero; bytes past limit are still read and dropped, which keeps
            // the pipe draining.
            size_t room = job.limit > job.kept.size() ? job.limit - job.kept.size() : 0;
            job.kept.append(buffer, got < room ? got : room);
        }
        if (job.once) break;
    }
    CloseHandle(job.pipe);
    return 0;
}

WString AnsiToWide(const std::string &text) {
    if (text.empty()) return {};
    // Converts exactly the string's bytes with the thread's code page; empty or unconvertible text
    // gives an empty result.
    int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    WString out(static_cast<size_t>(n), W('\0'));
    MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

enum class Capture { None, FirstPiece, All };

// Starts the program hidden, its standard output and error into one pipe and no standard input. With capture, a
// thread reads the pipe (the first piece, or everything to its end) and the output is returned once the reader is
// done, or once the program has been ended after LEGACY_TOOL_WAIT_MS. FirstPiece leaves the program running;
// All waits for its end. *started gets the handles for the caller (Capture::None), else they are closed.
bool RunLegacyProgram(const WString &program, WString commandLine, Capture capture, DWORD limit, std::string *output,
                      PROCESS_INFORMATION *started) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        LogMessage(W("Could not make a pipe for %s. Error: %lu"), program.c_str(), GetLastError());
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);  // only the child's end passes on
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = nullptr;
    PROCESS_INFORMATION process{};
    // commandLine is a by-value copy because CreateProcessW needs a writable command-line buffer.
    BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &process);
    DWORD error = GetLastError();
    // Dropping the parent's write end lets the reader see the pipe close when the child's copy
    // goes; kept open, ReadFile would wait for ever.
    CloseHandle(writeEnd);
    SecureZeroMemory(commandLine.data(), commandLine.size() * sizeof(WCHAR));  // it may hold the access argument
    if (!ok) {
        CloseHandle(readEnd);
        LogMessage(W("Could not start %s. Error: %lu"), program.c_str(), error);
        return false;
    }
    if (capture == Capture::None) {
        CloseHandle(readEnd);  // no one reads it
        *started = process;
        return true;
    }

    auto job = std::make_shared<OutputReader>();
    job->pipe = readEnd;
    job->limit = limit;
    job->once = capture == Capture::FirstPiece;
    // The thread gets its own heap copy of the shared pointer; if the thread cannot be made, the
    // copy is deleted here, since ReadOutput never took it.
    auto *handOver = new std::shared_ptr<OutputReader>(job);
    HANDLE reader = CreateThread(nullptr, 0, ReadOutput, handOver, 0, nullptr);
    if (!reader) {
        delete handOver;
        CloseHandle(readEnd);
    } else if (WaitForSingleObject(reader, LEGACY_TOOL_WAIT_MS) != WAIT_OBJECT_0) {
        LogMessage(W("%s gave no output within %u seconds; it is ended."), program.c_str(),
                   static_cast<unsigned>(LEGACY_TOOL_WAIT_MS / 1000));
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(reader, LEGACY_TOOL_WAIT_MS);
    }
    // All also waits for the program to exit; FirstPiece leaves it running and only closes the
    // handles.
    if (capture == Capture::All && WaitForSingleObject(process.hProcess, LEGACY_TOOL_WAIT_MS) != WAIT_OBJECT_0) {
        LogMessage(W("%s did not end within %u seconds; it is ended."), program.c_str(),
                   static_cast<unsigned>(LEGACY_TOOL_WAIT_MS / 1000));
        TerminateProcess(process.hProcess, 1);
    }
    if (reader) CloseHandle(reader);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Locked because the reader may still be appending if its second wait also ran out.
    std::lock_guard<std::mutex> guard(job->lock);
    *output = job->kept;
    return true;
}

}  // namespace

LPCWSTR GetLegacyClientPath() {
    try {
        // One WCHAR more than the read may fill, so value stays terminated even when the registry
        // writes all 1024 bytes.
        WCHAR value[kPathBytes / sizeof(WCHAR) + 1] = {};
        DWORD type = 0, size = kPathBytes;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            if (RegQueryValueExW(key, W("Path"), nullptr, &type, reinterpret_cast<BYTE *>(value), &size) ==
                    ERROR_SUCCESS &&
                type == REG_SZ) {
                value[ARRAYSIZE(ClientPath) - 1] = 0;
                StringCchCopyW(ClientPath, ARRAYSIZE(ClientPath), value);
            }
            RegCloseKey(key);
        }
    } catch (...) {
        return W("");
    }
    // When the key or value is missing or not REG_SZ, this is whatever this thread read last, or
    // empty on its first call.
    return ClientPath;
}

LPCWSTR ReadLegacyPasswordSecret(LPCWSTR szSection) {
    // Cleared first so every refused or failed path returns empty text.
    PasswordSecret[0] = 0;
    if (!szSection || !IsValidIniSectionName(szSection)) {
        LogMessage(W("ReadLegacyPasswordSecret: refused a section name that is no ini section."));
        return PasswordSecret;
    }
    WCHAR windows[MAX_PATH] = {};
    UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    WCHAR ini[MAX_PATH] = {};
    // GetWindowsDirectoryW returns the needed size when the buffer is too small, so a length of
    // MAX_PATH or more means the directory did not fit.
    if (length == 0 || length >= MAX_PATH ||
        FAILED(StringCchPrintfW(ini, MAX_PATH, W("%s\\TARNWICKSP.ini"), windows)))
        return PasswordSecret;
    GetPrivateProfileStringW(szSection, W("encryped_password_secret"), W(""), PasswordSecret, kIniChars, ini);
    return PasswordSecret;
}

WString RunLegacyUserConfigTool(LPCWSTR szUserName) {
    WString program = LegacyProgram(W("TARNWICKUserCFG.exe"));
    if (program.empty()) return {};
    std::string access = AccessArgument();
    WString commandLine = CommandLineForProgram(program);
    WString accessWide = AnsiToWide(access);
    AppendCommandLineArgument(commandLine, accessWide);
    AppendCommandLineArgument(commandLine, szUserName ? szUserName : W(""));
    SecureZeroMemory(access.data(), access.size());
    SecureZeroMemory(accessWide.data(), accessWide.size() * sizeof(WCHAR));
    std::string output;
    // Only the tool's first write is kept, at most 100 bytes, and the tool is left running; the
    // result is empty when it could not be started.
    if (!RunLegacyProgram(program, commandLine, Capture::FirstPiece, kConfigOutputBytes, &output, nullptr)) return {};
    return AnsiToWide(output);
}

// The handles are all zero when the tool was not started; otherwise the caller owns hProcess and
// hThread and must close them.
PROCESS_INFORMATION RunLegacyUtilTool() {
    PROCESS_INFORMATION process{};
    WString program = LegacyProgram(W("TARNWICKUtil.exe"));
    if (!program.empty())
        RunLegacyProgram(program, CommandLineForProgram(program), Capture::None, 0, nullptr, &process);
    return process;
}

WString RunLegacyGetSecKey(LPCWSTR szFirst, LPCWSTR szSecond) {
    WString program = LegacyProgram(W("TARNWICK.exe"));
    if (program.empty()) return {};
    WString commandLine = CommandLineForProgram(program);
    AppendCommandLineArgument(commandLine, W("GET_SEC_KEY"));
    AppendCommandLineArgument(commandLine, szFirst ? szFirst : W(""));
    AppendCommandLineArgument(commandLine, szSecond ? szSecond : W(""));
    std::string output;
    // Waits for the program to end and keeps up to 2000 bytes of its combined output, decoded with
    // the thread's code page.
    if (!RunLegacyProgram(program, commandLine, Capture::All, kSecKeyOutputBytes, &output, nullptr)) return {};
    return AnsiToWide(output);
}
