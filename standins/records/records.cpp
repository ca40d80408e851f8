/*
 * Appends lines to record files and reads them back. AppendLine creates the file and its folders
 * and writes each line with its feed in a single append. ReadLines returns the lines in file
 * order.
 */
#include "records/records.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace records {

bool AppendLine(const std::string &path, const std::string &line) {
    std::error_code ec;
    // A failure to create the folders is ignored, and the open below reports it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string whole = line + "\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = write(fd, whole.data(), whole.size());
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(whole.size());
}

std::vector<std::string> ReadLines(const std::string &path) {
    std::vector<std::string> out;
    // A missing or unreadable file leaves the stream failed, so the loop adds nothing and the
    // result is empty.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace records
