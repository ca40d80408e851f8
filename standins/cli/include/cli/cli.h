// What the stand-in programs share in reading their command lines and input files. Bad input gets one line
// on stderr and exit code 2, never an exception out of main.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Exit code for bad input (options, numbers, files, script steps).
inline constexpr int kBadInput = 2;

// Writes "<program>: <why>" as one line on stderr (line breaks in why become blanks); returns kBadInput.
int Refuse(const char *program, const std::string &why);
// Refuse with the way to the usage in the same line: "<program>: <why> (<usage>)".
int RefuseWithUsage(const char *program, const std::string &why, const std::string &usage);

// True when an argument after the program's name is "--help", "-h" or "/?". A program answers with its usage on
// stdout and exit code 0 before it touches the machine (no run recorded, no log written).
bool WantsHelp(const std::vector<std::string> &args);

// The whole text as a decimal integer (with hex_ok also "0x" hexadecimal) in [min, max]: no blanks, no sign
// other than a leading "-".
bool ParseInteger(std::string_view text, int64_t min, int64_t max, int64_t *out, bool hex_ok = false);

// A regular file's whole content, at most max_bytes; false with the reason ("no such file", "is a directory",
// ...) in why.
bool ReadFile(const std::string &path, std::string *text, std::string *why, uintmax_t max_bytes = 16u << 20);

}  // namespace cli
