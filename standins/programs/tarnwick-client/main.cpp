// tarnwick-client: the external browser client stand-in (tarnwick_client.h). It shows no window: in its
// default mode it loads the page as a browser would and answers "success" when the page reaches its success
// address. Every run is recorded under $PAL_ROOT.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <windows.h>

#include "cli/cli.h"
#include "page_fetch.h"
#include "program_runs.h"
#include "standin_text.h"
#include "tarnwick_client.h"
#include "wide_string.h"

namespace {

// The MFA tile's Browser key, which holds the hand-shake values this program reads, writes and
// deletes.
const WCHAR kBrowserKey[] = W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\")
                              W("{5E17A0C4-9D2B-4F63-8A51-0000000003EA}\\Browser");

using standin_text::Utf16;
using standin_text::Utf8;

const char kUsage[] =
    "usage: tarnwick-client --url=URL [--window-title=TITLE] [--incognito] [--disable-application-cache]\n"
    "                       [--disable-session-crashed-bubble] [--single-process] [--always-on-top]\n"
    "  Stands in for the external browser client: loads URL as a browser would and, when the page reaches its\n"
    "  success address, answers \"success\" through the hand-shake value lastRequestReponse_<pid> of the MFA\n"
    "  tile's Browser key (the values Mode, Answer and ExitCode under HKLM\\SOFTWARE\\Tarnwick Standins\\\n"
    "  TarnwickClient change what it does). It shows no window; every run is recorded under the machine ($PAL_ROOT).\n";

// The switches the browser window library passes, which a browser takes and this stand-in ignores.
const char *const kSwitches[] = {"--incognito", "--disable-application-cache", "--disable-session-crashed-bubble",
                                 "--single-process", "--always-on-top"};

// Reads a REG_SZ under the settings key. The fallback is returned when the value is absent, is not
// a string, or does not fit in 1024 WCHARs.
std::string Setting(const WCHAR *name, const std::string &fallback) {
    WCHAR value[1024];
    DWORD cb = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, TARNWICK_CLIENT_SETTINGS_KEY, name, RRF_RT_REG_SZ, nullptr, value, &cb) !=
        ERROR_SUCCESS)
        return fallback;
    return Utf8(value);
}

// Same as Setting for a REG_DWORD value.
DWORD DwordSetting(const WCHAR *name, DWORD fallback) {
    DWORD value = 0, cb = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, TARNWICK_CLIENT_SETTINGS_KEY, name, RRF_RT_REG_DWORD, nullptr, &value, &cb) !=
        ERROR_SUCCESS)
        return fallback;
    return value;
}

// The hand-shake value as it stands, "(none)" when absent.
std::string ReadAnswer(const WString &name) {
    WCHAR value[1024];
    DWORD cb = sizeof value;
    // Any failure to read, including a value too long for the buffer, is reported as "(none)".
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kBrowserKey, name.c_str(), RRF_RT_REG_SZ, nullptr, value, &cb) != ERROR_SUCCESS)
        return "(none)";
    return Utf8(value);
}

bool WriteAnswer(const WString &name, const std::string &text) {
    WString wide = Utf16(text);
    // The byte count includes the terminating NUL. RegSetKeyValueW creates the Browser key when it
    // does not exist.
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kBrowserKey, name.c_str(), REG_SZ, wide.c_str(),
                           static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

// Loads the page until it reaches an address that holds "localhost_success"; false when it ends elsewhere.
bool Browse(const std::string &url) {
    bool reached = false;
    // The first callback stops the loading once a success address has been seen. The second
    // inspects each outcome, so only a completed load whose final URL contains the marker counts.
    web_browser::LoadWithRefreshes(
        url, {}, web_browser::FetchLimits(), [&] { return reached; },
        [&](const web_browser::Outcome &o) {
            if (o.kind == web_browser::Outcome::Complete && o.url.find("localhost_success") != std::string::npos)
                reached = true;
        });
    return reached;
}

}  // namespace

int main() {
    tarnwick_client::Run run;
    run.pid = static_cast<int>(GetCurrentProcessId());
    run.command_line = Utf8(GetCommandLineW());
    run.argv = program_runs::Arguments();
    if (cli::WantsHelp(run.argv)) {
        fputs(kUsage, stdout);
        return 0;
    }
    std::string unknown;
    // Argument 0 is the program itself. A repeated --url= or --window-title= keeps the last one,
    // and only the first unknown argument is kept for the refusal.
    for (size_t i = 1; i < run.argv.size(); ++i) {
        const std::string &a = run.argv[i];
        bool known = false;
        // The ignored browser switches must match exactly. "--incognito=1" is not one of them and
        // counts as unknown.
        for (const char *s : kSwitches) known = known || a == s;
        if (a.rfind("--url=", 0) == 0) run.url = a.substr(6);
        else if (a.rfind("--window-title=", 0) == 0) run.title = a.substr(15);
        else if (!known && unknown.empty()) unknown = a;
    }
    // A refused run is still recorded, with mode, seen and answer empty, so tests can see how the
    // program was started.
    if (!unknown.empty() || run.url.empty()) {
        if (const char *root = getenv("PAL_ROOT")) tarnwick_client::AppendRun(root, run);
        return cli::RefuseWithUsage("tarnwick-client", unknown.empty() ? "no --url" : "unknown argument " + unknown,
                                    "tarnwick-client --help shows the usage");
    }

    // The hand-shake value is keyed by this process's id. Process 1234, for example, uses
    // lastRequestReponse_1234.
    const WString name = W("lastRequestReponse_") + Utf16(std::to_string(run.pid));
    // Read before anything is written, so the record shows what was there at start.
    run.seen = ReadAnswer(name);
    run.mode = Setting(W("Mode"), "browse");
    // Stays "(none)" for "untouched" and for any mode this code does not know, which write
    // nothing.
    run.answer = "(none)";
    if (run.mode == "browse") {
        if (Browse(run.url)) {
            WriteAnswer(name, "success");
            run.answer = "success";
        } else {
            // A page that never reaches the success address is taken as the user closing the
            // window, so the value is removed.
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kBrowserKey, name.c_str());
            run.answer = "(deleted)";
        }
    } else if (run.mode == "answer") {
        // A missing Answer setting writes an empty string rather than leaving the value alone.
        run.answer = Setting(W("Answer"), "");
        WriteAnswer(name, run.answer);
    } else if (run.mode == "delete") {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kBrowserKey, name.c_str());
        run.answer = "(deleted)";
    } else if (run.mode == "hang") {
        // Recorded here because the loop below never returns to the recording at the end.
        if (const char *root = getenv("PAL_ROOT")) tarnwick_client::AppendRun(root, run);
        for (;;) pause();
    }
    if (const char *root = getenv("PAL_ROOT")) tarnwick_client::AppendRun(root, run);
    // The exit code comes only from the ExitCode setting and does not depend on what the mode did.
    return static_cast<int>(DwordSetting(W("ExitCode"), 0));
}
