// Windows paths on the simulated machine. Implemented by the files facility.
#pragma once

#include <string>

#include "pal/types.h"
#include "wide_string.h"

namespace pal {

// The machine root ($PAL_ROOT); empty when unset.
std::string machine_root();

// Maps a Windows path ("C:\Windows\x", "c:/windows/X", relative to the process's current directory) to the
// host path under $PAL_ROOT/drive_<letter>/, matching existing components without case. Empty (with the
// last error set) for a path that has no host form (UNC, device, no PAL_ROOT).
std::string host_path(WStringView windows_path);

}  // namespace pal
