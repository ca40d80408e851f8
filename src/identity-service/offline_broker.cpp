// The offline-code broker: the pipe server and the code check.
#include "offline_broker.h"

#include <namedpipeapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "account_lookup.h"
#include "bytes.h"
#include "codecs.h"
#include "device_registration.h"
#include "offline_vault.h"
#include "otp.h"
#include "settings_store.h"
#include "trace_log.h"

namespace {

// ---- numbers as the stored values hold them ----

// Optional blanks, an optional sign and decimal digits (clamped to the int range); false without a digit.
bool ParseLeadingInt(const std::string &text, INT64 &value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    INT64 v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = std::min<INT64>(v * 10 + (text[i] - '0'), INT64(1) << 62);
    value = negative ? -v : v;
    return true;
}

int ClampToInt(INT64 v) { return static_cast<int>(std::clamp<INT64>(v, INT_MIN, INT_MAX)); }

std::string UserValueText(const std::string &sid, LPCWSTR name, bool *found) {
    LPWSTR value = nullptr;
    *found = SUCCEEDED(GetUserValue(sid, name, &value)) && value;
    std::string text = *found ? WideToUtf8(value) : std::string();
    CoTaskMemFree(value);
    return text;
}

std::string UpperAscii(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Equal texts, compared in time that does not depend on where they differ.
bool SameSecretText(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

int TimeWindow(const std::string &sid) {
    bool found = false;
    INT64 window = 0;
    const std::string own = UserValueText(sid, W("OfflineTimeWindow"), &found);
    if (!found || !ParseLeadingInt(own, window) || window < 0) {
        const std::string fallback = GetSettingValue(kValueOfflineTimeWindow, kSubkeyDefault);
        // Read as atol reads it: a text without a number is 0, the current step only.
        if (fallback.empty()) window = 1;
        else if (!ParseLeadingInt(fallback, window)) window = 0;
    }
    if (window > kOfflineAuthMaxTimeWindow) window = kOfflineAuthMaxTimeWindow;
    return ClampToInt(window);
}

int Digits(const std::string &sid) {
    bool found = false;
    INT64 digits = 0;
    const std::string text = UserValueText(sid, W("OfflineDigits"), &found);
    return found && ParseLeadingInt(text, digits) && digits >= 6 && digits <= 8 ? static_cast<int>(digits) : 6;
}

UINT64 Period(const std::string &sid) {
    bool found = false;
    INT64 period = 0;
    const std::string text = UserValueText(sid, W("OfflinePeriod"), &found);
    return found && ParseLeadingInt(text, period) && period >= 1 ? static_cast<UINT64>(period) : 30;
}

// The counter and the replay guard are read, compared and written in one step: two requests at once must not
// both use the same attempt or the same code.
std::mutex g_authMutex;

constexpr int kUnavailable = OfflineAuthUnavailable;

// A failure is counted: the stored limit goes down by one (F6: a count that cannot be written accepts nothing).
int CountFailure(const std::string &sid, int limit, int &remaining) {
    if (!WriteVaultRawValue(sid, kVaultOfflineLimit, std::to_string(limit - 1))) {
        LogMessage(W("OfflineAuth: the attempt counter could not be written. Refused as unavailable."));
        return kUnavailable;
    }
    remaining = limit - 1;
    return OfflineAuthWrongCode;
}

void Refill(const std::string &sid) {
    if (!WriteVaultRawValue(sid, kVaultOfflineLimit, std::to_string(DefaultOfflineLimitCount())))
        LogMessage(W("OfflineAuth: the attempt counter could not be refilled."));
}

// The stored recovery codes without every piece equal to the used one, in the stored form ("A,B,").
std::string WithoutCode(const std::vector<WString> &pieces, const std::string &used) {
    std::string rest;
    for (const WString &piece : pieces) {
        std::string text = WideToUtf8(piece);
        if (!text.empty() && !SameSecretText(UpperAscii(text), used)) rest += text + ",";
        SecureWipe(text);
    }
    return rest;
}

int CheckCode(const std::string &sid, const std::string &code, int &remaining) {
    // Attempts left.
    std::string stored;
    INT64 parsed = 0;
    int limit = ReadVaultRawValue(sid, kVaultOfflineLimit, stored) && ParseLeadingInt(stored, parsed)
                    ? ClampToInt(parsed)
                    : DefaultOfflineLimitCount();
    if (limit <= 0) {
        remaining = 0;
        return OfflineAuthLimitReached;
    }

    // One-time recovery codes, in any letter case.
    bool triedRecoveryCodes = false;
    std::string codes;
    if (GetVaultValue(sid, kVaultRecoveryCodes, codes) && !codes.empty()) {
        const std::string typed = UpperAscii(code);
        WString wide = Utf8ToWide(codes);
        std::vector<WString> pieces = SplitAndTrim(wide, W(","));
        bool matched = false;
        for (const WString &piece : pieces) {
            std::string text = UpperAscii(WideToUtf8(piece));
            if (!text.empty() && SameSecretText(text, typed)) matched = true;
            SecureWipe(text);
            if (matched) break;
        }
        int result = -1;
        if (matched) {
            std::string rest = WithoutCode(pieces, typed);
            if (!SetVaultValue(sid, kVaultRecoveryCodes, rest)) {
                LogMessage(W("OfflineAuth: the used recovery code could not be removed. Refused as unavailable."));
                result = kUnavailable;
            } else {
                Refill(sid);
                result = OfflineAuthAccepted;
            }
            SecureWipe(rest);
        }
        std::string typedCopy = typed;
        SecureWipe(typedCopy);
        for (WString &piece : pieces) SecureWipe(piece);
        SecureWipe(wide);
        SecureWipe(codes);
        if (result >= 0) return result;
        triedRecoveryCodes = true;
    }

    // The TOTP code of the offline secret.
    std::string secret;
    const bool haveSecret = GetVaultValue(sid, kVaultOfflineSecret, secret) && !secret.empty();
    std::string normalizedSecret = haveSecret ? NormalizeBase32Secret(secret) : std::string();
    SecureWipe(secret);
    if (!haveSecret || !IsValidBase32Secret(normalizedSecret)) {
        SecureWipe(normalizedSecret);
        if (triedRecoveryCodes) return CountFailure(sid, limit, remaining);
        return OfflineAuthNotSetUp;
    }
    const int window = TimeWindow(sid);
    const int digits = Digits(sid);
    const UINT64 period = Period(sid);
    std::string normalizedCode = NormalizeBase32Secret(code);
    WString secretW = Utf8ToWide(normalizedSecret);
    WString codeW = Utf8ToWide(normalizedCode);
    const INT64 step = ValidateTotpCodeQuiet(secretW.c_str(), codeW.c_str(), digits, period, window);
    SecureWipe(secretW);
    SecureWipe(codeW);
    SecureWipe(normalizedSecret);
    SecureWipe(normalizedCode);
    if (step < 0) return CountFailure(sid, limit, remaining);

    // Each code once, and never one of an earlier step than the last accepted.
    std::string last;
    INT64 lastStep = 0;
    if (ReadVaultRawValue(sid, kVaultTotpUsedStep, last) && ParseLeadingInt(last, lastStep) && step <= lastStep) {
        LogMessage(W("OfflineAuth: TOTP code reused (step %lld <= last %lld). Rejected."), step, lastStep);
        return CountFailure(sid, limit, remaining);
    }
    if (!WriteVaultRawValue(sid, kVaultTotpUsedStep, std::to_string(step))) {
        LogMessage(W("OfflineAuth: the used TOTP step could not be written. Refused as unavailable."));
        return kUnavailable;
    }
    Refill(sid);
    return OfflineAuthAccepted;
}

// ---- the pipe ----

constexpr DWORD kRetryCreateMs = 2000;
// Instances that wait for clients at the same time while clients come now and then. New ones are made until this
// many wait; more than this, left from a busier moment, are closed once no client has been there for a while.
constexpr size_t kMaxListening = 8;
constexpr ULONGLONG kSpareListenerMs = 2000;
// A client sends its request right after connecting: making new instances, which takes a while, waits this long
// for such a request to come in first.
constexpr ULONGLONG kFreshRequestMs = 20;
// The loop's own handles in its wait: the stop event and the workers' event.
constexpr size_t kOwnWaits = 2;
// Instances the broker has at once, at most: waiting for a client, reading a request, with a worker, or waiting for
// the client to close after its reply. Every one the loop holds has its event in the one wait, beside the loop's own.
constexpr size_t kMaxInstances = MAXIMUM_WAIT_OBJECTS - kOwnWaits;
// How long a worker waits for a client to take its reply and close before leaving that wait to the broker's loop.
constexpr DWORD kReplyTakenMs = 20;
// While every instance is taken, clients that have kept theirs this long without sending their request, or without
// closing after their reply, give it up: a genuine client sends at once and closes at once, and clients waiting
// for an instance get one in turn instead of waiting out the full bounds of those who hold them all.
constexpr ULONGLONG kIdleWhileFullMs = 250;
// After a failed wait the loop looks at its clients one by one after this pause.
constexpr DWORD kWaitFailedPauseMs = 100;

// Ends an overlapped operation on the pipe that may still run: its buffer and OVERLAPPED are free afterwards.
void CancelAndWait(HANDLE pipe, OVERLAPPED *ov) {
    DWORD unused = 0;
    CancelIoEx(pipe, ov);
    GetOverlappedResult(pipe, ov, &unused, TRUE);
}

enum class IoEnd { Done, Failed, TimedOut };

// One read or write bounded in time; the stop event ends it as failed.
IoEnd BoundedIo(HANDLE pipe, bool write, void *buffer, DWORD size, DWORD timeoutMs, HANDLE stop, DWORD *done) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return IoEnd::Failed;
    OVERLAPPED ov{};
    ov.hEvent = event;
    *done = 0;
    BOOL ok = write ? WriteFile(pipe, buffer, size, nullptr, &ov) : ReadFile(pipe, buffer, size, nullptr, &ov);
    IoEnd result = IoEnd::Failed;
    if (ok || GetLastError() == ERROR_IO_PENDING) {
        HANDLE waits[2] = {event, stop};
        DWORD waited = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeoutMs);
        if (waited != WAIT_OBJECT_0) {
            CancelAndWait(pipe, &ov);
            *done = 0;
            if (waited == WAIT_TIMEOUT) result = IoEnd::TimedOut;
        } else if (GetOverlappedResult(pipe, &ov, done, TRUE)) {
            result = IoEnd::Done;
        }
    }
    CloseHandle(event);
    return result;
}

void Drop(HANDLE pipe) {
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

HANDLE CreateInstance(const OfflineAuthBrokerOptions &options, SECURITY_ATTRIBUTES *sa, bool first) {
    return CreateNamedPipeW(options.pipeName.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, sa);
}

bool Stopped(HANDLE stop) { return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; }
bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// One pipe instance waiting for a client with an overlapped connect; its event is set once a client came.
class Listener {
public:
    explicit Listener(HANDLE pipe) : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        ov_.hEvent = event_;
    }
    ~Listener() {
        if (pending_) CancelAndWait(pipe_, &ov_);
        if (pipe_) CloseHandle(pipe_);
        if (event_) CloseHandle(event_);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Starts waiting; false when the instance cannot wait for a client.
    bool Listen() {
        if (!event_) return false;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (ConnectNamedPipe(pipe_, &ov_) || GetLastError() == ERROR_PIPE_CONNECTED) {
                SetEvent(event_);
                return true;
            }
            pending_ = GetLastError() == ERROR_IO_PENDING;
            // A client that came and went before the instance listened leaves it to be disconnected first.
            if (pending_ || GetLastError() != ERROR_NO_DATA) return pending_;
            DisconnectNamedPipe(pipe_);
        }
        return false;
    }
    HANDLE event() const { return event_; }
    // Ends the wait for a client; the instance is closed with the listener.
    void StopListening() {
        if (pending_) CancelIoEx(pipe_, &ov_);
    }
    // After the event: the instance, handed over to the caller; `connected` false when the connect failed.
    HANDLE Take(bool &connected) {
        DWORD unused = 0;
        connected = !pending_ || GetOverlappedResult(pipe_, &ov_, &unused, TRUE);
        pending_ = false;
        HANDLE pipe = pipe_;
        pipe_ = nullptr;
        return pipe;
    }

private:
    HANDLE pipe_;
    HANDLE event_;
    OVERLAPPED ov_{};
    bool pending_ = false;
};

// A connected client with an overlapped read pending that holds no worker, until a deadline: a client yet to send
// its request (a silent one costs an instance until then, nothing more), or one that has its reply and is to close
// its end (a reply stays readable only until the pipe is disconnected). Dropped (disconnected) unless handed on.
class RequestRead {
public:
    RequestRead(HANDLE pipe, ULONGLONG since, DWORD timeoutMs)
        : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), since_(since),
          deadline_(since + timeoutMs) {
        ov_.hEvent = event_;
    }
    ~RequestRead() {
        if (started_) CancelAndWait(pipe_, &ov_);
        SecureWipe(buffer_, sizeof buffer_);
        if (pipe_) Drop(pipe_);
        if (event_) CloseHandle(event_);
    }
    RequestRead(const RequestRead &) = delete;
    RequestRead &operator=(const RequestRead &) = delete;

    // Starts the read; false when the client is to be dropped at once.
    bool Start() {
        if (!event_) return false;
        // A message longer than the buffer fails this read (ERROR_MORE_DATA) and gets no reply.
        started_ = ReadFile(pipe_, buffer_, kOfflineAuthRequestMaxBytes, nullptr, &ov_) ||
                   GetLastError() == ERROR_IO_PENDING;
        return started_;
    }
    HANDLE event() const { return event_; }
    // Connected, or answered, since then.
    ULONGLONG since() const { return since_; }
    ULONGLONG deadline() const { return deadline_; }
    // Ends the wait for the read: Take then gives what came in before that, if anything.
    void StopReading() {
        if (started_ && !stopping_) CancelIoEx(pipe_, &ov_);
        stopping_ = true;
    }
    bool Stopping() const { return stopping_; }
    // Ends the read and hands over the pipe, whatever came in.
    HANDLE Release() {
        StopReading();
        std::string none;
        HANDLE pipe = nullptr;
        Take(none, pipe);
        SecureWipe(none);
        return pipe;
    }
    // After the event or StopReading: the request, if one came in, and the pipe, handed over to the caller.
    bool Take(std::string &request, HANDLE &pipe) {
        DWORD got = 0;
        const bool read = started_ && GetOverlappedResult(pipe_, &ov_, &got, TRUE) && got > 0;
        started_ = false;
        if (read) request.assign(buffer_, got);
        SecureWipe(buffer_, sizeof buffer_);
        pipe = pipe_;
        pipe_ = nullptr;
        return read;
    }

private:
    HANDLE pipe_;
    HANDLE event_;
    ULONGLONG since_, deadline_;
    OVERLAPPED ov_{};
    bool started_ = false;
    bool stopping_ = false;
    char buffer_[kOfflineAuthRequestMaxBytes + 1] = {};
};

// The clients whose request is in, answered by at most maxClients workers at once. Workers are started as clients
// need them and then stay, so that a client does not wait for a thread to start. Each client is handed back to the
// broker's loop, whose instance it was.
class ClientWorkers {
public:
    struct Returned {
        HANDLE pipe;
        bool open;  // the client still has its end open after its reply
    };

    ClientWorkers(DWORD maxClients, const OfflineAuthBrokerOptions &options, HANDLE stop)
        : max_(std::max<DWORD>(maxClients, 1)), options_(options), stop_(stop),
          returned_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~ClientWorkers() {
        JoinAll();
        if (returned_) CloseHandle(returned_);
    }
    ClientWorkers(const ClientWorkers &) = delete;
    ClientWorkers &operator=(const ClientWorkers &) = delete;

    // Set when clients have been handed back: TakeReturned takes them.
    HANDLE returned() const { return returned_; }
    std::vector<Returned> TakeReturned() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Returned> clients;
        clients.swap(returnedClients_);
        return clients;
    }

    // Queues the client for the next free worker, taking the pipe and the request; false (nothing taken) when
    // there is no worker and none can be started.
    bool Serve(HANDLE pipe, std::string &request) {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.size() >= idle_ && threads_.size() < max_) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::system_error &) {
                if (threads_.empty()) return false;  // the workers there are take it later
            }
        }
        queue_.push_back({pipe, std::move(request)});
        ++held_;
        work_.notify_one();
        return true;
    }
    // Clients handed over and not yet taken back.
    size_t Held() {
        std::lock_guard<std::mutex> lock(mu_);
        return held_ + returnedClients_.size();
    }
    // Finishes the clients handed over, drops those not taken back, and ends the workers.
    void JoinAll() {
        std::vector<std::thread> all;
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
            all.swap(threads_);
        }
        work_.notify_all();
        for (std::thread &t : all) t.join();
        for (const Returned &client : TakeReturned()) Drop(client.pipe);
    }

private:
    struct Client {
        HANDLE pipe;
        std::string request;
    };

    bool NoneWaiting() {
        std::lock_guard<std::mutex> lock(mu_);
        return queue_.empty();
    }

    void Work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ++idle_;
            work_.wait(lock, [this] { return !queue_.empty() || closing_; });
            --idle_;
            if (queue_.empty()) return;
            Client client = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            bool open = HandleOfflineAuthRequest(client.pipe, client.request, options_, stop_);
            // The reply stays readable until the pipe is disconnected. A client takes it and closes its end at once:
            // while no other client waits for a worker, that close is waited for here a moment, which is quicker than
            // leaving it to the broker's loop; a client still there then is left to the loop.
            if (open && NoneWaiting()) {
                char scratch[64];
                DWORD got = 0;
                open = BoundedIo(client.pipe, false, scratch, sizeof scratch, kReplyTakenMs, stop_, &got) ==
                       IoEnd::TimedOut;
            }
            lock.lock();
            --held_;
            if (returned_) {
                returnedClients_.push_back({client.pipe, open});
                SetEvent(returned_);
            } else {
                Drop(client.pipe);
            }
        }
    }

    const size_t max_;
    const OfflineAuthBrokerOptions options_;
    const HANDLE stop_;
    const HANDLE returned_;
    std::mutex mu_;
    std::condition_variable work_;
    std::deque<Client> queue_;
    size_t held_ = 0;                         // queued or being answered
    std::vector<Returned> returnedClients_;  // answered, for the loop to take back
    size_t idle_ = 0;                         // workers waiting for a client
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

std::vector<std::string> SplitOnUnitSeparator(const std::string &text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(kOfflineAuthFieldSeparator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

int DefaultOfflineLimitCount() {
    INT64 limit = 0;
    const std::string text = GetDefaultOfflineLimit();
    if (text.empty() || !ParseLeadingInt(text, limit) || limit <= 0) return kDefaultOfflineLimit;
    return ClampToInt(limit);
}

int OfflineAuth(const std::string &sid, const std::string &, const std::string &code, int &remaining) {
    remaining = -1;
    if (sid.empty() || code.empty()) return OfflineAuthWrongCode;
    // The SID names registry keys.
    if (!IsValidSidString(Utf8ToWide(sid))) {
        LogMessage(W("OfflineAuth: the request's SID is not a SID. Rejected."));
        return OfflineAuthWrongCode;
    }
    std::lock_guard<std::mutex> lock(g_authMutex);
    return CheckCode(sid, code, remaining);
}

bool HandleOfflineAuthRequest(HANDLE pipe, std::string &request, const OfflineAuthBrokerOptions &options, HANDLE stop) {
    while (!request.empty() && (request.back() == '\r' || request.back() == '\n')) request.pop_back();
    std::string reply = std::to_string(OfflineAuthUnavailable) + kOfflineAuthFieldSeparator + "-1";
    std::vector<std::string> pieces = SplitOnUnitSeparator(request);
    if (pieces.size() == 4 && pieces[0] == kOfflineAuthVerb) {
        int remaining = -1;
        const int result = OfflineAuth(pieces[1], pieces[2], pieces[3], remaining);
        reply = std::to_string(result) + kOfflineAuthFieldSeparator + std::to_string(remaining);
        const bool shownSid = IsValidSidString(Utf8ToWide(pieces[1]));  // outside text goes to the log only as a SID
        LogMessage(W("OfflineAuth broker: validated for SID %S -> result %d (remaining %d)."),
                   shownSid ? pieces[1].c_str() : "(not a SID)", result, remaining);
    }
    for (std::string &piece : pieces) SecureWipe(piece);
    SecureWipe(request);
    DWORD done = 0;
    return BoundedIo(pipe, true, reply.data(), static_cast<DWORD>(reply.size()), options.ioTimeoutMs, stop, &done) ==
           IoEnd::Done;
}

int RunOfflineAuthBroker(const OfflineAuthBrokerOptions &options, HANDLE stop) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kOfflineAuthPipeSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        LogMessage(W("OfflineAuth broker: failed to build pipe DACL (err %lu). Broker not started."), GetLastError());
        return 1;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    LogMessage(W("OfflineAuth broker: listening on %s"), options.pipeName.c_str());
    ClientWorkers workers(options.maxClients, options, stop);
    // Several instances wait for clients at once, so that clients arriving together each find one free. A client
    // that connected sends its request while the broker already waits for the next ones; only a request that is
    // in takes a worker. An instance done with a client is disconnected and waits for the next one: the broker
    // never closes its last instances, so the pipe does not go missing while clients come and go.
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<RequestRead>> reading;
    std::vector<std::unique_ptr<RequestRead>> finishing;  // answered: until the client closes its end
    std::vector<HANDLE> done;     // instances done with a client, to wait for the next one at the end of the pass
    ULONGLONG retryCreateAt = 0;  // after a failed CreateNamedPipe, no new instance before this
    ULONGLONG topUpAt = 0;        // new instances are made then, once fresh requests are in
    ULONGLONG lastClientAt = 0;   // when the broker last had a client
    bool waitFailed = false;      // logged once until a wait works again
    bool shedLogged = false;      // logged once until instances wait for clients again
    auto instances = [&] {
        return listeners.size() + reading.size() + finishing.size() + done.size() + workers.Held();
    };
    // Makes instances until `wanted` listen, at most `count` now (making one takes a while: clients that come
    // meanwhile are seen to in between); true when more are wanted.
    auto topUp = [&](size_t wanted, size_t count) {
        if (retryCreateAt && GetTickCount64() < retryCreateAt) return false;
        retryCreateAt = 0;
        for (; listeners.size() < wanted && instances() < kMaxInstances; --count) {
            if (count == 0) return true;
            // While the broker has no instance, only a first instance will do: never join a pipe that someone
            // else created.
            HANDLE pipe = CreateInstance(options, &attributes, instances() == 0);
            if (pipe == INVALID_HANDLE_VALUE) {
                LogMessage(W("OfflineAuth broker: CreateNamedPipe failed (err %lu). Retrying."), GetLastError());
                retryCreateAt = GetTickCount64() + kRetryCreateMs;
                return false;
            }
            auto listener = std::make_unique<Listener>(pipe);
            if (!listener->Listen()) {
                retryCreateAt = GetTickCount64() + kRetryCreateMs;
                return false;
            }
            listeners.push_back(std::move(listener));
        }
        return false;
    };
    // A request that is in goes to a worker; the instance is done with otherwise.
    auto serve = [&](RequestRead &read) {
        std::string request;
        HANDLE pipe = nullptr;
        if (!read.Take(request, pipe) || !workers.Serve(pipe, request)) done.push_back(pipe);
        SecureWipe(request);
    };
    // Every instance is taken by a client: new clients find the pipe busy and wait for one.
    auto full = [&] { return listeners.empty() && instances() >= kMaxInstances; };
    topUp(kMaxListening, kMaxListening);
    while (!Stopped(stop)) {
        std::vector<HANDLE> waits;
        for (const auto &l : listeners) waits.push_back(l->event());
        for (const auto &r : reading) waits.push_back(r->event());
        for (const auto &f : finishing) waits.push_back(f->event());
        if (workers.returned()) waits.push_back(workers.returned());
        if (stop) waits.push_back(stop);
        // Wake for the first deadline, for making instances, for spare ones to close, and for idle clients to give
        // way while every instance is taken.
        ULONGLONG wakeAt = retryCreateAt ? retryCreateAt : ~0ULL;
        if (topUpAt) wakeAt = std::min(wakeAt, topUpAt);
        for (const auto &r : reading) wakeAt = std::min(wakeAt, r->deadline());
        for (const auto &f : finishing) wakeAt = std::min(wakeAt, f->deadline());
        if (listeners.size() > kMaxListening) wakeAt = std::min(wakeAt, lastClientAt + kSpareListenerMs);
        if (full()) {
            for (const auto *list : {&reading, &finishing})
                if (!list->empty()) wakeAt = std::min(wakeAt, list->front()->since() + kIdleWhileFullMs);
        }
        const ULONGLONG now = GetTickCount64();
        const DWORD timeout = wakeAt == ~0ULL ? INFINITE
                              : wakeAt <= now ? 0
                                              : static_cast<DWORD>(std::min<ULONGLONG>(wakeAt - now, INFINITE - 1));
        if (waits.empty()) {
            Sleep(timeout == INFINITE ? kRetryCreateMs : timeout);
            continue;
        }
        if (WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout) == WAIT_FAILED) {
            // The clients are looked at one by one instead: nothing a client does ends the broker.
            if (!waitFailed) LogMessage(W("OfflineAuth broker: wait failed (err %lu)."), GetLastError());
            waitFailed = true;
            Sleep(kWaitFailedPauseMs);
        } else {
            waitFailed = false;
        }
        if (Stopped(stop)) break;

        // Clients that connected have their time for the request from now on.
        for (size_t i = 0; i < listeners.size();) {
            if (!Signalled(listeners[i]->event())) {
                ++i;
                continue;
            }
            bool connected = false;
            HANDLE pipe = listeners[i]->Take(connected);
            listeners.erase(listeners.begin() + static_cast<std::ptrdiff_t>(i));
            auto read = std::make_unique<RequestRead>(pipe, GetTickCount64(), options.requestTimeoutMs);
            if (connected && read->Start()) reading.push_back(std::move(read));
            else done.push_back(read->Release());
        }
        // Clients with their reply are let go once they close their end (their read ends).
        for (const ClientWorkers::Returned &client : workers.TakeReturned()) {
            auto finish = std::make_unique<RequestRead>(client.pipe, GetTickCount64(), options.closeTimeoutMs);
            if (client.open && finish->Start()) finishing.push_back(std::move(finish));
            else done.push_back(finish->Release());
        }
        // Reads whose time is up are stopped all at once before any end is waited for. While every instance is
        // taken, a client's time is its grace for being idle.
        const ULONGLONG checked = GetTickCount64();
        const bool fullNow = full();
        size_t idleGivingWay = 0;
        for (auto *list : {&reading, &finishing})
            for (const auto &read : *list) {
                if (Signalled(read->event())) continue;
                if (checked >= read->deadline()) {
                    read->StopReading();
                } else if (fullNow && checked >= read->since() + kIdleWhileFullMs) {
                    read->StopReading();
                    ++idleGivingWay;
                }
            }
        if (idleGivingWay && !shedLogged) {
            LogMessage(W("OfflineAuth broker: every pipe instance is taken; clients idle %llu ms are disconnected."),
                       kIdleWhileFullMs);
            shedLogged = true;
        }
        for (size_t i = 0; i < finishing.size();) {
            if (!finishing[i]->Stopping() && !Signalled(finishing[i]->event())) {
                ++i;
                continue;
            }
            done.push_back(finishing[i]->Release());
            finishing.erase(finishing.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Requests that are in go to a worker (one that came in just before its time was up as well); clients whose
        // time is up are disconnected.
        ULONGLONG fresh = 0;  // until then a request that may come at once is awaited
        for (size_t i = 0; i < reading.size();) {
            RequestRead &read = *reading[i];
            if (read.Stopping()) {
                const size_t before = done.size();
                serve(read);
                if (done.size() > before && checked >= read.deadline())
                    LogMessage(W("OfflineAuth broker: a client sent no request within %lu ms. Disconnected."),
                               options.requestTimeoutMs);
            } else if (Signalled(read.event())) {
                serve(read);
            } else {
                fresh = std::max(fresh, read.since() + kFreshRequestMs);
                ++i;
                continue;
            }
            reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Instances done with wait for the next client; one that cannot is closed. All are disconnected first, so
        // that clients let go now are not the first to find them free again.
        for (HANDLE pipe : done) DisconnectNamedPipe(pipe);
        for (HANDLE pipe : done) {
            auto listener = std::make_unique<Listener>(pipe);
            if (listener->Listen()) listeners.push_back(std::move(listener));
        }
        done.clear();
        // Requests first: while half the instances still wait for clients, new ones are made only when no request
        // is about to come in.
        if (fresh > checked && listeners.size() >= kMaxListening / 2) topUpAt = fresh;
        else topUpAt = topUp(kMaxListening, 1) ? checked : 0;
        // Spare instances left from a busier moment are closed once no client has been there for a while (closing
        // one that waits for a client could meet a client just coming; one that came is seen to instead).
        if (!reading.empty() || !finishing.empty() || workers.Held() > 0) lastClientAt = checked;
        if (listeners.size() > kMaxListening && checked >= lastClientAt + kSpareListenerMs) {
            std::vector<std::unique_ptr<Listener>> spare;
            spare.insert(spare.end(), std::make_move_iterator(listeners.begin()),
                         std::make_move_iterator(listeners.end() - kMaxListening));
            listeners.erase(listeners.begin(), listeners.end() - kMaxListening);
            for (const auto &l : spare) l->StopListening();
            for (const auto &l : spare) {
                bool connected = false;
                HANDLE pipe = l->Take(connected);
                if (!connected) {
                    CloseHandle(pipe);
                    continue;
                }
                auto read = std::make_unique<RequestRead>(pipe, checked, options.requestTimeoutMs);
                if (read->Start()) reading.push_back(std::move(read));
                else Drop(read->Release());
            }
        }
        if (listeners.size() >= kMaxListening) shedLogged = false;
    }
    for (const auto &l : listeners) l->StopListening();
    for (auto *list : {&reading, &finishing})
        for (const auto &read : *list) read->StopReading();
    listeners.clear();
    reading.clear();
    finishing.clear();
    workers.JoinAll();
    LocalFree(descriptor);
    return 0;
}

void StartOfflineAuthBroker() {
    std::thread([] { RunOfflineAuthBroker(); }).detach();
}
