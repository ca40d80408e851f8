// The installer's part of a simulated machine: create it and write what an installer leaves.
#pragma once

#include <string>

namespace twmachine {

// Makes an empty machine in dir: the registry, drive_c with Windows\System32, Program Files, ProgramData,
// and the machine's identity values. Returns false with a message when it cannot.
bool CreateMachine(const std::string &dir, std::string *error);

}  // namespace twmachine
