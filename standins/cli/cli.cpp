#include "cli/cli.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cli {

int Refuse(const char *program, const std::string &why) {
    std::string line = why;
    // Line breaks from a file name or strerror text become blanks, so the message stays on one
    // stderr line.
    for (char &c : line)
        if (c == '\n' || c == '\r') c = ' ';
    fprintf(stderr, "%s: %s\n", program, line.c_str());
    fflush(stderr);
    return kBadInput;
}

int RefuseWithUsage(const char *program, const std::string &why, const std::string &usage) {
    return Refuse(program, why + " (" + usage + ")");
}

bool WantsHelp(const std::vector<std::string> &args) {
    // Starts at 1 so args[0], the program name, never counts; a help flag anywhere after it wins.
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--help" || args[i] == "-h" || args[i] == "/?") return true;
    return false;
}

bool ParseInteger(std::string_view text, int64_t min, int64_t max, int64_t *out, bool hex_ok) {
    int base = 10;
    bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    // The hex prefix is looked for after the minus, so "-0x10" gives -16; a bare "0x" is not taken
    // as a prefix and then fails at the full-length check.
    if (hex_ok && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    // Rejects a second or a plus sign, as in "--5" or "+5".
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') return false;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // The digits must be used up completely, so "12 " and "12abc" fail; a value too big for 64
    // bits fails with an error code.
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    int64_t value;
    if (negative) {
        if (magnitude > uint64_t(INT64_MAX) + 1) return false;
        // 9223372036854775808 is accepted only with a minus and maps straight to INT64_MIN,
        // because negating it as int64_t would overflow.
        value = magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
    } else {
        if (magnitude > uint64_t(INT64_MAX)) return false;
        value = int64_t(magnitude);
    }
    // On every failure *out is left as it was.
    if (value < min || value > max) return false;
    *out = value;
    return true;
}

bool ReadFile(const std::string &path, std::string *text, std::string *why, uintmax_t max_bytes) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        *why = path + ": no such file";
        return false;
    }
    if (fs::is_directory(st)) {
        *why = path + ": is a directory";
        return false;
    }
    if (!fs::is_regular_file(st)) {
        *why = path + ": not a regular file";
        return false;
    }
    uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > max_bytes) {
        *why = path + ": larger than " + std::to_string(max_bytes) + " bytes";
        return false;
    }
    // errno is cleared so the message does not show a stale error when the stream fails without
    // setting one.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = path + ": " + (errno ? strerror(errno) : "cannot open");
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Only a stream read error counts as failure, so an empty file succeeds with "".
    if (in.bad()) {
        *why = path + ": cannot read";
        return false;
    }
    *text = content.str();
    return true;
}

}  // namespace cli
