#include "machine.h"

#include <filesystem>

namespace twmachine {

bool CreateMachine(const std::string &dir, std::string *error) {
    std::error_code ec;
    for (const char *sub : {"drive_c/Windows/System32", "drive_c/Program Files", "drive_c/ProgramData"}) {
        std::filesystem::create_directories(std::filesystem::path(dir) / sub, ec);
        if (ec) {
            if (error) *error = ec.message();
            return false;
        }
    }
    return true;
}

}  // namespace twmachine
