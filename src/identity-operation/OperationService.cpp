// The service body: start arguments, status reports, the listener thread and one thread per connection.
#include "OperationService.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "QrExports.h"
#include "TraceLog.h"

namespace {

std::atomic<SOCKET> ListenSocket{INVALID_SOCKET};
HANDLE StopEvent = nullptr;
// Set by the listener once its socket listens (or could not); the service reports running only then, so that
// a client connecting right after the start finds the port open.
HANDLE ListeningEvent = nullptr;
SERVICE_STATUS_HANDLE StatusHandle = nullptr;
SERVICE_STATUS Status{};
std::mutex StatusLock;

// The one-time token (narrow) and the user it enrols; guarded by TokenLock.
CRITICAL_SECTION TokenLock;
char EnrollmentToken[65] = {};
WCHAR EnrollmentUser[257] = {};

std::atomic<int> ClientCount{0};

constexpr DWORD kAcceptedControls = 0xC5;  // stop, shutdown, power events, session changes
constexpr int kMaxAcceptFailures = 10;

BOOL ReportStatus(DWORD state, DWORD controls, DWORD exitCode, DWORD checkpoint) {
    std::lock_guard<std::mutex> guard(StatusLock);
    Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    Status.dwCurrentState = state;
    Status.dwControlsAccepted = controls;
    Status.dwWin32ExitCode = exitCode;
    Status.dwServiceSpecificExitCode = 0;
    Status.dwCheckPoint = checkpoint;
    Status.dwWaitHint = 0;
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

// "ENROLL2," + token + ";" after line ends were removed.
bool IsEnrollmentRequest(const std::string &text) {
    return text.size() >= 8 && text.compare(0, 8, "ENROLL2,") == 0 && text.back() == ';';
}

// Compares with the stored token over its whole length (no early exit) and, on a match, takes the user and
// wipes the token: it serves once.
bool TakeUserForToken(const std::string &token, WString *user) {
    bool match = false;
    EnterCriticalSection(&TokenLock);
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
    }
    LeaveCriticalSection(&TokenLock);
    return match;
}

void SendReply(SOCKET client, const std::string &reply) {
    LogMessage(W("Response sent to client"));
    LogMessage(W("%S"), reply.c_str());
    send(client, reply.data(), static_cast<int>(reply.size()), 0);
}

struct ClientStart {
    SOCKET client;
    int number;
};

DWORD WINAPI ClientThread(LPVOID parameter) {
    ClientStart start = *static_cast<ClientStart *>(parameter);
    delete static_cast<ClientStart *>(parameter);
    HandleEnrollmentClient(start.client, start.number);
    return 0;
}

}  // namespace

void HandleEnrollmentClient(SOCKET client, int clientNumber) {
    LogMessage(W("[Client Connected]"));
    DWORD timeout = kClientReceiveTimeoutMs;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    char buffer[512];
    int received = recv(client, buffer, 511, 0);
    if (received <= 0) {
        LogMessage(W("[Client %d] recv returned %d. WSA error: %d"), clientNumber, received,
                   received == 0 ? 0 : WSAGetLastError());
    } else {
        std::string text(buffer, static_cast<size_t>(received));
        SecureZeroMemory(buffer, sizeof buffer);
        LogMessage(W("[Client %d] Command received (%d bytes)."), clientNumber, received);
        std::string command;
        for (char c : text)
            if (c != '\n' && c != '\r') command += c;
        SecureZeroMemory(text.data(), text.size());
        if (!IsEnrollmentRequest(command)) {
            SendReply(client, "INVALID_COMMAND;");
        } else {
            std::string token = command.substr(8, command.size() - 9);
            SecureZeroMemory(command.data(), command.size());
            WString user;
            const bool match = TakeUserForToken(token, &user);
            SecureZeroMemory(token.data(), token.size());
            if (!match) {
                LogMessage(W("[Client %d] Enrollment rejected: missing, wrong or already used token."), clientNumber);
                send(client, "ENROLL_FAILED;", 14, 0);
            } else {
                HRESULT hr = enroll_user_certificate(user.c_str());
                LogMessage(W("Enrollment result for %s: hr=0x%08X"), user.c_str(), hr);
                std::string reply = (SUCCEEDED(hr) ? "ENROLL_SUCCESS," : "ENROLL_FAILED,") + WideToUtf8(user) + ";";
                SendReply(client, reply);
            }
        }
    }
    closesocket(client);
    printf("[Client %d] Disconnected.\n", clientNumber);
    fflush(stdout);
    LogMessage(W("client Disconnected"));
}

DWORD WINAPI RunEnrollmentListener(LPVOID) {
    WSADATA wsa{};
    int error = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (error != 0) LogMessage(W("-> [Server] WSAStartup failed. Error: %d"), error);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        LogMessage(W("-> [Server] socket() failed. WSA error: %d"), WSAGetLastError());
    } else {
        // Nobody else may listen on the port while this service holds it.
        BOOL exclusive = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kEnrollmentPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == SOCKET_ERROR)
            LogMessage(W("-> [Server] bind() on port %d failed. WSA error: %d (10048 = port already in use)"),
                       kEnrollmentPort, WSAGetLastError());
        else if (listen(s, SOMAXCONN) == SOCKET_ERROR)
            LogMessage(W("-> [Server] listen() on port %d failed. WSA error: %d"), kEnrollmentPort, WSAGetLastError());
        ListenSocket = s;
        // A stop that came before the socket was kept closes it here.
        if (WaitForSingleObject(StopEvent, 0) == WAIT_OBJECT_0) {
            SOCKET late = ListenSocket.exchange(INVALID_SOCKET);
            if (late != INVALID_SOCKET) closesocket(late);
        }
    }
    LogMessage(W("-> [Server] Listening on port %d..."), kEnrollmentPort);
    SetEvent(ListeningEvent);

    int failures = 0;
    for (;;) {
        if (WaitForSingleObject(StopEvent, 0) == WAIT_OBJECT_0) break;
        SOCKET client = accept(ListenSocket.load(), nullptr, nullptr);
        if (client != INVALID_SOCKET) {
            failures = 0;
            const int number = ++ClientCount;
            auto *start = new ClientStart{client, number};
            HANDLE thread = CreateThread(nullptr, 0, ClientThread, start, 0, nullptr);
            if (thread) {
                CloseHandle(thread);
            } else {
                // No thread for it: the request is lost, the connection closed.
                delete start;
                closesocket(client);
            }
            continue;
        }
        ++failures;
        if (failures == 1) LogMessage(W("-> [Server] accept() failed. WSA error: %d"), WSAGetLastError());
        if (failures >= kMaxAcceptFailures) {
            LogMessage(W("-> [Server] accept() keeps failing; the listen socket never came up. Stopping the accept loop."));
            break;
        }
        if (WaitForSingleObject(StopEvent, 1000) == WAIT_OBJECT_0) break;
    }
    SOCKET left = ListenSocket.exchange(INVALID_SOCKET);
    if (left != INVALID_SOCKET) closesocket(left);
    return 0;
}

DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control != SERVICE_CONTROL_STOP) return NO_ERROR;
    LogMessage(W("ServiceCtrlHandler: SERVICE_CONTROL_STOP"));
    if (CurrentState() != SERVICE_RUNNING) return NO_ERROR;
    if (!ReportStatus(SERVICE_STOP_PENDING, 0, 0, 4))
        LogMessage(W("TarnWickService: ServiceCtrlHandler: SetServiceStatus returned error"));
    SOCKET s = ListenSocket.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
        shutdown(s, SD_BOTH);
        closesocket(s);
    }
    WSACleanup();
    SetEvent(StopEvent);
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
    if (!StopEvent || !ListeningEvent) {
        DWORD error = GetLastError();
        if (!ReportStatus(SERVICE_STOPPED, 0, error, 1)) LogMessage(W("ServiceMain: SetServiceStatus returned error"));
        OutputDebugStringW(W("TarnWickService: ServiceMain: Exit"));
        return;
    }

    LogMessage(W("ServiceMain: Starting Service Worker Thread"));
    LogMessage(W("Creating Socket Thread - Started"));
    HANDLE listener = CreateThread(nullptr, 0, RunEnrollmentListener, nullptr, 0, nullptr);
    LogMessage(W("Creating Socket Thread - Completed"));
    if (listener) {
        HANDLE waits[2] = {ListeningEvent, listener};
        WaitForMultipleObjects(2, waits, FALSE, 10000);
    }
    if (!ReportStatus(SERVICE_RUNNING, kAcceptedControls, 0, 0))
        LogMessage(W("ServiceMain: SetServiceStatus returned error"));
    if (listener) {
        WaitForSingleObject(listener, INFINITE);
        CloseHandle(listener);
    }

    LogMessage(W("Worker Thread Stop Event signaled"));
    LogMessage(W("Service Worker Thread stopped"));
    if (!ReportStatus(SERVICE_STOPPED, kAcceptedControls, 0, 3))
        LogMessage(W("TarnWickService: ServiceMain: SetServiceStatus returned error"));
    LogMessage(W("ServiceMain: Exit"));
    OutputDebugStringW(W("TarnWickService: ServiceMain: Exit"));
}
