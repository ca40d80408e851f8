// The installer's part of a simulated machine: create it and write what an installer leaves.
#pragma once

#include <string>

namespace twmachine {

struct MachineOptions {
    std::string computer_name = "TARNWICK-PC";  // letters, digits and '-', at most 63
    unsigned build = 0;                          // 0: 19045 for a workstation, 20348 for a server
    bool server = false;                         // Windows Server (ProductType ServerNT) instead of Windows 10 Pro
};

// Makes a machine in dir (created if missing) and points this process at it (PAL_ROOT=dir, absolute, and
// PalResetProcessState): drive_c with Windows\System32, Windows\SysWOW64, Windows\Temp, Program Files,
// Program Files (x86), ProgramData, and the machine's identity in the registry (computer name, host name,
// Windows version, product type). Returns false with a message when it cannot.
bool CreateMachine(const std::string &dir, std::string *error);
bool CreateMachine(const std::string &dir, const MachineOptions &options, std::string *error);

// What `winmachine register` installs into the machine this process points at (PAL_ROOT), as the product's
// installer does. Each library is linked (a symbolic link, so rebuilds take effect) from lib_dir into the
// machine under its Windows name, and the registry points at that Windows path:
//   qr_tile      lib_dir/Tarnwick.CP.QR.so -> C:\Program Files\Kelvaro\Sentrel\Tarnwick.CP.QR.dll, the class
//                {5E17A0C4-9D2B-4F63-8A51-0000000003F0} (InprocServer32, ThreadingModel Apartment) and its
//                entry under ...\Authentication\Credential Providers
//   qr_renderer  lib_dir/QrRenderer.so -> C:\Program Files\Kelvaro\Sentrel\QrRenderer.dll, the class
//                {5E17A0C4-9D2B-4F63-8A51-0000000003F7} (ThreadingModel Both)
//   tarnwickap   lib_dir/TARNWICKAP.so (any case) -> C:\Windows\System32\TARNWICKAP.dll, and "TARNWICKAP"
//                added once to HKLM\SYSTEM\CurrentControlSet\Control\Lsa "Authentication Packages"
// Running it again changes nothing but the links' targets. Every selected library must exist; when one is
// missing nothing is installed and the error names it.
struct RegisterOptions {
    std::string lib_dir;  // the build's lib directory
    bool qr_tile = true;
    bool qr_renderer = true;
    bool tarnwickap = true;
};
bool RegisterQrTile(const RegisterOptions &options, std::string *error);

}  // namespace twmachine
