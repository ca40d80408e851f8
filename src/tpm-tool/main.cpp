// kelvaro-tpm-service: the installer runs it as administrator to create the machine's TPM virtual smart card
// ("install") or to destroy it ("uninstall"). The work is the QR library's; this program picks the export, traces
// the outcome (every line also on the console) and sets the exit code.
#include <windows.h>

#include <cstring>

#include "QrExports.h"
#include "trace_log.h"

int main(int argc, char **argv) {
    SetLogName("KELVARO_TPM");
    SetConsoleEcho(1);
    LogMessage(W("Doing TPM Action."));
    if (argc < 2) {
        LogMessage(W("Invalid Argument."));
        return 1;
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
    return 1;
}
