// Stands in for the older client's programs (TARNWICKUserCFG.exe, TARNWICKUtil.exe, TARNWICK.exe): writes "args:",
// its arguments joined by '|' and a line feed, followed for an argument "big:N" by N bytes 'x', in one write (small
// outputs thus arrive whole); on standard output, or on standard error when an argument is "big:N". Exit code 7.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);  // a reader that stops early is no failure
    std::string out = "args:";
    int fd = 1;
    for (int i = 1; i < argc; ++i) out += std::string(i > 1 ? "|" : "") + argv[i];
    out += "\n";
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "big:", 4) != 0) continue;
        out.append(static_cast<size_t>(atol(argv[i] + 4)), 'x');
        fd = 2;
    }
    for (size_t done = 0; done < out.size();) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return 7;
}
