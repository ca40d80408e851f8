// The C run-time's start for programs written with wmain (MinGW's -municode, MSVC's wmainCRTStartup): the
// program's arguments are the Windows ones, as CommandLineToArgvW makes them of GetCommandLineW, so a program
// started by pal gets exactly the command line its parent gave; one started from a host shell gets its host
// arguments in UTF-16.
#include <windows.h>
#include <shellapi.h>

#include <vector>

extern int wmain(int argc, WCHAR **argv);

int main(int, char **) {
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 1;
    std::vector<WCHAR *> args(argv, argv + argc);
    args.push_back(nullptr);
    int rc = wmain(argc, args.data());
    LocalFree(argv);
    return rc;
}
