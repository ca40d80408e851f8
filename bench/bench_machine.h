// A simulated machine in a temporary directory for one benchmark, removed afterwards.
#pragma once

#include <windows.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "machine.h"

namespace bench {

struct Machine {
    std::string dir;
    Machine() {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/twbench-XXXXXX";
        dir = mkdtemp(tmpl.data());
        std::string error;
        if (!twmachine::CreateMachine(dir, &error)) abort();
        setenv("PAL_ROOT", dir.c_str(), 1);
        PalResetProcessState();
    }
    ~Machine() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace bench
