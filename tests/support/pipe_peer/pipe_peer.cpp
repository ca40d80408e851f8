// The scripted broker peer. Every read and wait is bounded and ends early on Stop.
#include "pipe_peer.h"

#include <windows.h>
#include <namedpipeapi.h>
#include <sddl.h>

#include <chrono>

#include "wide_string.h"

namespace tw::testing::pipepeer {
namespace {

// The service's access list, with authenticated users' GRGW narrowed to FILE_GENERIC_READ|FILE_GENERIC_WRITE
// without FILE_CREATE_PIPE_INSTANCE (0x4): a user may talk to the broker but not add an instance of it.
constexpr WCHAR kPipeSddl[] = W("D:(A;;0x12019b;;;AU)(A;;FA;;;SY)(A;;FA;;;BA)");
// Largest request read from one message. Serve's buffer holds one extra byte that stays zero. In
// message mode a longer message is not read whole, so the bounded read reports failure, and that
// connection is recorded with an empty request.
constexpr DWORD kRequestMax = 1023;

}  // namespace

ScriptedBroker::ScriptedBroker(Script script, WString pipeName) : name_(std::move(pipeName)), script_(std::move(script)) {}

// Stops and joins the thread, so Run never outlives the members it uses.
ScriptedBroker::~ScriptedBroker() { Stop(); }

// Takes effect from the next connection, because Serve copies the script when it starts.
void ScriptedBroker::SetScript(const Script &script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = script;
}

std::vector<std::string> ScriptedBroker::Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

// n counts every entry in requests_ since construction, not since this call. Serve adds exactly
// one entry per served connection, empty ones included. Returns false on timeout.
bool ScriptedBroker::WaitForConnections(size_t n, DWORD timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

// Run sets listening_ just before each ConnectNamedPipe and clears it once the connect ends.
bool ScriptedBroker::WaitUntilListening(DWORD timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return listening_; });
}

// stop_ is a manual-reset event, so once Stop sets it, every later wait returns at once.
bool ScriptedBroker::WaitStop(DWORD ms) const { return WaitForSingleObject(stop_, ms) == WAIT_OBJECT_0; }

// Builds the security descriptor for each instance and frees it after CreateNamedPipeW.
// FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail while any other instance of the name exists.
// Run closes each instance before it creates the next, so only an outside server can cause that
// failure. Returns nullptr, not INVALID_HANDLE_VALUE, on failure.
HANDLE ScriptedBroker::CreateInstance() {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &sd, nullptr)) {
        error_ = GetLastError();
        return nullptr;
    }
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
    HANDLE pipe = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
    // Taken before LocalFree, which could overwrite the last error.
    DWORD err = GetLastError();
    LocalFree(sd);
    if (pipe == INVALID_HANDLE_VALUE) {
        error_ = err;
        return nullptr;
    }
    return pipe;
}

// A second call while running does nothing and returns true. The first instance is created on the
// caller's thread, so the pipe exists when Start returns. On failure stop_ is released, so Start
// may be called again.
bool ScriptedBroker::Start() {
    if (thread_.joinable()) return true;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) {
        error_ = GetLastError();
        return false;
    }
    HANDLE first = CreateInstance();
    if (!first) {
        CloseHandle(stop_);
        stop_ = nullptr;
        return false;
    }
    thread_ = std::thread(&ScriptedBroker::Run, this, first);
    return true;
}

// Setting stop_ ends every wait in Run and Serve before the join. The event is created anew in
// Start, so a stopped broker can start again. requests_ is kept.
void ScriptedBroker::Stop() {
    if (!thread_.joinable()) return;
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
    stop_ = nullptr;
}

// Serves one instance at a time: listen, serve, disconnect, close, then create the next. A failed
// creation is retried every 100 ms until Stop.
void ScriptedBroker::Run(HANDLE pipe) {
    HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    while (!WaitStop(0)) {
        if (!pipe) {
            pipe = CreateInstance();
            if (!pipe) {
                if (WaitStop(100)) break;
                continue;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            listening_ = true;
        }
        // Wakes WaitUntilListening.
        cv_.notify_all();
        OVERLAPPED ov{};
        ov.hEvent = connected;
        ResetEvent(connected);
        bool ready = false;
        // An overlapped connect normally fails with ERROR_IO_PENDING. ERROR_PIPE_CONNECTED means a
        // client arrived between creation and this call.
        if (ConnectNamedPipe(pipe, &ov)) {
            ready = true;
        } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
            ready = true;
        } else if (GetLastError() == ERROR_NO_DATA) {
            ready = true;  // the client came and went already: served as a connection without a request
        } else if (GetLastError() == ERROR_IO_PENDING) {
            HANDLE both[2] = {stop_, connected};
            // Waits without a timeout, but Stop ends the wait. The pending connect is then
            // cancelled, and its completion is awaited before ov leaves scope.
            if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                DWORD unused = 0;
                ready = GetOverlappedResult(pipe, &ov, &unused, TRUE) || GetLastError() == ERROR_NO_DATA;
            } else {
                CancelIoEx(pipe, &ov);
                DWORD unused = 0;
                GetOverlappedResult(pipe, &ov, &unused, TRUE);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            listening_ = false;
        }
        // Only served connections add an entry to requests_; a connect ended by Stop adds none.
        if (ready) Serve(pipe);
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        pipe = nullptr;
    }
    // Holds a handle here only when Stop was signalled before the first instance was served.
    if (pipe) CloseHandle(pipe);
    CloseHandle(connected);
}

// Works on a copy of the script taken under the lock. The bounded lambda runs one overlapped read
// or write, limited by ms and by stop_. On a timeout or stop it cancels the I/O and waits for it
// to finish, so ov and the buffer are not touched after it returns, and it reports 0 bytes.
void ScriptedBroker::Serve(HANDLE pipe) {
    Script script;
    {
        std::lock_guard<std::mutex> lock(mu_);
        script = script_;
    }
    HANDLE io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto bounded = [&](bool write, void *buf, DWORD size, DWORD ms, DWORD *done) {
        OVERLAPPED ov{};
        ov.hEvent = io;
        ResetEvent(io);
        *done = 0;
        // The byte count is read later from GetOverlappedResult, since the I/O is overlapped.
        BOOL ok = write ? WriteFile(pipe, buf, size, nullptr, &ov) : ReadFile(pipe, buf, size, nullptr, &ov);
        if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
        if (!ok) {
            HANDLE both[2] = {stop_, io};
            // WAIT_OBJECT_0 (stop) and WAIT_TIMEOUT both count as failure.
            if (WaitForMultipleObjects(2, both, FALSE, ms) != WAIT_OBJECT_0 + 1) {
                CancelIoEx(pipe, &ov);
                GetOverlappedResult(pipe, &ov, done, TRUE);
                *done = 0;
                return false;
            }
        }
        return GetOverlappedResult(pipe, &ov, done, TRUE) != FALSE;
    };

    char request[kRequestMax + 1] = {};
    DWORD got = 0;
    bool read = bounded(false, request, kRequestMax, script.readTimeoutMs, &got);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before any reply, so WaitForConnections also counts clients that sent nothing
        // or failed the read.
        requests_.emplace_back(request, read ? got : 0);
    }
    cv_.notify_all();
    // A failed or empty read gets no answer; Run then disconnects.
    if (read && got > 0) {
        switch (script.behavior) {
        case Behavior::CloseWithoutReply: break;
        case Behavior::NeverReply: WaitStop(script.holdMs); break;
        case Behavior::Reply:
            // A Stop during the delay drops the reply.
            if (script.replyDelayMs && WaitStop(script.replyDelayMs)) break;
            DWORD wrote = 0;
            // FlushFileBuffers waits until the client has read the reply, because Run's
            // DisconnectNamedPipe would drop any unread data.
            if (bounded(true, script.reply.data(), static_cast<DWORD>(script.reply.size()), 10000, &wrote))
                FlushFileBuffers(pipe);
            break;
        }
    }
    CloseHandle(io);
}

}  // namespace tw::testing::pipepeer
