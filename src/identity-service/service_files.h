// Whole-file reads and writes of the service's own files (language packages, trace files).
#pragma once

#include <windows.h>

#include <string>

// The file's bytes. False when it cannot be opened or read; *missing tells a file that is not there.
bool ReadFileBytes(const std::string &path, std::string *bytes, bool *missing = nullptr);
// Creates or truncates the file and writes the bytes. False when it cannot be opened or written.
bool WriteFileBytes(const std::string &path, const std::string &bytes);
