// The service body: start arguments, status reports, the listener thread, and a thread for each connection once its
// request is whole.
#include "OperationService.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "QrExports.h"
#include "TraceLog.h"

namespace {

std::atomic<SOCKET> ListenSocket{INVALID_SOCKET};
HANDLE StopEvent = nullptr;
// Set by the listener once its socket listens or could not; ListenError then holds why not (0: it listens). The
// service reports running only once it listens, so that a client connecting right after the start finds this
// service on the port and never whatever else may hold it.
HANDLE ListeningEvent = nullptr;
std::atomic<DWORD> ListenError{0};
std::atomic<bool> WinsockStarted{false};
SERVICE_STATUS_HANDLE StatusHandle = nullptr;
SERVICE_STATUS Status{};
std::mutex StatusLock;

// The one-time token (narrow) and the user it enrols; guarded by TokenLock. So are the count of enrolments
// running and whether the service is stopping: once it is, no enrolment starts, and the stop waits for those
// running (EnrollmentsDone is set while none runs).
CRITICAL_SECTION TokenLock;
char EnrollmentToken[65] = {};
WCHAR EnrollmentUser[257] = {};
int EnrollmentsRunning = 0;
bool Stopping = false;
HANDLE EnrollmentsDone = nullptr;

std::atomic<int> ClientCount{0};

constexpr DWORD kAcceptedControls = 0xC5;  // stop, shutdown, power events, session changes
constexpr int kAcceptBatch = 128;          // accepts between two looks at the connections already there
// Once descriptors or buffers ran out, the listener keeps this many fewer pending connections than it held then,
// so that a request that becomes whole still finds descriptors for its enrolment and the service for its files.
constexpr size_t kWorkHeadroom = 128;

BOOL ReportStatus(DWORD state, DWORD controls, DWORD exitCode, DWORD checkpoint, DWORD waitHint = 0) {
    std::lock_guard<std::mutex> guard(StatusLock);
    Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    Status.dwCurrentState = state;
    Status.dwControlsAccepted = controls;
    Status.dwWin32ExitCode = exitCode;
    Status.dwServiceSpecificExitCode = 0;
    Status.dwCheckPoint = checkpoint;
    Status.dwWaitHint = waitHint;
    return SetServiceStatus(StatusHandle, &Status);
}

DWORD CurrentState() {
    std::lock_guard<std::mutex> guard(StatusLock);
    return Status.dwCurrentState;
}

// Start arguments: the token (exactly 64 characters) and the user (1 to 256 characters).
bool TakeStartArguments(DWORD argc, LPWSTR *argv) {
    if (argc < 3 || !argv || !argv[1] || !argv[2]) return false;
    const size_t tokenLength = lstrlenW(argv[1]);
    const size_t userLength = lstrlenW(argv[2]);
    if (tokenLength != 64 || userLength < 1 || userLength > 256) return false;
    EnterCriticalSection(&TokenLock);
    for (size_t i = 0; i < 64; ++i) EnrollmentToken[i] = static_cast<char>(argv[1][i] & 0xFF);
    EnrollmentToken[64] = '\0';
    lstrcpynW(EnrollmentUser, argv[2], 257);
    LeaveCriticalSection(&TokenLock);
    SecureZeroMemory(argv[1], tokenLength * sizeof(WCHAR));
    return true;
}

enum class TokenCheck { Match, NoMatch, Stopping };

// Compares with the stored token over its whole length (no early exit) and, on a match, takes the user, wipes the
// token (it serves once) and counts the enrolment as running until EndEnrollment. Once the service is stopping,
// no enrolment starts.
TokenCheck TakeUserForToken(const std::string &token, WString *user) {
    bool match = false;
    EnterCriticalSection(&TokenLock);
    if (Stopping) {
        LeaveCriticalSection(&TokenLock);
        return TokenCheck::Stopping;
    }
    const size_t stored = strnlen(EnrollmentToken, 64);
    if (stored != 0 && stored == token.size()) {
        unsigned char diff = 0;
        for (size_t i = 0; i < stored; ++i)
            diff |= static_cast<unsigned char>(EnrollmentToken[i] ^ token[i]);
        match = diff == 0;
    }
    if (match) {
        *user = EnrollmentUser;
        SecureZeroMemory(EnrollmentToken, sizeof EnrollmentToken);
        if (EnrollmentsRunning++ == 0) ResetEvent(EnrollmentsDone);
    }
    LeaveCriticalSection(&TokenLock);
    return match ? TokenCheck::Match : TokenCheck::NoMatch;
}

void EndEnrollment() {
    EnterCriticalSection(&TokenLock);
    if (--EnrollmentsRunning == 0) SetEvent(EnrollmentsDone);
    LeaveCriticalSection(&TokenLock);
}

// From now on no enrolment starts.
void MarkStopping() {
    EnterCriticalSection(&TokenLock);
    Stopping = true;
    LeaveCriticalSection(&TokenLock);
}

void SendReply(SOCKET client, const std::string &reply) {
    LogMessage(W("Response sent to client"));
    LogMessage(W("%S"), reply.c_str());
    send(client, reply.data(), static_cast<int>(reply.size()), 0);
}

// The most a request may take: what arrives past it can never make one.
constexpr size_t kMaxRequestBytes = 511;

// The bytes of a request with the line ends left out.
std::string WithoutLineEnds(const std::string &received) {
    std::string command;
    command.reserve(received.size());
    for (char c : received)
        if (c != '\n' && c != '\r') command += c;
    return command;
}

enum class Received { Partial, Request, NotARequest };

// What the bytes a connection sent so far come to, line ends left out: a request ("ENROLL2," ... ";"), the start
// of one, or something that no further bytes make a request.
Received Classify(const std::string &received) {
    static constexpr char kPrefix[] = "ENROLL2,";
    if (received.size() > kMaxRequestBytes) return Received::NotARequest;
    size_t length = 0;
    char last = 0;
    for (char c : received) {
        if (c == '\n' || c == '\r') continue;
        if (length < 8 && c != kPrefix[length]) return Received::NotARequest;
        ++length;
        last = c;
    }
    return length > 8 && last == ';' ? Received::Request : Received::Partial;
}

void Wipe(std::string &text) {
    SecureZeroMemory(text.data(), text.size());
    text.clear();
}

struct ClientStart {
    SOCKET client;
    int number;
    std::string request;
};

DWORD WINAPI ClientThread(LPVOID parameter) {
    auto *start = static_cast<ClientStart *>(parameter);
    HandleEnrollmentClient(start->client, start->number, start->request);
    delete start;
    return 0;
}

// A whole request on a thread of its own: its token is checked and the enrolment may run for minutes.
void StartClient(SOCKET client, int number, std::string &request) {
    // The thread writes its reply with a plain blocking send.
    ULONG blocking = 0;
    ioctlsocket(client, FIONBIO, &blocking);
    auto *start = new ClientStart{client, number, std::move(request)};
    HANDLE thread = CreateThread(nullptr, 0, ClientThread, start, 0, nullptr);
    if (thread) {
        CloseHandle(thread);
    } else {
        // No thread for it: the request is lost, the connection closed.
        LogMessage(W("[Client %d] No thread for the request (error %lu); the connection is closed."), number,
                   GetLastError());
        Wipe(start->request);
        delete start;
        closesocket(client);
    }
}

// 0 when the socket listens on the port, else the failing step's error (traced).
DWORD OpenListenSocket(SOCKET *out) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        LogMessage(W("-> [Server] socket() failed. WSA error: %d"), error);
        return static_cast<DWORD>(error);
    }
    // Nobody else may listen on the port while this service holds it.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kEnrollmentPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    if (bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == SOCKET_ERROR) {
        error = WSAGetLastError();
        LogMessage(W("-> [Server] bind() on port %d failed. WSA error: %d (10048 = port already in use)"),
                   kEnrollmentPort, error);
    } else if (listen(s, SOMAXCONN) == SOCKET_ERROR) {
        error = WSAGetLastError();
        LogMessage(W("-> [Server] listen() on port %d failed. WSA error: %d"), kEnrollmentPort, error);
    } else {
        // Accepting only what the last look found ready: an accept never waits for a connection that went away.
        ULONG nonBlocking = 1;
        if (ioctlsocket(s, FIONBIO, &nonBlocking) == SOCKET_ERROR) error = WSAGetLastError();
    }
    if (error != 0) {
        closesocket(s);
        return static_cast<DWORD>(error);
    }
    *out = s;
    return 0;
}

// Whether the socket is still a listening socket: an accept failure on one that is not ends the loop.
bool StillListening(SOCKET s) {
    BOOL listening = FALSE;
    int size = sizeof listening;
    return getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char *>(&listening), &size) == 0 && listening;
}

bool StopRequested() { return WaitForSingleObject(StopEvent, 0) == WAIT_OBJECT_0; }

// Accepted connections whose request is not whole yet, oldest first: they cost no thread, only a place in the
// listener's poll and what they sent so far (at most one byte past the most a request may take). Only the
// listener's thread touches them.
struct PendingConnection {
    SOCKET socket;
    int number;
    ULONGLONG since;
    std::string received;
};

void Close(PendingConnection &c) {
    Wipe(c.received);
    closesocket(c.socket);
}

void CloseFirst(std::vector<PendingConnection> &pending, size_t count) {
    for (size_t i = 0; i < count; ++i) Close(pending[i]);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
}

// The listener's trace lines about single connections it ends itself: at most kTracedPerSecond a second, and then a
// count of the rest, so that a flood of such connections does not keep the listener writing its log.
class ConnectionTrace {
public:
    // Whether a line about one more connection may be written now.
    bool Take(ULONGLONG now) {
        Flush(now);
        if (traced_ < kTracedPerSecond) {
            ++traced_;
            return true;
        }
        ++untraced_;
        return false;
    }
    // Closes the oldest `count` pending connections to make room: counted, traced once a second.
    void Shed(std::vector<PendingConnection> &pending, size_t count) {
        CloseFirst(pending, count);
        shed_ += static_cast<unsigned>(count);
    }
    // Once the second is over: the count of connections left untraced in it.
    void Flush(ULONGLONG now) {
        if (now - since_ < 1000) return;
        if (untraced_)
            LogMessage(W("-> [Server] %u more connection(s) ended before a whole request; not traced one by one."),
                       untraced_);
        if (shed_)
            LogMessage(W("-> [Server] Closed %u of the oldest connection(s) without a whole request to keep "
                         "descriptors for the enrolments."),
                       shed_);
        since_ = now;
        traced_ = untraced_ = shed_ = 0;
    }

private:
    static constexpr unsigned kTracedPerSecond = 10;
    ULONGLONG since_ = 0;
    unsigned traced_ = 0, untraced_ = 0, shed_ = 0;
};

// Bytes that are no request, and never will be, get the protocol's answer; the connection is closed. The reply is
// short enough for any socket's send buffer, so the non-blocking send never waits.
void AnswerNotARequest(PendingConnection &c, bool traced) {
    static constexpr char kReply[] = "INVALID_COMMAND;";
    if (traced) {
        LogMessage(W("[Client %d] Not an enrollment request (%u bytes)."), c.number,
                   static_cast<unsigned>(c.received.size()));
        SendReply(c.socket, kReply);
    } else {
        send(c.socket, kReply, sizeof kReply - 1, 0);
    }
    Close(c);
}

// Reads what the connection has for us without waiting: true once it is done with here (its whole request gone
// to a thread, answered or closed), false while its request is still partial.
bool ReadPending(PendingConnection &c, ConnectionTrace &trace) {
    char buffer[kMaxRequestBytes + 1];
    const size_t room = sizeof buffer - c.received.size();
    const int got = recv(c.socket, buffer, static_cast<int>(room), 0);
    const int error = got < 0 ? WSAGetLastError() : 0;
    if (error == WSAEWOULDBLOCK) return false;
    if (got <= 0) {
        const bool traced = trace.Take(GetTickCount64());
        if (c.received.empty()) {
            // Nothing arrived: no reply.
            if (traced) LogMessage(W("[Client %d] recv returned %d. WSA error: %d"), c.number, got, error);
            Close(c);
        } else if (got == 0) {
            // The peer's end came before a whole request: what it sent is all there is.
            AnswerNotARequest(c, traced);
        } else {
            if (traced)
                LogMessage(W("[Client %d] Reset before a whole request (%u bytes). WSA error: %d"), c.number,
                           static_cast<unsigned>(c.received.size()), error);
            Close(c);
        }
        return true;
    }
    if (c.received.empty()) c.received.reserve(sizeof buffer);  // one buffer: no copy of the bytes is left behind
    c.received.append(buffer, static_cast<size_t>(got));
    SecureZeroMemory(buffer, sizeof buffer);
    switch (Classify(c.received)) {
    case Received::Partial: return false;
    case Received::Request: StartClient(c.socket, c.number, c.received); return true;
    case Received::NotARequest: AnswerNotARequest(c, trace.Take(GetTickCount64())); return true;
    }
    return false;
}

// Once descriptors or buffers ran out with `held` pending connections: the most the listener keeps from then on.
size_t PendingCeiling(size_t held) {
    return held > 2 * kWorkHeadroom ? held - kWorkHeadroom : std::max<size_t>(held / 2, 1);
}

// Connections whose bound has passed, from the front: what each has waiting is read first (a listener that was
// kept from running must not end a request that came in time), then silent ones are closed, those with a partial
// request get the answer for what they sent. Traced as counts.
void EndExpired(std::vector<PendingConnection> &pending, ULONGLONG now, ConnectionTrace &trace) {
    size_t expired = 0, silent = 0, done = 0;
    for (; expired < pending.size() && now - pending[expired].since >= kWholeRequestMs; ++expired) {
        PendingConnection &c = pending[expired];
        if (ReadPending(c, trace)) {
            ++done;
        } else if (c.received.empty()) {
            ++silent;
            Close(c);
        } else {
            AnswerNotARequest(c, false);
        }
    }
    if (!expired) return;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(expired));
    if (silent)
        LogMessage(W("-> [Server] Closed %u connection(s) that sent nothing within %u ms."),
                   static_cast<unsigned>(silent), kWholeRequestMs);
    if (expired > silent + done)
        LogMessage(W("-> [Server] Answered %u connection(s) whose request was not whole within %u ms."),
                   static_cast<unsigned>(expired - silent - done), kWholeRequestMs);
}

// The accept loop: 0 after a stop, or the accept error once the listen socket is gone. A connection is read here,
// without waiting, until its request is whole; only then does it get a thread, so that silent, slow, partial,
// half-closed or reset connections block nobody and cost no thread. One whose request is not whole within
// kWholeRequestMs of its accept is ended. An accept failing for a passing cause is tried again after a back-off;
// when the cause is that descriptors or buffers ran out, the older half of the pending connections is closed
// first, and from then on the listener keeps fewer pending connections than it held then (PendingCeiling),
// closing the older half when it gets there, so that the descriptors do not run out again under the enrolments.
// The ceiling holds while it keeps out a crowd of connections (more than twice kWorkHeadroom), which would take
// the descriptors again; it is lifted once accepts have worked for kWholeRequestMs with neither a shortage nor such
// a crowd, so that a shortage that came and went (descriptors held elsewhere for a while) limits nothing for good.
DWORD ServeConnections(SOCKET listenSocket, std::vector<PendingConnection> &pending) {
    std::vector<WSAPOLLFD> fds;
    DWORD backoff = 0;       // the current back-off; 0 while accepting works
    ULONGLONG acceptAt = 0;  // during a back-off: when to accept again
    int failures = 0, lastError = 0;
    size_t ceiling = SIZE_MAX;  // the most pending connections kept; lowered each time descriptors run out
    ULONGLONG heldSince = 0;    // the last shortage, or the last crowd kept out by the ceiling
    ConnectionTrace trace;
    for (;;) {
        if (StopRequested()) return 0;
        ULONGLONG now = GetTickCount64();
        EndExpired(pending, now, trace);
        trace.Flush(now);
        if (ceiling != SIZE_MAX && backoff == 0 && now - heldSince >= kWholeRequestMs) {
            ceiling = SIZE_MAX;
            LogMessage(W("-> [Server] No descriptor shortage for %u ms: pending connections are no longer limited."),
                       kWholeRequestMs);
        }

        const bool accepting = backoff == 0 || now >= acceptAt;
        ULONGLONG wait = 1000;  // the stop event is looked at this often at least
        if (!pending.empty()) wait = std::min<ULONGLONG>(wait, pending.front().since + kWholeRequestMs - now);
        if (!accepting) wait = std::min<ULONGLONG>(wait, acceptAt - now);
        fds.clear();
        if (accepting) fds.push_back(WSAPOLLFD{listenSocket, POLLRDNORM, 0});
        for (const PendingConnection &c : pending) fds.push_back(WSAPOLLFD{c.socket, POLLRDNORM, 0});
        if (fds.empty()) {
            if (WaitForSingleObject(StopEvent, static_cast<DWORD>(wait)) == WAIT_OBJECT_0) return 0;
            continue;
        }
        if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(wait)) == SOCKET_ERROR) {
            // Nothing was looked at; try again shortly.
            if (WaitForSingleObject(StopEvent, kFirstAcceptBackoffMs) == WAIT_OBJECT_0) return 0;
            continue;
        }
        if (StopRequested()) return 0;

        // Connections with something to read (bytes, their end or an error) are read; the rest keep their order.
        const size_t first = accepting ? 1 : 0;
        size_t kept = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (fds[first + i].revents != 0 && ReadPending(pending[i], trace)) continue;
            if (kept != i) pending[kept] = std::move(pending[i]);
            ++kept;
        }
        pending.resize(kept);
        if (!accepting || fds[0].revents == 0) continue;

        for (int i = 0; i < kAcceptBatch; ++i) {
            if (pending.size() >= ceiling) {
                if (pending.size() > 2 * kWorkHeadroom) heldSince = now;
                trace.Shed(pending, (pending.size() + 1) / 2);
            }
            SOCKET client = accept(listenSocket, nullptr, nullptr);
            now = GetTickCount64();
            if (client != INVALID_SOCKET) {
                // Read without waiting; a client sends its request as soon as it is connected, so it is often
                // there already. Its time runs from here.
                ULONG nonBlocking = 1;
                ioctlsocket(client, FIONBIO, &nonBlocking);
                pending.push_back(PendingConnection{client, ++ClientCount, now, std::string()});
                if (ReadPending(pending.back(), trace)) pending.pop_back();
                if (failures)
                    LogMessage(W("-> [Server] accept() works again after %d failure(s); the last WSA error was %d."),
                               failures, lastError);
                failures = 0;
                backoff = 0;
                continue;
            }
            const int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) break;
            if (StopRequested()) return 0;
            if (!StillListening(listenSocket)) {
                LogMessage(W("-> [Server] accept() failed and the listen socket is gone. WSA error: %d. Stopping the "
                             "accept loop."),
                           error);
                return error != 0 ? static_cast<DWORD>(error) : static_cast<DWORD>(WSAENOTSOCK);
            }
            // Out of descriptors or buffers, the pending connections give room to new ones.
            if (error == WSAEMFILE || error == WSAENOBUFS) {
                ceiling = PendingCeiling(pending.size());
                heldSince = now;
                const size_t shed = (pending.size() + 1) / 2;
                CloseFirst(pending, shed);
                LogMessage(W("-> [Server] No descriptors or buffers left: closed the %u oldest connection(s) that "
                             "had sent no whole request."),
                           static_cast<unsigned>(shed));
            }
            if (++failures == 1) LogMessage(W("-> [Server] accept() failed. WSA error: %d"), error);
            lastError = error;
            backoff = backoff == 0 ? kFirstAcceptBackoffMs : std::min(backoff * 2, kLastAcceptBackoffMs);
            acceptAt = now + backoff;
            break;
        }
    }
}

// Once the listener has ended: waits for the enrolments running, at most kEnrollmentStopWaitMs, reporting stop
// pending with a new checkpoint every kStopCheckpointMs (after the control handler's 4).
void WaitForEnrollments() {
    MarkStopping();
    const ULONGLONG start = GetTickCount64();
    DWORD checkpoint = 4;
    while (WaitForSingleObject(EnrollmentsDone, kStopCheckpointMs) == WAIT_TIMEOUT) {
        if (checkpoint == 4) LogMessage(W("ServiceMain: waiting for the enrollment in progress to answer before stopping."));
        if (GetTickCount64() - start >= kEnrollmentStopWaitMs) {
            LogMessage(W("ServiceMain: the enrollment in progress did not answer within %u seconds; stopping anyway."),
                       kEnrollmentStopWaitMs / 1000);
            return;
        }
        if (!ReportStatus(SERVICE_STOP_PENDING, 0, 0, ++checkpoint, 2 * kStopCheckpointMs))
            LogMessage(W("ServiceMain: SetServiceStatus returned error"));
    }
}

}  // namespace

void HandleEnrollmentClient(SOCKET client, int clientNumber, std::string &request) {
    LogMessage(W("[Client Connected]"));
    LogMessage(W("[Client %d] Command received (%u bytes)."), clientNumber, static_cast<unsigned>(request.size()));
    std::string command = WithoutLineEnds(request);
    Wipe(request);
    // "ENROLL2," + token + ";": the token is everything between.
    std::string token = command.substr(8, command.size() - 9);
    Wipe(command);
    WString user;
    const TokenCheck check = TakeUserForToken(token, &user);
    Wipe(token);
    if (check != TokenCheck::Match) {
        if (check == TokenCheck::Stopping)
            LogMessage(W("[Client %d] Enrollment rejected: the service is stopping."), clientNumber);
        else
            LogMessage(W("[Client %d] Enrollment rejected: missing, wrong or already used token."), clientNumber);
        send(client, "ENROLL_FAILED;", 14, 0);
    } else {
        HRESULT hr = enroll_user_certificate(user.c_str());
        LogMessage(W("Enrollment result for %s: hr=0x%08X"), user.c_str(), hr);
        std::string reply = (SUCCEEDED(hr) ? "ENROLL_SUCCESS," : "ENROLL_FAILED,") + WideToUtf8(user) + ";";
        SendReply(client, reply);
        // A stop waits until the client has its answer.
        EndEnrollment();
    }
    closesocket(client);
    printf("[Client %d] Disconnected.\n", clientNumber);
    fflush(stdout);
    LogMessage(W("client Disconnected"));
}

DWORD WINAPI RunEnrollmentListener(LPVOID) {
    WSADATA wsa{};
    const int started = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (started != 0) LogMessage(W("-> [Server] WSAStartup failed. Error: %d"), started);
    WinsockStarted = started == 0;
    SOCKET s = INVALID_SOCKET;
    const DWORD error = OpenListenSocket(&s);
    if (error == 0) {
        ListenSocket = s;
        LogMessage(W("-> [Server] Listening on port %d..."), kEnrollmentPort);
    }
    ListenError = error;
    SetEvent(ListeningEvent);
    if (error != 0) return error;

    std::vector<PendingConnection> pending;
    const DWORD ended = ServeConnections(s, pending);
    CloseFirst(pending, pending.size());
    // The control handler closes the socket on a stop; otherwise it is closed here.
    SOCKET left = ListenSocket.exchange(INVALID_SOCKET);
    if (left != INVALID_SOCKET) closesocket(left);
    return ended;
}

DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control != SERVICE_CONTROL_STOP) return NO_ERROR;
    LogMessage(W("ServiceCtrlHandler: SERVICE_CONTROL_STOP"));
    if (CurrentState() != SERVICE_RUNNING) return NO_ERROR;
    MarkStopping();
    if (!ReportStatus(SERVICE_STOP_PENDING, 0, 0, 4))
        LogMessage(W("TarnWickService: ServiceCtrlHandler: SetServiceStatus returned error"));
    // The event first: the listener then takes whatever its closed socket gives for the stop. Winsock ends only
    // after the enrolments running have answered (ServiceMain).
    SetEvent(StopEvent);
    SOCKET s = ListenSocket.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
        shutdown(s, SD_BOTH);
        closesocket(s);
    }
    return NO_ERROR;
}

VOID WINAPI ServiceMain(DWORD argc, LPWSTR *argv) {
    SetLogName("KELVARO_ID_OPR");
    LogMessage(W("ServiceMain: Entry"));
    InitializeCriticalSection(&TokenLock);
    if (TakeStartArguments(argc, argv)) {
        LogMessage(W("ServiceMain: enrollment requested for user '%s'."), EnrollmentUser);
    } else {
        LogMessage(W("ServiceMain: started without enrollment parameters; enrollment requests will be rejected."));
    }

    StatusHandle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceCtrlHandler, nullptr);
    if (!StatusHandle) {
        LogMessage(W("ServiceMain: RegisterServiceCtrlHandler returned error"));
        OutputDebugStringW(W("TarnWickService: ServiceMain: Exit"));
        return;
    }
    if (!ReportStatus(SERVICE_START_PENDING, kAcceptedControls, 0, 0))
        LogMessage(W("ServiceMain: SetServiceStatus returned error"));

    StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ListeningEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EnrollmentsDone = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!StopEvent || !ListeningEvent || !EnrollmentsDone) {
        DWORD error = GetLastError();
        if (!ReportStatus(SERVICE_STOPPED, 0, error, 1)) LogMessage(W("ServiceMain: SetServiceStatus returned error"));
        OutputDebugStringW(W("TarnWickService: ServiceMain: Exit"));
        return;
    }

    LogMessage(W("ServiceMain: Starting Service Worker Thread"));
    LogMessage(W("Creating Socket Thread - Started"));
    HANDLE listener = CreateThread(nullptr, 0, RunEnrollmentListener, nullptr, 0, nullptr);
    LogMessage(W("Creating Socket Thread - Completed"));
    // The exit code the service stops with: why it could not listen, or why its listen socket went away.
    DWORD exitCode = 0;
    if (!listener) {
        exitCode = GetLastError();
    } else {
        HANDLE waits[2] = {ListeningEvent, listener};
        WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (WaitForSingleObject(ListeningEvent, 0) != WAIT_OBJECT_0) exitCode = ERROR_GEN_FAILURE;  // ended mute
        else exitCode = ListenError;
    }
    if (exitCode != 0) {
        LogMessage(W("ServiceMain: the service cannot take enrollment requests (error %lu); it stops."), exitCode);
    } else {
        if (!ReportStatus(SERVICE_RUNNING, kAcceptedControls, 0, 0))
            LogMessage(W("ServiceMain: SetServiceStatus returned error"));
        WaitForSingleObject(listener, INFINITE);
        if (!GetExitCodeThread(listener, &exitCode)) exitCode = GetLastError();
        if (exitCode != 0) LogMessage(W("ServiceMain: the listener ended with error %lu; the service stops."), exitCode);
        WaitForEnrollments();
    }
    if (listener) {
        WaitForSingleObject(listener, INFINITE);
        CloseHandle(listener);
    }
    if (WinsockStarted) WSACleanup();

    LogMessage(W("Worker Thread Stop Event signaled"));
    LogMessage(W("Service Worker Thread stopped"));
    if (!ReportStatus(SERVICE_STOPPED, kAcceptedControls, exitCode, 3))
        LogMessage(W("TarnWickService: ServiceMain: SetServiceStatus returned error"));
    LogMessage(W("ServiceMain: Exit"));
    OutputDebugStringW(W("TarnWickService: ServiceMain: Exit"));
}
