// Whole-file reads and writes.
#include "service_files.h"

bool ReadFileBytes(const std::string &path, std::string *bytes, bool *missing) {
    bytes->clear();
    if (missing) *missing = false;
    // All share modes are used, so files other processes hold open, even for deletion, can still
    // be read.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // missing separates an absent file or folder from other open failures, such as access
        // denied.
        if (missing) *missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return false;
    }
    char buffer[65536];
    DWORD got = 0;
    bool ok = true;
    for (;;) {
        // On a read error, false is returned with whatever bytes came in before it.
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        bytes->append(buffer, got);
    }
    CloseHandle(file);
    return ok;
}

bool WriteFileBytes(const std::string &path, const std::string &bytes) {
    // CREATE_ALWAYS replaces any existing content.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    // Empty content still creates an empty file and counts as success. A short write counts as
    // failure.
    const bool ok = bytes.empty() ||
                    (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size());
    CloseHandle(file);
    return ok;
}
