// A scripted peer for the offline-code client's own tests: it plays the broker's side of the pipe (made as the
// identity service makes it) but answers as the test scripted, including the ways a broker can fail the client:
// no answer, a closed connection, a late or malformed reply. It reads one request per connection with a bounded
// read and records it. The client's road against the real broker is tested with the identity service.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wide_string.h"

namespace tw::testing::pipepeer {

inline constexpr WCHAR kDefaultPipeName[] = W("\\\\.\\pipe\\KelvaroIdentityOfflineAuth");

enum class Behavior {
    Reply,              // write the scripted reply (after replyDelayMs)
    CloseWithoutReply,  // read the request, then disconnect
    NeverReply,         // read the request, then keep the client waiting until holdMs passed or Stop
};

struct Script {
    Behavior behavior = Behavior::Reply;
    std::string reply = std::string("0\x1F-1");
    DWORD replyDelayMs = 0;
    DWORD readTimeoutMs = 10000;  // the broker's own bound on a client that sends nothing
    DWORD holdMs = 30000;
};

class ScriptedBroker {
public:
    explicit ScriptedBroker(Script script = {}, WString pipeName = kDefaultPipeName);
    ~ScriptedBroker();
    ScriptedBroker(const ScriptedBroker &) = delete;
    ScriptedBroker &operator=(const ScriptedBroker &) = delete;

    // Creates the first pipe instance (so the pipe exists on return) and starts serving. False with the
    // Win32 error in error() when the instance cannot be created.
    bool Start();
    void Stop();
    DWORD error() const { return error_; }

    void SetScript(const Script &script);
    // One entry per served connection: the request bytes as read, empty when none arrived.
    std::vector<std::string> Requests() const;
    // Bounded waits: until n connections were served; until an instance waits for the next client.
    bool WaitForConnections(size_t n, DWORD timeoutMs) const;
    bool WaitUntilListening(DWORD timeoutMs) const;

private:
    HANDLE CreateInstance();
    void Run(HANDLE first);
    void Serve(HANDLE pipe);
    bool WaitStop(DWORD ms) const;  // true when stopped

    WString name_;
    Script script_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> requests_;
    bool listening_ = false;
    HANDLE stop_ = nullptr;
    std::thread thread_;
    std::atomic<DWORD> error_{0};
};

}  // namespace tw::testing::pipepeer
