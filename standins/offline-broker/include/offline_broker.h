// A stand-in for the identity service's offline-code broker: it creates the pipe as the service does
// (first instance only, local clients only, message mode, one instance at a time, a DACL that gives
// authenticated users read and write but not the right to create instances), reads one request per
// connection with a bounded read, records it, and answers as the test scripted.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wide_string.h"

namespace tw::offlinebroker {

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

class Broker {
public:
    explicit Broker(Script script = {}, WString pipeName = kDefaultPipeName);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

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

}  // namespace tw::offlinebroker
