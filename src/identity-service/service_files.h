// Whole-file reads and writes of the service's own files (queue files, language packages, trace files).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// The file's bytes. False when it cannot be opened or read; *missing tells a file that is not there.
bool ReadFileBytes(const std::string &path, std::string *bytes, bool *missing = nullptr);
// As ReadFileBytes, but stops once enough(the bytes read so far) is true, so a large file's head costs no more
// than a small one's.
bool ReadFileHead(const std::string &path, const std::function<bool(const std::string &)> &enough, std::string *bytes,
                  bool *missing = nullptr);
// Creates or truncates the file and writes the bytes. False when it cannot be opened or written.
bool WriteFileBytes(const std::string &path, const std::string &bytes);
