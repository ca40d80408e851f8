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

}  // namespace twmachine
