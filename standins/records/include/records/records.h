// Record files of the stand-ins: one line per record (a JSON object), appended with one O_APPEND write so
// that several threads and processes may record at once without tearing a line.
#pragma once

#include <string>
#include <vector>

namespace records {

// Appends line and a line feed to the file, creating it and its folders. False when it cannot be written.
bool AppendLine(const std::string &path, const std::string &line);
// The file's lines in order, without their line feeds; empty when there is no file.
std::vector<std::string> ReadLines(const std::string &path);

}  // namespace records
