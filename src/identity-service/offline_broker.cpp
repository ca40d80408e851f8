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
// Instances that wait for clients at the same time, at most.
constexpr size_t kMaxListening = 8;
// A client sends its request right after connecting: making new instances, which takes a while, waits this long
// for such a request to come in first.
constexpr ULONGLONG kFreshRequestMs = 20;
// Instances the broker holds at once, at most (and one more that listens): waiting for a client, reading a request,
// with a worker, or waiting for the client to close after its reply. With the stop and the workers' two events they
// stay within what one wait takes (64 handles).
constexpr size_t kMaxInstances = 56;
// How long a worker waits for a client to take its reply and close before leaving that wait to the broker's loop.
constexpr DWORD kReplyTakenMs = 20;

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
        if (ConnectNamedPipe(pipe_, &ov_) || GetLastError() == ERROR_PIPE_CONNECTED) {
            SetEvent(event_);
            return true;
        }
        pending_ = GetLastError() == ERROR_IO_PENDING;
        return pending_;
    }
    HANDLE event() const { return event_; }
    // After the event: the connected instance, handed over to the caller; null when the connect failed.
    HANDLE Take() {
        DWORD unused = 0;
        const bool connected = !pending_ || GetOverlappedResult(pipe_, &ov_, &unused, TRUE);
        pending_ = false;
        if (!connected) return nullptr;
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
    RequestRead(HANDLE pipe, ULONGLONG connected, DWORD timeoutMs)
        : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), connected_(connected),
          deadline_(connected + timeoutMs) {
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
    ULONGLONG connected() const { return connected_; }
    ULONGLONG deadline() const { return deadline_; }
    // After the event: the request and the pipe, handed over to the caller; false when nothing usable came.
    bool Take(std::string &request, HANDLE &pipe) {
        DWORD got = 0;
        const bool read = GetOverlappedResult(pipe_, &ov_, &got, TRUE) && got > 0;
        started_ = false;
        if (!read) return false;
        request.assign(buffer_, got);
        SecureWipe(buffer_, sizeof buffer_);
        pipe = pipe_;
        pipe_ = nullptr;
        return true;
    }

private:
    HANDLE pipe_;
    HANDLE event_;
    ULONGLONG connected_, deadline_;
    OVERLAPPED ov_{};
    bool started_ = false;
    char buffer_[kOfflineAuthRequestMaxBytes + 1] = {};
};

// The clients whose request is in, answered by at most maxClients workers at once. Workers are started as clients
// need them and then stay, so that a client does not wait for a thread to start.
class ClientWorkers {
public:
    ClientWorkers(DWORD maxClients, const OfflineAuthBrokerOptions &options, HANDLE stop)
        : max_(std::max<DWORD>(maxClients, 1)), options_(options), stop_(stop),
          finished_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), answered_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~ClientWorkers() {
        JoinAll();
        if (finished_) CloseHandle(finished_);
        if (answered_) CloseHandle(answered_);
    }
    ClientWorkers(const ClientWorkers &) = delete;
    ClientWorkers &operator=(const ClientWorkers &) = delete;

    // Set when a client has been finished with after WakeOnFinish.
    HANDLE finished() const { return finished_; }
    // Set when clients have their reply: TakeAnswered hands them over.
    HANDLE answered() const { return answered_; }
    std::vector<HANDLE> TakeAnswered() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<HANDLE> pipes;
        pipes.swap(answeredPipes_);
        return pipes;
    }
    // The next client finished with sets finished(): the caller waits for an instance to be given back.
    void WakeOnFinish() { wakeOnFinish_ = true; }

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
    // Clients handed over and not yet finished with or taken back.
    size_t Held() {
        std::lock_guard<std::mutex> lock(mu_);
        return held_ + answeredPipes_.size();
    }
    // Finishes the clients handed over, drops those answered and not taken, and ends the workers.
    void JoinAll() {
        std::vector<std::thread> all;
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
            all.swap(threads_);
        }
        work_.notify_all();
        for (std::thread &t : all) t.join();
        for (HANDLE pipe : TakeAnswered()) Drop(pipe);
    }

private:
    struct Client {
        HANDLE pipe;
        std::string request;
    };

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
            const bool replied = HandleOfflineAuthRequest(client.pipe, client.request, options_, stop_);
            lock.lock();
            --held_;
            if (replied && answered_) {
                answeredPipes_.push_back(client.pipe);
                SetEvent(answered_);
            } else {
                if (replied) Drop(client.pipe);
                if (wakeOnFinish_.exchange(false) && finished_) SetEvent(finished_);
            }
        }
    }

    const size_t max_;
    const OfflineAuthBrokerOptions options_;
    const HANDLE stop_;
    const HANDLE finished_;
    const HANDLE answered_;
    std::atomic<bool> wakeOnFinish_{false};
    std::mutex mu_;
    std::condition_variable work_;
    std::deque<Client> queue_;
    size_t held_ = 0;                    // queued or being answered
    std::vector<HANDLE> answeredPipes_;  // replied to, for the broker to wait on
    size_t idle_ = 0;  // workers waiting for a client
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
    if (BoundedIo(pipe, true, reply.data(), static_cast<DWORD>(reply.size()), options.ioTimeoutMs, stop, &done) ==
        IoEnd::Done) {
        // The reply stays readable until the pipe is disconnected. A client takes it and closes its end at once;
        // one still there after a moment is left to the caller, so that it holds no worker.
        char scratch[64];
        if (BoundedIo(pipe, false, scratch, sizeof scratch, kReplyTakenMs, stop, &done) == IoEnd::TimedOut)
            return true;
    }
    Drop(pipe);
    return false;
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
    // in takes a worker.
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<RequestRead>> reading;
    std::vector<std::unique_ptr<RequestRead>> finishing;  // answered: until the client closes its end
    ULONGLONG retryCreateAt = 0;  // after a failed CreateNamedPipe, no new instance before this
    ULONGLONG topUpAt = 0;        // new instances are made then, once fresh requests are in
    auto held = [&] { return listeners.size() + reading.size() + finishing.size() + workers.Held(); };
    // Makes instances until `wanted` listen. One always may: the pipe must not go missing while clients are being
    // answered and their instances closed.
    auto topUp = [&](size_t wanted) {
        if (retryCreateAt && GetTickCount64() < retryCreateAt) return;
        retryCreateAt = 0;
        for (;;) {
            if (listeners.size() >= wanted) return;
            if (!listeners.empty() && held() >= kMaxInstances) {
                // Asked before looking again, so that an instance given back meanwhile is not missed.
                workers.WakeOnFinish();
                if (held() >= kMaxInstances) return;
            }
            // While the broker holds no instance, only a first instance will do: never join a pipe that someone
            // else created.
            HANDLE pipe = CreateInstance(options, &attributes, held() == 0);
            if (pipe == INVALID_HANDLE_VALUE) {
                LogMessage(W("OfflineAuth broker: CreateNamedPipe failed (err %lu). Retrying."), GetLastError());
                retryCreateAt = GetTickCount64() + kRetryCreateMs;
                return;
            }
            auto listener = std::make_unique<Listener>(pipe);
            if (!listener->Listen()) {
                // A client that came and went already leaves that instance done with: another one is made.
                if (GetLastError() == ERROR_NO_DATA) continue;
                retryCreateAt = GetTickCount64() + kRetryCreateMs;
                return;
            }
            listeners.push_back(std::move(listener));
        }
    };
    topUp(kMaxListening);
    while (!Stopped(stop)) {
        std::vector<HANDLE> waits;
        for (const auto &l : listeners) waits.push_back(l->event());
        for (const auto &r : reading) waits.push_back(r->event());
        for (const auto &f : finishing) waits.push_back(f->event());
        if (workers.finished()) waits.push_back(workers.finished());  // an instance given back while at the most
        if (workers.answered()) waits.push_back(workers.answered());
        if (stop) waits.push_back(stop);
        // Wake for the first request deadline, and for making instances.
        ULONGLONG wakeAt = retryCreateAt ? retryCreateAt : ~0ULL;
        if (topUpAt) wakeAt = std::min(wakeAt, topUpAt);
        for (const auto &r : reading) wakeAt = std::min(wakeAt, r->deadline());
        for (const auto &f : finishing) wakeAt = std::min(wakeAt, f->deadline());
        const ULONGLONG now = GetTickCount64();
        const DWORD timeout = wakeAt == ~0ULL ? INFINITE
                              : wakeAt <= now ? 0
                                              : static_cast<DWORD>(std::min<ULONGLONG>(wakeAt - now, INFINITE - 1));
        if (waits.empty()) {
            Sleep(timeout == INFINITE ? kRetryCreateMs : timeout);
            continue;
        }
        if (WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout) == WAIT_FAILED) {
            LogMessage(W("OfflineAuth broker: wait failed (err %lu)."), GetLastError());
            break;
        }
        if (Stopped(stop)) break;

        // Clients that connected have their time for the request from now on.
        std::vector<std::unique_ptr<RequestRead>> ended;  // dropped at the end of the pass
        for (size_t i = 0; i < listeners.size();) {
            if (!Signalled(listeners[i]->event())) {
                ++i;
                continue;
            }
            HANDLE pipe = listeners[i]->Take();
            listeners.erase(listeners.begin() + static_cast<std::ptrdiff_t>(i));
            if (!pipe) continue;
            auto read = std::make_unique<RequestRead>(pipe, GetTickCount64(), options.requestTimeoutMs);
            (read->Start() ? reading : ended).push_back(std::move(read));
        }
        // Another instance listens before any is handed on or closed: workers may finish every client meanwhile.
        topUp(1);
        // Clients with their reply are dropped once they close their end (their read ends) or their time is up.
        for (HANDLE pipe : workers.TakeAnswered()) {
            auto finish = std::make_unique<RequestRead>(pipe, GetTickCount64(), options.ioTimeoutMs);
            (finish->Start() ? finishing : ended).push_back(std::move(finish));
        }
        for (size_t i = 0; i < finishing.size();) {
            if (!Signalled(finishing[i]->event()) && GetTickCount64() < finishing[i]->deadline()) {
                ++i;
                continue;
            }
            ended.push_back(std::move(finishing[i]));
            finishing.erase(finishing.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Requests that are in go to a worker; clients whose time is up are disconnected.
        const ULONGLONG checked = GetTickCount64();
        ULONGLONG fresh = 0;  // until then a request that may come at once is awaited
        for (size_t i = 0; i < reading.size();) {
            RequestRead &read = *reading[i];
            if (Signalled(read.event())) {
                std::string request;
                HANDLE pipe = nullptr;
                if (read.Take(request, pipe) && !workers.Serve(pipe, request)) Drop(pipe);
                SecureWipe(request);
            } else if (checked >= read.deadline()) {
                LogMessage(W("OfflineAuth broker: a client sent no request within %lu ms. Disconnected."),
                           options.requestTimeoutMs);
            } else {
                fresh = std::max(fresh, read.connected() + kFreshRequestMs);
                ++i;
                continue;
            }
            ended.push_back(std::move(reading[i]));
            reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Requests first: while half the instances still wait for clients, new ones are made only when no request
        // is about to come in.
        if (fresh > checked && listeners.size() >= kMaxListening / 2) {
            topUpAt = fresh;
        } else {
            topUpAt = 0;
            topUp(kMaxListening);
        }
    }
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
