// The TPM virtual smart card: creation through the elevated manager, the ini file's record of it, and its removal.
#include "TpmVirtualSmartCard.h"

#include <objbase.h>
#include <strsafe.h>
#include <tpmvscmgr.h>

#include "CardSecrets.h"
#include "CertificateDiagnostics.h"
#include "CommandLine.h"
#include "VirtualSmartCardStatus.h"
#include "account_lookup.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Section of the security ini file that holds both keys below; sdinitialized is compared as text
// with "false", so any other value, "False" or an empty value included, counts as a recorded card.
const WCHAR kSettings[] = W("Settings");
const WCHAR kInitializedKey[] = W("sdinitialized");
const WCHAR kInstanceKey[] = W("sdinstance");
const WCHAR kCardName[] = W("KELVARO-TPM");
const WCHAR kManagerClassId[] = W("{16A18E86-7F6E-4C20-AD89-4FFC0DB7A96A}");
// ReadIni's buffer size, so a value comes back cut to at most 259 characters.
const DWORD kIniChars = 260;
// Length of the admin key given to CreateVirtualSmartCard; the admin value and the PIN are laid
// into a buffer of exactly this size.
const DWORD kAdminKeyBytes = 24;
// Device instance ids ("ROOT\SMARTCARDREADER\0000") are short.
const size_t kMaxInstanceChars = 200;

// GetPrivateProfileStringW copies the fallback when the file, the section or the key is missing,
// so "not set" and "set to the fallback" read the same.
WString ReadIni(const WString &ini, LPCWSTR key, LPCWSTR fallback) {
    WCHAR text[kIniChars] = {};
    GetPrivateProfileStringW(kSettings, key, fallback, text, kIniChars, ini.c_str());
    return text;
}

// The moniker buffer holds 300 characters; a class id text that makes it longer fails here with
// the formatting HRESULT and nothing is bound.
HRESULT BindElevated(HWND hwnd, LPCWSTR classIdText, REFIID riid, void **ppv) {
    WCHAR moniker[300];
    HRESULT hr = StringCchPrintfW(moniker, ARRAYSIZE(moniker), W("Elevation:Administrator!new:%s"), classIdText);
    if (FAILED(hr)) return hr;
    BIND_OPTS3 options{};
    // cbStruct must be the size of BIND_OPTS3, or COM does not read the later members, among them
    // the class context and the owner window for the elevation prompt.
    options.cbStruct = sizeof options;
    options.dwClassContext = CLSCTX_LOCAL_SERVER;
    options.hwnd = hwnd;
    return CoGetObject(moniker, reinterpret_cast<BIND_OPTS *>(&options), riid, ppv);
}

// What tpmvscmgr gets as its instance argument: device instance id characters only.
bool IsDeviceInstanceId(const WString &id) {
    // Example: "ROOT\SMARTCARDREADER\0000" passes; a value with a space, a quote or a slash fails,
    // so no other text reaches the tool's command line.
    if (id.empty() || id.size() > kMaxInstanceChars) return false;
    for (WCHAR c : id) {
        bool ok = (c >= W('A') && c <= W('Z')) || (c >= W('a') && c <= W('z')) || (c >= W('0') && c <= W('9')) ||
                  c == W('\\') || c == W('_') || c == W('-') || c == W('&') || c == W('.') || c == W('#') ||
                  c == W('{') || c == W('}');
        if (!ok) return false;
    }
    return true;
}

// Names the log for the install and removal entry points and echoes every line to the console.
void StartTpmTrace() {
    SetLogName("KELVARO_TPM");
    SetConsoleEcho(1);
}

// A trace line unless the build is quiet.
#define CARD_TRACE(quiet, ...)                \
    do {                                      \
        if (!(quiet)) LogMessage(__VA_ARGS__); \
    } while (0)

// szProgram and szParameters may be NULL and are then read as empty; an empty program fails the
// absolute-path check.
BOOL RunProgram(LPCWSTR szProgram, LPCWSTR szParameters, BOOL bWait, bool quiet) {
    LPCWSTR program = szProgram ? szProgram : W("");
    LPCWSTR parameters = szParameters ? szParameters : W("");
    if (!IsAbsoluteWindowsPath(program)) {
        CARD_TRACE(quiet, W("TARNWICKRunExec: could not start '%s %s': %s"), program, parameters,
                   FormatErrorCodeText(ERROR_BAD_PATHNAME).c_str());
        SetLastError(ERROR_BAD_PATHNAME);
        return FALSE;
    }
    // CreateProcessW takes both the program and a command line whose first token is the program;
    // the parameters follow after one space.
    WString commandLine = CommandLineForProgram(program);
    if (*parameters) commandLine += WString(W(" ")) + parameters;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWMINIMIZED;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command-line argument, so it gets the string's writable
    // buffer rather than a literal.
    if (!CreateProcessW(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        DWORD error = GetLastError();
        CARD_TRACE(quiet, W("TARNWICKRunExec: could not start '%s %s': %s"), program, parameters,
                   FormatErrorCodeText(error).c_str());
        SetLastError(error);
        return FALSE;
    }
    // The thread handle is never used; the process handle stays open only as long as the wait
    // needs it.
    CloseHandle(process.hThread);
    if (bWait) {
        DWORD wait = WaitForSingleObject(process.hProcess, TARNWICK_RUN_EXEC_WAIT_MS);
        DWORD exitCode = 0;
        // On a timeout or a failed wait the program is left running, its handle is closed and the
        // call still reports success.
        if (wait != WAIT_OBJECT_0) {
            CARD_TRACE(quiet, W("TARNWICKRunExec: '%s %s' did not end within %u seconds; not waiting any longer."),
                       program, parameters, static_cast<unsigned>(TARNWICK_RUN_EXEC_WAIT_MS / 1000));
        } else if (!quiet && GetExitCodeProcess(process.hProcess, &exitCode)) {
            LogMessage(W("TARNWICKRunExec: '%s %s' exited with code 0x%08X"), program, parameters,
                       static_cast<unsigned>(exitCode));
        }
    }
    CloseHandle(process.hProcess);
    // Set explicitly because the wait and CloseHandle may leave an unrelated last error behind.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

// Traces under the QR tile's log name; InitSD without an argument uses it.
const VirtualSmartCardBuild QrCardBuild = {"TARNWICK_CP_QR", false};

HRESULT CoCreateInstanceAsAdmin(HWND hwnd, REFCLSID rclsid, REFIID riid, void **ppv) {
    WCHAR classId[50] = {};
    // StringFromGUID2 writes the braced form of 38 characters plus the terminator and returns 0
    // when the buffer is too small.
    if (!StringFromGUID2(rclsid, classId, ARRAYSIZE(classId))) return E_INVALIDARG;
    return BindElevated(hwnd, classId, riid, ppv);
}

HRESULT InitSD() { return InitSD(QrCardBuild); }

HRESULT InitSD(const VirtualSmartCardBuild &build) {
    const bool quiet = build.quiet;
    SetLogName(build.logName);
    // A failure here, such as an apartment already set up differently on this thread, is only
    // traced and the binding is still tried; CoUninitialize at the end is balanced only against a
    // successful call.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(init)) CARD_TRACE(quiet, W("InitSD: CoInitializeEx returned 0x%08X"), static_cast<unsigned>(init));
    CARD_TRACE(quiet, W("Start initializing security device."));

    ITpmVirtualSmartCardManager *manager = nullptr;
    HRESULT hr = BindElevated(nullptr, kManagerClassId, IID_ITpmVirtualSmartCardManager,
                              reinterpret_cast<void **>(&manager));
    if (FAILED(hr)) {
        CARD_TRACE(quiet, W("CoCreateInstanceAsAdmin failed with error %s"),
                   FormatErrorCodeText(static_cast<DWORD>(hr)).c_str());
    } else {
        CARD_TRACE(quiet, W("CoCreateInstanceAsAdmin done."));
        CardSecret pin(CardSecretKind::Pin);
        CardSecret puk(CardSecretKind::Puk);
        CardSecret adminValue(CardSecretKind::AdminValue);
        // Triple DES wants 24 bytes: the admin value and a 0 in front, the PIN's digits at the end, zeros between.
        BYTE adminKey[kAdminKeyBytes] = {};
        // Example with a 2-byte admin value and a 6-byte PIN: bytes 0–1 hold the admin value,
        // bytes 18–23 the PIN, and bytes 2–17 stay zero from the initializer.
        CopyMemory(adminKey, adminValue.Text(), adminValue.Length());
        CopyMemory(adminKey + kAdminKeyBytes - pin.Length(), pin.Text(), pin.Length());
        LPWSTR instance = nullptr;
        BOOL needReboot = FALSE;
        hr = manager->CreateVirtualSmartCard(kCardName, TPMVSC_DEFAULT_ADMIN_ALGORITHM_ID, adminKey, sizeof adminKey,
                                             nullptr, 0, reinterpret_cast<const BYTE *>(puk.Text()), puk.Length(),
                                             reinterpret_cast<const BYTE *>(pin.Text()), pin.Length(), TRUE, nullptr,
                                             &instance, &needReboot);
        // Cleared right after use; pin, puk and adminValue still hold their texts until they go
        // out of scope.
        SecureZeroMemory(adminKey, sizeof adminKey);
        if (FAILED(hr)) {
            CARD_TRACE(quiet, W("CreateVirtualSmartCard failed with error %s"),
                       FormatErrorCodeText(static_cast<DWORD>(hr)).c_str());
        } else {
            WString ini = GetSecurityIniPath();
            // With no instance id returned, an empty sdinstance is written, which
            // RemoveVirtualSmartCard later reads as "no card recorded".
            LPCWSTR id = instance ? instance : W("");
            if (!WritePrivateProfileStringW(kSettings, kInstanceKey, id, ini.c_str()))
                CARD_TRACE(quiet, W("InitSD: could not write sdinstance to %s: %s"), ini.c_str(),
                           FormatErrorCodeText(GetLastError()).c_str());
            CARD_TRACE(quiet, W("CreateVirtualSmartCard done with instance '%s'"), id);
        }
        // CoTaskMemFree accepts NULL, so this covers the failed creation as well.
        CoTaskMemFree(instance);
        manager->Release();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return hr;
}

HRESULT EnsureVirtualSmartCard(const VirtualSmartCardBuild &build) {
    WString ini = GetSecurityIniPath();
    // Reads "false" when the key or the file is missing, so the first call on a machine creates
    // the card.
    if (ReadIni(ini, kInitializedKey, W("false")) != W("false")) return S_FALSE;
    HRESULT hr = InitSD(build);
    // Marked only once made, so that a failed creation is tried again by the next call.
    if (SUCCEEDED(hr)) WritePrivateProfileStringW(kSettings, kInitializedKey, W("true"), ini.c_str());
    return hr;
}

BOOL TARNWICKRunExec(LPCWSTR szProgram, LPCWSTR szParameters, LPVOID, BOOL bWait) {
    return RunProgram(szProgram, szParameters, bWait, false);
}

int InstallVirtualSmartCard() {
    StartTpmTrace();
    WString ini = GetSecurityIniPath();
    LogMessage(W("Triggered TPM Action."));
    // Creates the ini file empty with CREATE_NEW when it is missing, so a file that is already
    // there is never truncated; a failed creation is only logged.
    if (GetFileAttributesW(ini.c_str()) == INVALID_FILE_ATTRIBUTES) {
        LogMessage(W("The file %s does not exist. Creating new one."), ini.c_str());
        LogMessage(W("Creating the text file path."));
        HANDLE file = CreateFileW(ini.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            LogMessage(W("The text file path is created."));
        } else {
            LogMessage(W("Could not create %s: %s"), ini.c_str(), FormatErrorCodeText(GetLastError()).c_str());
        }
    }
    LogMessage(W("Path is Exists %s"), ini.c_str());

    if (ReadIni(ini, kInitializedKey, W("false")) == W("false")) {
        // InitSD switches the log to QR build's name, hence the log name is set back right after.
        HRESULT hr = InitSD();
        SetLogName("KELVARO_TPM");
        LogMessage(W("InitSD returned 0x%08X (details in TARNWICK_CP_QR_*.log)."), static_cast<unsigned>(hr));
        LogMessage(W("Creating new TPM instance."));
        if (FAILED(hr)) return 0;
        LogMessage(W("TPM instance is created. Updating settings file."));
        if (WritePrivateProfileStringW(kSettings, kInitializedKey, W("true"), ini.c_str())) {
            LogMessage(W("Setting files updated. Returning TRUE."));
            return 1;
        }
        LogMessage(W("Unable to update Settings file."));
        return 0;
    }

    VirtualSmartCardStatus status;
    ProbeVirtualSmartCard(status);
    LogVirtualSmartCardStatusRecord(status, W("IsTPMInstalled"));
    // Recreation is tried only when the probe sees the ini marked initialized while the instance
    // is empty or the device is not present; sdinitialized is not rewritten here.
    if (status.initialized && (status.instance.empty() || status.deviceState == VscDeviceNotPresent)) {
        LogMessage(W("TPM is marked initialized but its virtual smart card is gone; recreating it."));
        HRESULT hr = InitSD();
        SetLogName("KELVARO_TPM");
        if (FAILED(hr)) {
            LogMessage(W("Recreating the virtual smart card failed: InitSD returned 0x%08X %s (details in "
                         "TARNWICK_CP_QR_*.log). Not failing the installation; the next run of this step retries."),
                       static_cast<unsigned>(hr), FormatErrorCodeText(static_cast<DWORD>(hr)).c_str());
        } else {
            LogMessage(W("Virtual smart card recreated."));
            LogVirtualSmartCardStatus(W("IsTPMInstalled (after recreate)"));
        }
    } else {
        LogMessage(W("TPM is already initialized."));
    }
    return 1;
}

int RemoveVirtualSmartCard(bool quiet) {
    if (!quiet) StartTpmTrace();
    CARD_TRACE(quiet, W("Uninstalling the TPM."));
    WString ini = GetSecurityIniPath();
    // Only sdinstance decides whether a card is recorded; sdinitialized is not consulted.
    WString instance = ReadIni(ini, kInstanceKey, W(""));
    if (instance.empty()) {
        CARD_TRACE(quiet, W("TPM is not initialized."));
        return 1;
    }
    WString parameters = W("destroy /instance");
    AppendCommandLineArgument(parameters, instance);
    CARD_TRACE(quiet, W("Destroying virtual smart card instance '%s'."), instance.c_str());
    // An instance that fails the check is not passed to any program, yet the ini file is still
    // marked uninitialised below.
    if (!IsDeviceInstanceId(instance)) {
        CARD_TRACE(quiet, W("The recorded instance is not a device instance id; tpmvscmgr is not started."));
    } else {
        WCHAR system[MAX_PATH] = {};
        // GetSystemDirectoryW returns the copied length, or the size it would need when the buffer
        // is too small, so both 0 and MAX_PATH or more leave the tool path empty.
        UINT length = GetSystemDirectoryW(system, MAX_PATH);
        WString tool = length && length < MAX_PATH ? WString(system) + W("\\tpmvscmgr.exe") : WString();
        // The result is not checked; the removal is reported and marked whether or not tpmvscmgr
        // started or finished.
        RunProgram(tool.c_str(), parameters.c_str(), TRUE, quiet);
    }
    CARD_TRACE(quiet, W("TPM is uninstalled."));
    // Only sdinitialized is reset; sdinstance keeps the destroyed card's id.
    WritePrivateProfileStringW(kSettings, kInitializedKey, W("false"), ini.c_str());
    return 1;
}
