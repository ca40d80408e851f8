// offline-pipe-peer: serves the offline-code pipe with a scripted answer, as another process (for the client's
// check of the server's account).
//   offline-pipe-peer [--reply TEXT] [--behavior reply|close|silent] [--delay MS] [--read-timeout MS]
//                  [--connections N] [--lifetime MS] [--ready FILE] [--record FILE]
// TEXT may hold \xHH escapes (\x1f is the field separator). --ready: a host file written once the pipe exists.
// --record: a host file that gets one line per connection, the request in hex (empty when none arrived).
// Ends after N connections (default 1) or after the lifetime (default 60000 ms); exit code 0, 2 on bad use,
// 3 when the pipe cannot be created.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pipe_peer.h"

namespace {

std::string Unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::strtoul(s.substr(i + 2, 2).c_str(), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string Hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    tw::testing::pipepeer::Script script;
    size_t connections = 1;
    DWORD lifetime = 60000;
    std::string ready, record;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "offline-pipe-peer: %s needs a value\n", a.c_str());
            return 2;
        }
        std::string v = argv[++i];
        if (a == "--reply") script.reply = Unescape(v);
        else if (a == "--behavior") {
            if (v == "reply") script.behavior = tw::testing::pipepeer::Behavior::Reply;
            else if (v == "close") script.behavior = tw::testing::pipepeer::Behavior::CloseWithoutReply;
            else if (v == "silent") script.behavior = tw::testing::pipepeer::Behavior::NeverReply;
            else return 2;
        } else if (a == "--delay") script.replyDelayMs = static_cast<DWORD>(std::strtoul(v.c_str(), nullptr, 10));
        else if (a == "--read-timeout") script.readTimeoutMs = static_cast<DWORD>(std::strtoul(v.c_str(), nullptr, 10));
        else if (a == "--connections") connections = std::strtoul(v.c_str(), nullptr, 10);
        else if (a == "--lifetime") lifetime = static_cast<DWORD>(std::strtoul(v.c_str(), nullptr, 10));
        else if (a == "--ready") ready = v;
        else if (a == "--record") record = v;
        else {
            std::fprintf(stderr, "offline-pipe-peer: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    tw::testing::pipepeer::ScriptedBroker broker(script);
    if (!broker.Start()) {
        std::fprintf(stderr, "offline-pipe-peer: cannot create the pipe (err %u)\n", static_cast<unsigned>(broker.error()));
        return 3;
    }
    if (!ready.empty()) std::ofstream(ready) << "ready\n";
    broker.WaitForConnections(connections, lifetime);
    broker.Stop();
    if (!record.empty()) {
        std::ofstream out(record, std::ios::app);
        for (const std::string &r : broker.Requests()) out << Hex(r) << "\n";
    }
    return 0;
}
