// Windows paths on the simulated machine. Implemented by the files facility.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pal/types.h"
#include "wide_string.h"

namespace pal {

// The machine root ($PAL_ROOT); empty when unset.
std::string machine_root();

// Makes the host folder dir and the folders above it that are missing. The machine root, when it has to be made
// here, holds the machine's secrets and is the host user's alone (0700); the folders under it get mode (0700 exactly,
// whatever the umask, when mode is the owner's alone). False when dir is not a folder afterwards.
bool make_machine_dirs(const std::string &dir, unsigned mode = 0777);

// Maps a Windows path ("C:\Windows\x", "c:/windows/X", relative to the process's current directory) to the
// host path under $PAL_ROOT/drive_<letter>/, matching existing components without case. Empty (with the
// last error set) for a path that has no host form (UNC, device, no PAL_ROOT).
std::string host_path(WStringView windows_path);

// A 64-bit hash (FNV-1a with pal's own offset basis) that names host files, sockets and shared memory after
// longer text. Names already on a machine were made with it: it must not change.
inline uint64_t name_hash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace pal
