// tpmvscmgr: destroys a TPM virtual smart card through the machine's TPM virtual smart card manager, as Windows'
// tool does (it must run elevated):
//   tpmvscmgr destroy /instance <device instance id>
// Option names are taken with '/' or '-' and without case. Exit code 0 on success; otherwise the failure's HRESULT
// (E_INVALIDARG for a bad command line) with one line on standard error.
#include <stdio.h>

#include <string>

#include <windows.h>
#include <tpmvscmgr.h>

#include "standin_text.h"
#include "wide_string.h"

namespace {

const char kUsage[] =
    "Usage: tpmvscmgr destroy /instance <instance id>\n"
    "  destroy    Destroys a TPM virtual smart card.\n"
    "  /instance  The device instance id of the card, e.g. ROOT\\SMARTCARDREADER\\0000.\n";

using standin_text::Utf8;

// The system's text of an error, without its line end.
std::string ErrorText(HRESULT hr) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call allocate text, which is why its address is
    // passed and it is released with LocalFree.
    WCHAR *text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string s = n && text ? Utf8(text) : std::string("Unknown error");
    if (text) LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

int Fail(const std::string &what, HRESULT hr) {
    char code[16];
    // E_INVALIDARG, for instance, prints as 0x80070057.
    snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    std::string line = what + ": " + ErrorText(hr) + " (" + code + ")\n";
    fputs(line.c_str(), stderr);
    // The HRESULT becomes the exit code, so failure codes, whose high bit is set, are negative as
    // an int.
    return static_cast<int>(hr);
}

int Usage(const std::string &why) {
    std::string text = "tpmvscmgr: " + why + "\n" + kUsage;
    fputs(text.c_str(), stderr);
    // Every command-line mistake shares E_INVALIDARG as its exit code.
    return static_cast<int>(E_INVALIDARG);
}

bool IsOption(const WCHAR *arg, const WCHAR *name) {
    // Matches "/instance", "-INSTANCE" and similar. An empty argument fails at once because its
    // first unit is the terminator.
    return (arg[0] == u'/' || arg[0] == u'-') && lstrcmpiW(arg + 1, name) == 0;
}

int Destroy(int argc, WCHAR **argv) {
    const WCHAR *instance = nullptr;
    // Starts after the program and the "destroy" command. A second /instance, or one with no value
    // after it, falls through to the refusal.
    for (int i = 2; i < argc; ++i) {
        if (IsOption(argv[i], W("instance")) && i + 1 < argc && !instance) {
            instance = argv[++i];
        } else {
            return Usage("unexpected argument '" + Utf8(argv[i]) + "'");
        }
    }
    // An empty value such as "" is refused like a missing one.
    if (!instance || !*instance) return Usage("destroy needs /instance <instance id>");

    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return Fail("Cannot initialize COM", hr);
    ITpmVirtualSmartCardManager *manager = nullptr;
    // The manager runs as a local server, so the card is destroyed out of this process.
    hr = CoCreateInstance(CLSID_TpmVirtualSmartCardManager, nullptr, CLSCTX_LOCAL_SERVER,
                          IID_ITpmVirtualSmartCardManager, reinterpret_cast<void **>(&manager));
    if (SUCCEEDED(hr)) {
        fputs("Destroying TPM Smart Card...\n", stdout);
        BOOL reboot = FALSE;
        hr = manager->DestroyVirtualSmartCard(instance, nullptr, &reboot);
        // The manager is released before COM is uninitialized below.
        manager->Release();
    }
    // Reached whether or not the manager could be created, balancing the successful CoInitializeEx
    // above.
    CoUninitialize();
    if (FAILED(hr)) return Fail("Failed to destroy the TPM virtual smart card " + Utf8(instance), hr);
    fputs("TPM Smart Card destroyed successfully.\n", stdout);
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    WCHAR **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // A command line that cannot be split reports the Win32 error as an HRESULT.
    if (!argv) return Fail("Cannot read the command line", HRESULT_FROM_WIN32(GetLastError()));
    // Help is recognized only as the first argument and with exact case, unlike the command name
    // below.
    const bool help = argc >= 2 && (lstrcmpW(argv[1], W("/?")) == 0 || lstrcmpW(argv[1], W("-?")) == 0 ||
                                    lstrcmpW(argv[1], W("--help")) == 0 || lstrcmpW(argv[1], W("-h")) == 0);
    if (help) fputs(kUsage, stdout);
    int rc = help ? 0
             : argc < 2 ? Usage("no command")
             : lstrcmpiW(argv[1], W("destroy")) == 0 ? Destroy(argc, argv)
                                                     : Usage("unknown command '" + Utf8(argv[1]) + "'");
    LocalFree(argv);
    // Flushed so the progress and success lines reach standard output before the process ends.
    fflush(stdout);
    return rc;
}
