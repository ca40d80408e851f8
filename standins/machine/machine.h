// The installer's part of a simulated machine: create it and write what an installer leaves.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "standin_text.h"
#include "wide_string.h"

namespace twmachine {

struct MachineOptions {
    std::string computer_name = "TARNWICK-PC";  // letters, digits and '-', at most 63
    unsigned build = 0;                          // 0: 19045 for a workstation, 20348 for a server
    bool server = false;                         // Windows Server (ProductType ServerNT) instead of Windows 10 Pro
};

// Makes a machine in dir (created if missing; mode 0700 either way) and points this process at it (PAL_ROOT=dir, absolute, and
// PalResetProcessState): drive_c with Windows\System32, Windows\SysWOW64, Windows\Temp, Program Files,
// Program Files (x86), ProgramData, the machine's empty certificate stores Root, CA, My and TrustedPeople, and the
// machine's identity in the registry (computer name, host name, Windows version, product type). Returns false with a
// message when it cannot.
bool CreateMachine(const std::string &dir, std::string *error);
bool CreateMachine(const std::string &dir, const MachineOptions &options, std::string *error);

// Where the product's installer puts things on a machine.
inline constexpr char kInstallDirectory[] = "C:\\Program Files\\Kelvaro\\Sentrel";     // BaseDirectory
inline constexpr char kLogDirectory[] = "C:\\ProgramData\\Kelvaro\\Sentrel\\Logs";  // LogDirectory
inline constexpr char kProductVersion[] = "1.0.0";                                   // Version
inline constexpr char kSettingsKey[] = "SOFTWARE\\Kelvaro\\Sentrel";                    // under HKLM
inline constexpr char kOperationServiceName[] = "KelvaroIdentityOperation";
inline constexpr char kOperationServiceProgram[] = "C:\\Program Files\\Kelvaro\\Sentrel\\kelvaro-identity-operation.exe";

// The installer's properties and what it writes from them into HKLM\SOFTWARE\Kelvaro\Sentrel (REG_SZ, 64-bit
// view). The four properties are written when given (not empty) and left as they are otherwise, so running the
// installer again for the libraries keeps them; the rest is written on every run:
//   BaseURL = server, Key = app_id, Secret = app_secret, TenantId = tenant,
//   BaseDirectory = kInstallDirectory, LogDirectory = kLogDirectory, DebugMode = debug_mode,
//   Version = kProductVersion, and CheckInterval = check_interval only when given.
// It makes the installation folder and the log folder (with its parents), and gives the log folder the access
// list the identity service gives it (SYSTEM and Administrators full control, Users read).
struct InstallerSettings {
    std::string server;          // the identity server's address: "host[:port]" or an https URL
    std::string app_id;          // the application id
    std::string app_secret;      // the application secret
    std::string tenant;          // the tenant id
    std::string debug_mode = "1";  // "1": the trace log is written; "0": it is not
    std::string check_interval;    // the tiles' polling interval in milliseconds (decimal); empty: their default
};

// What `winmachine register` installs into the machine this process points at (PAL_ROOT), as the product's
// installer does. Each library is linked (a symbolic link, so rebuilds take effect) from lib_dir into the
// machine under its Windows name, and the registry points at that Windows path:
//   qr_tile      lib_dir/Tarnwick.CP.QR.so -> C:\Program Files\Kelvaro\Sentrel\Tarnwick.CP.QR.dll, the class
//                {5E17A0C4-9D2B-4F63-8A51-0000000003F0} (InprocServer32, ThreadingModel Apartment) and its
//                entry under ...\Authentication\Credential Providers
//   push_tile    lib_dir/Tarnwick.CP.Push.so -> C:\Program Files\Kelvaro\Sentrel\Tarnwick.CP.Push.dll, the class
//                {5E17A0C4-9D2B-4F63-8A51-0000000003F1} (InprocServer32, ThreadingModel Apartment) and its
//                entry under ...\Authentication\Credential Providers (the key the push tile keeps its request
//                states in)
//   qr_renderer  lib_dir/QrRenderer.so -> C:\Program Files\Kelvaro\Sentrel\QrRenderer.dll, the class
//                {5E17A0C4-9D2B-4F63-8A51-0000000003F7} (ThreadingModel Both)
//   tarnwickap   lib_dir/TARNWICKAP.so (any case) -> C:\Windows\System32\TARNWICKAP.dll, and "TARNWICKAP"
//                added once to HKLM\SYSTEM\CurrentControlSet\Control\Lsa "Authentication Packages"
//   web_browser  lib_dir/WebBrowser.so -> C:\Windows\System32\ieframe.dll, the web-browser control's class
//                {8856F961-340A-11D0-A96B-00C04FD705A2} (ThreadingModel Apartment); Windows' own component,
//                not the product's, so off unless asked for
//   filter       lib_dir/Tarnwick.CF.MFA.so -> C:\Program Files\Kelvaro\Sentrel\Tarnwick.CF.MFA.dll, the class
//                {5E17A0C4-9D2B-4F63-8A51-0000000003E9} (ThreadingModel Apartment) and its entry under
//                ...\Authentication\Credential Provider Filters; its settings (Enabled, ConsoleBypass, RunAs,
//                RdpOnly) are the administrator's and are not written. Off by default here.
//   ssp_tile     lib_dir/Tarnwick.CP.SSP.so -> C:\Program Files\Kelvaro\Sentrel\Tarnwick.CP.SSP.dll with the
//                browser window library it loads (Kelvaro.Browser.so -> Kelvaro.Browser.dll beside it), the class
//                {5E17A0C4-9D2B-4F63-8A51-0000000003ED} (ThreadingModel Apartment) and its entry under
//                ...\Authentication\Credential Providers, without a default value: that value is the tile's text,
//                which stays the tile's own until an administrator sets one. Off by default here.
//   mfa_tile     lib_dir/Tarnwick.CP.MFA.so -> C:\Program Files\Kelvaro\Sentrel\Tarnwick.CP.MFA.dll with the browser
//                window library it loads (Kelvaro.Browser.so -> Kelvaro.Browser.dll beside it), the class
//                {5E17A0C4-9D2B-4F63-8A51-0000000003EA} (ThreadingModel Apartment) and its entry under
//                ...\Authentication\Credential Providers with the installer's switches DisableMFA and OfflineOnly
//                ("false"; values already there are kept). Off by default here.
//   windows_password  lib_dir/PasswordProvider.so -> C:\Windows\System32\credprovs.dll, Windows' password
//                provider classes {6F45DC1E-5384-457A-BC13-2CD81B0D28ED} and {60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}
//                (ThreadingModel Apartment), the first listed under ...\Authentication\Credential Providers as
//                Windows lists it; Windows' own component, so off unless asked for
//   settings     the installer's settings and folders (InstallerSettings); off by default here, so that a test
//                fixture's own settings stay as it wrote them
//   tpmvscmgr    Windows' TPM virtual smart card tool: bin_dir/tpmvscmgr -> C:\Windows\System32\tpmvscmgr.exe
//                (InstallProgram); off by default here
//   operation_service  bin_dir/kelvaro-identity-operation ->
//                C:\Program Files\Kelvaro\Sentrel\kelvaro-identity-operation.exe and the service KelvaroIdentityOperation (own process, started on
//                demand, LocalSystem, ImagePath the quoted program path); a service of that name that exists
//                keeps its configuration. Off by default here, like settings.
//   tpm_tool     bin_dir/kelvaro-tpm-service -> C:\Program Files\Kelvaro\Sentrel\kelvaro-tpm-service.exe, the
//                program the installer runs to create the TPM virtual smart card. Off by default here.
// Running it again changes nothing but the links' targets and the settings given. Every selected library must
// exist and every setting must be well-formed; otherwise nothing is installed and the error says why.
struct RegisterOptions {
    std::string lib_dir;  // the build's lib directory (needed only for the libraries)
    bool qr_tile = true;
    bool push_tile = false;  // `winmachine register` installs it with the rest; the QR tests' fixtures leave it out
    bool qr_renderer = true;
    bool tarnwickap = true;
    bool web_browser = false;
    bool filter = false;
    bool ssp_tile = false;
    bool mfa_tile = false;
    bool windows_password = false;
    bool settings = false;
    bool tpmvscmgr = false;
    bool operation_service = false;
    bool tpm_tool = false;
    bool identity_service = false;  // RegisterIdentityService's part, for the command's one table of parts
    std::string bin_dir;  // the build's bin directory (tpmvscmgr, the two programs); empty: lib_dir/../bin
    InstallerSettings installer;
};
bool RegisterQrTile(const RegisterOptions &options, std::string *error);

// For the winmachine commands: text between UTF-8 and UTF-16, a line on standard output, and a failure's one
// line "winmachine: <message>" on standard error (returns the exit status 1).
using standin_text::Utf16;
using standin_text::Utf8;
void PrintLine(const std::string &line);
int CommandError(const std::string &message);

// For the winmachine commands: their arguments. "--name value" options and "--name" switches come from the
// command's tables (a null `seen` is not marked); `other` is asked first about each option and takes it by
// returning true. Arguments that do not start with option_prefix, and all after "--", are words. Returns the
// first error ("--x needs a value", "unknown option --y"), empty when every argument was read.
struct CommandOption {
    const char *name;
    std::string *value;
    bool *seen;
};
struct CommandSwitch {
    const char *name;
    bool *on;
};
std::string ParseCommandLine(int argc, char **argv, const char *option_prefix, std::vector<CommandOption> options,
                             std::vector<CommandSwitch> switches, std::vector<std::string> *words,
                             const std::function<bool(const std::string &)> &other = nullptr);

// For the winmachine commands: points this process at the machine of --root (when root is not null) or $PAL_ROOT,
// and checks that it is one. False with a message when there is none.
bool OpenMachine(const std::string *root, std::string *error);

// Installs a program at a Windows path of the machine this process points at (PAL_ROOT), so that pal's
// CreateProcessW, CreateProcessAsUserW and ShellExecuteExW start it there: the host program (a built stand-in
// such as tpmvscmgr, rundll32, kelvaro-notify or tarnwick-client) is linked (a symbolic link, so rebuilds take
// effect) at windows_path, e.g. "C:\Windows\System32\tpmvscmgr.exe"; its folders are made as needed and an
// existing file of that name (in any case) is replaced. The program learns its Windows path and command line
// from pal when it starts. windows_path must be an absolute path on C:, host_program an executable file.
bool InstallProgram(const std::string &windows_path, const std::string &host_program, std::string *error);

// Adds the certificates of a file (DER, or PEM holding one or more certificates) to a system certificate store of the
// machine this process points at, as `winmachine cert import` does. store is "LocalMachine\<name>" or
// "CurrentUser\<name>" ('/' also separates; the location without case), for example LocalMachine\Root, CA, My,
// TrustedPeople or CurrentUser\My, Root; the current user is the account the calling thread acts as (PAL_ACCOUNT of
// the process). A certificate the store holds already is kept as it is. Returns the number of certificates in the
// file, or -1 with a message (nothing is added when the file holds no certificate or one that does not read).
int ImportCertificates(const std::string &store, const std::string &file, std::string *error);

}  // namespace twmachine
