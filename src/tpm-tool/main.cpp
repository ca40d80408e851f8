// kelvaro-tpm-service: the installer runs it as administrator to create the machine's TPM virtual smart card
// ("install") or to destroy it ("uninstall"). The work is the QR library's; this program picks the export, traces
// the outcome (every line also on the console while DebugMode is "1") and sets the exit code.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "QrExports.h"
#include "trace_log.h"

namespace {

constexpr char kUsage[] =
    "usage: kelvaro-tpm-service install|uninstall\n"
    "  install    creates the machine's TPM virtual smart card (run as administrator)\n"
    "  uninstall  destroys it\n"
    "  Every step is traced to the console and the daily log file while DebugMode is \"1\".\n";

// The trace lines go to the console only while DebugMode is "1": a wrong command line always gets the usage.
int Refuse() {
    fputs(kUsage, stderr);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "/?") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    SetLogName("KELVARO_TPM");
    SetConsoleEcho(1);
    LogMessage(W("Doing TPM Action."));
    if (argc < 2) {
        LogMessage(W("Invalid Argument."));
        return Refuse();
    }
    if (strcmp(argv[1], "install") == 0) {
        if (IsTPMInstalled() == 1) {
            LogMessage(W("TPM Installed Successfully"));
            return 0;
        }
        LogMessage(W("TPM Install Failed"));
        return 1;
    }
    if (strcmp(argv[1], "uninstall") == 0) {
        if (TPMUnInstalled() == 1) {
            LogMessage(W("TPM Uninstalled Successfully"));
            return 0;
        }
        LogMessage(W("TPM Uninstalled Failed"));
        return 1;
    }
    LogMessage(W("Invalid TPM Action"));
    return Refuse();
}
