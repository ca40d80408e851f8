// Enrolment through the operation service: server account, service reconfiguration, the one-shot exchange on
// the loop-back socket, and the restore of the service whatever happened after its account was changed.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <lm.h>
#include <ntsecapi.h>
#include <winsvc.h>

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>

#include "EnrollmentSocket.h"
#include "CertificateDiagnostics.h"
#include "CspContainers.h"
#include "account_lookup.h"
#include "api_client.h"
#include "ciphers.h"
#include "offline_vault.h"
#include "settings_store.h"
#include "trace_log.h"

#ifndef STATUS_SUCCESS
// NTSTATUS success value that the LSA results are compared with; it is defined here only when the
// included headers lack it.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif

namespace {

// The system's own text for a code, or empty.
WString SystemMessage(DWORD code) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
    // message, hence the cast of &message. The buffer is released with LocalFree whether or not
    // any text came back.
    LPWSTR message = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    // n counts the characters written, without the terminator, so the text is built from exactly
    // those; an n of zero (no text for the code) gives an empty result.
    WString text = n && message ? WString(message, n) : WString();
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == W('\r') || text.back() == W('\n'))) text.pop_back();
    // System texts end in CR LF, which the loop above strips so the text can sit inside a log
    // line.
    return text;
}

// Zeroes the bytes in place before clear, so the secret is not left in the capacity that clear
// keeps.
void Wipe(std::string &s) {
    if (!s.empty()) SecureZeroMemory(s.data(), s.size());
    s.clear();
}

void Wipe(WString &s) {
    // The byte count is characters times sizeof(WCHAR); a count in characters alone would zero
    // only half the buffer.
    if (!s.empty()) SecureZeroMemory(s.data(), s.size() * sizeof(WCHAR));
    s.clear();
}

// Converts from the ANSI code page; null, empty or unconvertible text all give an empty string.
WString AnsiToWide(const char *text) {
    if (!text || !*text) return WString();
    // With -1 as the length, the count includes the terminator: "ab" gives 3. So an n of 1 means
    // empty text and an n of 0 means a failed conversion.
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 1) return WString();
    WString out(static_cast<size_t>(n), W('\0'));
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    // Drops the terminator that the second call wrote, leaving n - 1 characters.
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// UTF-8 without control characters.
bool IsPasswordText(const std::string &text) {
    // Any byte below 0x20, or equal to 0x7F, rejects the text before the UTF-8 check; bytes from
    // 0x80 up pass here and are left to MB_ERR_INVALID_CHARS.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    // An empty text is accepted here; FetchEnrollmentAccount then only traces it and still
    // succeeds.
    return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                               nullptr, 0) > 0;
}

// Holds the server's answer. password first holds the encrypted text and then the plaintext, and
// the destructor wipes it on every return path of the caller.
struct EnrollmentAccount {
    std::string userName, password, logonName, domainName;
    ~EnrollmentAccount() { Wipe(password); }
};

// Steps 1-4: the account from the server, its password decrypted. False (after its trace line) on any failure.
bool FetchEnrollmentAccount(const char *sessionId, EnrollmentAccount *account) {
    // Posts an empty JSON object for the session, sending a null sessionId as an empty one. Any
    // status other than 200 fails, with the transport error and the body traced.
    ApiResponse answer = ApiPost(kEnrollmentUserPath, sessionId ? sessionId : "", "{}");
    if (answer.status_code != 200) {
        LogMessage(W("Failed to fetch enrollment user. URL: %S Error Code: [%d] Transport error: [%d] %S Response: %S"),
                   kEnrollmentUserPath, static_cast<int>(answer.status_code), static_cast<int>(answer.error.code),
                   answer.error.message.c_str(), answer.text.c_str());
        return false;
    }
    try {
        nlohmann::json body = nlohmann::json::parse(answer.text);
        // at() throws when Success is missing. The catch below turns every such throw, including
        // one for a body that is not JSON, into a false return.
        const nlohmann::json &success = body.at("Success");
        if (!success.is_boolean()) throw std::runtime_error("Success is not a boolean");
        if (!success.get<bool>()) {
            auto message = body.find("Message");
            std::string text = message != body.end() && message->is_string() ? message->get<std::string>() : "";
            LogMessage(W("Failed to fetch enrollment user. URL: %S Error Code: [%d] Success=false Message: %S"),
                       kEnrollmentUserPath, static_cast<int>(answer.status_code), text.c_str());
            return false;
        }
        const nlohmann::json &data = body.at("Data");
        // Each field must exist and be a string, or get<std::string> throws into the catch. Fields
        // set before a throw stay set, but the caller returns on false.
        account->userName = data.at("UserName").get<std::string>();
        std::string encrypted = data.at("Password").get<std::string>();
        account->logonName = data.at("LogonName").get<std::string>();
        account->domainName = data.at("DomainName").get<std::string>();
        // The ciphertext goes into password through swap, so the decryption below reads it from
        // that member.
        account->password.swap(encrypted);
    } catch (const std::exception &e) {
        LogMessage(W("Failed to parse enrollment user response. URL: %S Error: %S"), kEnrollmentUserPath, e.what());
        return false;
    }
    LogMessage(W("Enrollment User Name: %S"), account->userName.c_str());
    LogMessage(W("Enrollment Logon Name: %S"), account->logonName.c_str());
    LogMessage(W("Enrollment Domain Name: %S"), account->domainName.c_str());

    // The key text is the user name, a colon and the application secret; it is wiped on both
    // outcomes.
    std::string key = account->userName + ":" + GetAppSecret();
    std::string encrypted;
    // encrypted takes the ciphertext and leaves password empty, so the assignment below writes the
    // plaintext into it.
    encrypted.swap(account->password);
    try {
        account->password = AesCbcDecrypt(key, encrypted);
    } catch (const std::exception &) {
        Wipe(key);  // AesCbcDecrypt has traced its reason
        return false;
    }
    Wipe(key);
    // CBC under a wrong key still unpads now and then (about once in 256 tries) and gives bytes that are no
    // password; taken for one, they would reconfigure the service for nothing.
    if (!IsPasswordText(account->password)) {
        LogMessage(W("Enrollment user password could not be decrypted (not a text) - check the Secret registry value."));
        Wipe(account->password);
        return false;
    }
    // An empty plaintext passes IsPasswordText and is still returned as a success, only with this
    // trace.
    if (account->password.empty())
        LogMessage(W("Enrollment user password could not be decrypted (empty result) - check the Secret registry value."));
    return true;
}

// needed receives the size the call asked for and is ignored; the fixed SERVICE_STATUS_PROCESS
// buffer is what the SC_STATUS_PROCESS_INFO level fills.
bool QueryProcessStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS *status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(status), sizeof *status,
                                &needed) != FALSE;
}

// Bounded wait until the service has taken its start: true once it reports running, which it does only once it
// listens. *status is the state it was last seen in. The client connects only once, so it must not race the
// service's listener, and it never connects while the service is not running: the port may then be another
// program's.
bool WaitForServiceRunning(SC_HANDLE service, SERVICE_STATUS_PROCESS *status) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        *status = SERVICE_STATUS_PROCESS{};
        // The status is cleared before each query, so a failed query leaves a zero state. The
        // caller reads that state as neither stopped nor failed with a code.
        if (!QueryProcessStatus(service, status)) return false;
        if (status->dwCurrentState == SERVICE_RUNNING) return true;
        if (status->dwCurrentState == SERVICE_STOPPED) return false;
        // Stop pending: a service that would not stop, and that listens no more.
        if (status->dwCurrentState != SERVICE_START_PENDING) return false;
        // The bound is kServiceStartWaitMs, counted from the first query; polls are 50 ms apart.
        if (GetTickCount64() - start > kServiceStartWaitMs) {
            LogMessage(W("Timeout waiting for the service to run (current state %lu)"), status->dwCurrentState);
            return false;
        }
        Sleep(50);
    }
}

// The user's containers on the card as they are now.
std::vector<EnrollmentContainerEntry> UserContainersOnCard(const WString &user) {
    // The found/none result is dropped: an empty list stands for no containers. Both the snapshot
    // and the later check go through here.
    std::vector<EnrollmentContainerEntry> entries;
    FindUserContainersForEnrollment(user, entries);
    return entries;
}

// After a success reply: whether the card now holds a container of the user with a certificate that was not on it
// before the command. A reply alone proves nothing about the card.
bool EnrolledContainerFound(const WString &user, const std::vector<EnrollmentContainerEntry> &before) {
    // Compares whole DER certificates. With before holding A and B and the card now holding A, B
    // and C, C is unknown and proves the enrolment. With an empty before, any container of the
    // user counts.
    for (const EnrollmentContainerEntry &now : UserContainersOnCard(user)) {
        bool known = false;
        for (const EnrollmentContainerEntry &old : before) known = known || old.certificate == now.certificate;
        if (!known) {
            LogMessage(W("[Client] Enrolled container found on the card: %s"), now.container.c_str());
            return true;
        }
    }
    LogMessage(W("[Client] The service answered with success but no newly enrolled container of %s is on the card; "
                 "the enrollment failed."),
               user.c_str());
    return false;
}

// Step 15's receive, bounded: the reply, or an empty text with *received as recv returned it (or SOCKET_ERROR
// with WSAETIMEDOUT when the bound passed first).
std::string ReceiveReply(SOCKET s, int *received) {
    // select waits in slices of one second until kEnrollmentReplyWaitMs has passed in total;
    // Winsock ignores the first argument of select.
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval slice{1, 0};
        int ready = select(0, &readable, nullptr, nullptr, &slice);
        if (ready == SOCKET_ERROR) {
            *received = SOCKET_ERROR;
            return std::string();
        }
        if (ready > 0) break;
        if (GetTickCount64() - start > kEnrollmentReplyWaitMs) {
            WSASetLastError(WSAETIMEDOUT);
            *received = SOCKET_ERROR;
            return std::string();
        }
    }
    char buffer[512];
    // One recv of at most 511 bytes is taken as the whole reply; the stack buffer is zeroed once
    // the reply has been copied out.
    int n = recv(s, buffer, 511, 0);
    *received = n;
    if (n <= 0) return std::string();
    std::string reply(buffer, static_cast<size_t>(n));
    SecureZeroMemory(buffer, sizeof buffer);
    return reply;
}

// Steps 13-16: one command, one reply. True when the reply is a success.
bool ExchangeEnrollmentCommand(WString &token, const WString &user) {
    WSADATA wsa{};
    // A failed WSAStartup is only traced, and the socket call then fails. WSACleanup runs only
    // when the startup succeeded, which keeps the two calls balanced.
    int started = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (started != 0) LogMessage(W("WSAStartup failed: %s"), FormatErrorCodeText(static_cast<DWORD>(started)).c_str());
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        LogMessage(W("Socket creation failed: %s"), FormatErrorCodeText(static_cast<DWORD>(WSAGetLastError())).c_str());
        if (started == 0) WSACleanup();
        return false;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kOperationServicePort);
    // Loop-back only, so the command and its token stay on the machine.
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool success = false;
    if (connect(s, reinterpret_cast<const sockaddr *>(&server), sizeof server) == SOCKET_ERROR) {
        LogMessage(W("Unable to connect to server 127.0.0.1:44055: %s"),
                   FormatErrorCodeText(static_cast<DWORD>(WSAGetLastError())).c_str());
    } else {
        // The wire form is "ENROLL2," then the token, then ";". Each WCHAR is narrowed to one
        // char, which keeps intact a token made of the hex digits that GenerateEnrollmentToken
        // produces.
        std::string command = "ENROLL2,";
        for (WCHAR c : token) command += static_cast<char>(c);
        command += ";";
        send(s, command.data(), static_cast<int>(command.size()), 0);
        Wipe(command);
        // The caller's token is wiped through the reference once it is sent, whatever the reply
        // turns out to be.
        Wipe(token);
        LogMessage(W("[Client] Sent enrollment command for %s"), user.c_str());

        int received = 0;
        std::string reply = ReceiveReply(s, &received);
        // 0 means the service closed the connection. A negative value is SOCKET_ERROR, whose code
        // (WSAETIMEDOUT when the wait ran out) is formatted.
        if (received <= 0) {
            WString why = received == 0 ? WString(W("closed by the service"))
                                        : FormatErrorCodeText(static_cast<DWORD>(WSAGetLastError()));
            LogMessage(W("[Client] No response or connection closed (recv=%d): %s"), received, why.c_str());
        } else {
            LogMessage(W("[Client] Received response: %S"), reply.c_str());
            // Only a reply that begins with ENROLL_SUCCESS counts; rfind from position 0 is a
            // prefix test.
            success = reply.rfind("ENROLL_SUCCESS", 0) == 0;
            if (reply.rfind("INVALID_COMMAND", 0) == 0)
                LogMessage(W("[Client] Enrollment rejected with INVALID_COMMAND: the Operation service does not "
                             "understand the enrollment protocol. The QR provider and the Operation service are "
                             "different versions - reinstall the client so both are updated together."));
        }
    }
    LogMessage(W("Closing the socket."));
    // Reached on every path once the socket exists, whether or not it connected.
    closesocket(s);
    if (started == 0) WSACleanup();
    LogMessage(W("Socket is closed."));
    return success;
}

// Steps 17-20: stop (ending the process when it refuses), wait, back to LocalSystem, the directory entry off.
void RestoreService(SC_HANDLE scm, SC_HANDLE service, bool started, const WString &logonName,
                    const WString &logDirectory, bool directoryGranted) {
    // started is false when the service was never started after its account change. Then no stop
    // or wait is needed, and only the account and the directory are restored.
    if (started) {
        LogMessage(W("Stopping the service"));
        SERVICE_STATUS status{};
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
            DWORD error = GetLastError();
            LogMessage(W("ControlService failed to stop service. Error: %d"), static_cast<int>(error));
            // Termination is tried only when the stop failed for a reason other than the service
            // not running, and the returned status shows it neither stopped nor stopping.
            if (error != ERROR_SERVICE_NOT_ACTIVE && status.dwCurrentState != SERVICE_STOPPED &&
                status.dwCurrentState != SERVICE_STOP_PENDING) {
                SERVICE_STATUS_PROCESS process{};
                if (QueryProcessStatus(service, &process) && process.dwProcessId != 0) {
                    LogMessage(W("Attempting to forcefully terminate service process ID: %d"),
                               static_cast<int>(process.dwProcessId));
                    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, process.dwProcessId);
                    if (h && TerminateProcess(h, 1)) {
                        LogMessage(W("Service process terminated forcefully"));
                    } else {
                        LogMessage(W("Failed to terminate service process. Error: %d"), static_cast<int>(GetLastError()));
                    }
                    if (h) CloseHandle(h);
                }
            }
        }
        LogMessage(W("Waiting for the service to stop"));
        // Waits up to kFinalStopWaitMs, polling each second. A failed query or the timeout ends
        // the wait, and the account is reset anyway.
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            SERVICE_STATUS_PROCESS process{};
            if (!QueryProcessStatus(service, &process)) {
                LogMessage(W("QueryServiceStatusEx failed (%d)"), static_cast<int>(GetLastError()));
                break;
            }
            if (process.dwCurrentState == SERVICE_STOPPED) {
                LogMessage(W("Service stopped successfully"));
                break;
            }
            if (GetTickCount64() - start > kFinalStopWaitMs) {
                LogMessage(W("Wait timeout"));
                break;
            }
            Sleep(1000);
        }
    }
    LogMessage(W("Changing service back to SYSTEM account"));
    // The account goes back to LocalSystem whether or not the stop succeeded; the null password
    // argument leaves the stored password unchanged.
    if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, W("LocalSystem"), nullptr, nullptr))
        LogMessage(W("Failed to change service config back to SYSTEM account: %s"), FormatErrorCodeText(GetLastError()).c_str());
    // Both handles are closed here, so the caller must not use scm or service after this returns.
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    // Only a grant that succeeded is revoked.
    if (directoryGranted) {
        if (RevokeDirectoryAccess(logonName.c_str(), logDirectory.c_str()))
            LogMessage(W("Revoked the enrollment account's log-directory permission."));
        else
            LogMessage(W("Could not revoke the enrollment account's log-directory permission."));
    }
}

// The account's SID (and its domain) by name, with the size query first. Traces with the given texts.
bool LookupAccountSid(LPCWSTR account, std::vector<BYTE> *sid, bool domainSizeFirst) {
    // In size-first mode, the first call asks for the sizes of both the SID and the domain.
    // Otherwise a 256-character domain buffer is offered and only the SID size is learnt.
    DWORD cbSid = 0, cchDomain = domainSizeFirst ? 0 : 256;
    SID_NAME_USE use = SidTypeUnknown;
    std::vector<WCHAR> domain(256);
    LookupAccountNameW(nullptr, account, nullptr, &cbSid, domainSizeFirst ? nullptr : domain.data(), &cchDomain, &use);
    // In size-first mode, both sizes must come back non-zero, or the lookup fails with the
    // size-query trace.
    if (domainSizeFirst && (cbSid == 0 || cchDomain == 0)) {
        LogMessage(W("Failed to get SID buffer size. Error: %d"), static_cast<int>(GetLastError()));
        return false;
    }
    if (cbSid == 0) {
        LogMessage(W("Failed to lookup account name. Error: %d"), static_cast<int>(GetLastError()));
        return false;
    }
    try {
        // The SID buffer gets the size the first call reported. The domain buffer grows to its
        // reported size only in size-first mode, and the second call is told the buffer's actual
        // size.
        sid->assign(cbSid, 0);
        if (domainSizeFirst) domain.assign(cchDomain, W('\0'));
    } catch (const std::bad_alloc &) {
        LogMessage(domainSizeFirst ? W("Memory allocation failed") : W("Failed to allocate memory for SID"));
        return false;
    }
    cchDomain = static_cast<DWORD>(domain.size());
    if (!LookupAccountNameW(nullptr, account, sid->data(), &cbSid, domain.data(), &cchDomain, &use)) {
        LogMessage(W("Failed to lookup account name. Error: %d"), static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

// Grants or removes only the service logon right, resolving the account to a SID first; the policy
// handle is closed on every path once it has opened.
BOOL ChangeServiceLogonRight(LPCWSTR account, bool grant) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_ALL_ACCESS, &policy);
    if (status != STATUS_SUCCESS) {
        LogMessage(W("Failed to open policy. Error: %d"), static_cast<int>(LsaNtStatusToWinError(status)));
        return FALSE;
    }
    std::vector<BYTE> sid;
    BOOL ok = FALSE;
    if (LookupAccountSid(account, &sid, false)) {
        WCHAR name[] = W("SeServiceLogonRight");
        LSA_UNICODE_STRING right;
        right.Buffer = name;
        // Length is in bytes without the terminator and MaximumLength includes it: 19 characters
        // give 38 and 40.
        right.Length = static_cast<USHORT>((sizeof name / sizeof name[0] - 1) * sizeof(WCHAR));
        right.MaximumLength = static_cast<USHORT>(sizeof name);
        status = grant ? LsaAddAccountRights(policy, sid.data(), &right, 1)
                       : LsaRemoveAccountRights(policy, sid.data(), FALSE, &right, 1);
        if (status != STATUS_SUCCESS) {
            LogMessage(grant ? W("Failed to add account rights. Error: %d") : W("Failed to remove account rights. Error: %d"),
                       static_cast<int>(LsaNtStatusToWinError(status)));
        } else {
            LogMessage(grant ? W("Successfully granted 'Log on as a service' right to %s")
                             : W("Successfully revoked 'Log on as a service' right from %s"),
                       account);
            ok = TRUE;
        }
    }
    LsaClose(policy);
    return ok;
}

// Reads the folder's DACL, merges one entry for the account and writes the list back; the
// descriptor and the new list are freed on every path after the read.
BOOL ChangeDirectoryAccess(LPCWSTR account, LPCWSTR directory, bool grant) {
    std::vector<BYTE> sid;
    if (!LookupAccountSid(account, &sid, true)) return FALSE;
    PACL oldDacl = nullptr, newDacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(directory, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        &oldDacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        LogMessage(W("GetNamedSecurityInfo failed. Error: %d"), static_cast<int>(error));
        return FALSE;
    }
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE;
    // SET_ACCESS puts an allow entry with these rights in place of the account's earlier entries.
    // REVOKE_ACCESS removes the account's explicit entries, whatever rights they held.
    access.grfAccessMode = grant ? SET_ACCESS : REVOKE_ACCESS;
    // The entry is inherited by subfolders and files, so the account reaches what is written below
    // the folder.
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
    BOOL ok = FALSE;
    error = SetEntriesInAclW(1, &access, oldDacl, &newDacl);
    if (error != ERROR_SUCCESS) {
        LogMessage(W("SetEntriesInAcl failed. Error: %d"), static_cast<int>(error));
    } else {
        // The folder keeps the protection it had: written back unprotected, its hardened list would take on the
        // entries of the folders above it.
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION;
        if (GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED))
            info |= PROTECTED_DACL_SECURITY_INFORMATION;
        // A writable copy, because SetNamedSecurityInfoW takes a non-const path.
        WString path = directory;
        error = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, info, nullptr, nullptr, newDacl, nullptr);
        if (error != ERROR_SUCCESS) {
            LogMessage(W("SetNamedSecurityInfo failed. Error: %d"), static_cast<int>(error));
        } else {
            LogMessage(grant ? W("Successfully granted permissions on directory '%s' to user '%s'")
                             : W("Successfully revoked permissions on directory '%s' from user '%s'"),
                       directory, account);
            ok = TRUE;
        }
    }
    if (newDacl) LocalFree(newDacl);
    if (descriptor) LocalFree(descriptor);
    return ok;
}

WString ReadLogDirectory() {
    LPWSTR value = nullptr;
    WString directory;
    // A failed read or a missing value gives an empty result, which makes the caller skip both the
    // directory grant and its revoke.
    if (SUCCEEDED(GetSettingValueW(W("LogDirectory"), &value)) && value) directory = value;
    delete[] value;
    return directory;
}

}  // namespace

// Turns 32 bytes from the system RNG into 64 lowercase hex digits, high nibble first: the byte
// 0xA7 gives "a7". An RNG failure gives an empty token, which the caller treats as a failure.
WString GenerateEnrollmentToken() {
    BYTE random[32];
    WString token;
    if (BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) {
        static const WCHAR hex[] = W("0123456789abcdef");
        token.reserve(64);
        for (BYTE b : random) {
            token += hex[b >> 4];
            token += hex[b & 15];
        }
    }
    SecureZeroMemory(random, sizeof random);
    return token;
}

BOOL GrantServiceLogonRight(LPCWSTR account) { return ChangeServiceLogonRight(account, true); }
BOOL RevokeServiceLogonRight(LPCWSTR account) { return ChangeServiceLogonRight(account, false); }
BOOL GrantDirectoryAccess(LPCWSTR account, LPCWSTR directory) { return ChangeDirectoryAccess(account, directory, true); }
BOOL RevokeDirectoryAccess(LPCWSTR account, LPCWSTR directory) {
    return ChangeDirectoryAccess(account, directory, false);
}

// Returns the candidate when it is a user in the DNS domain, and an empty string otherwise.
WString GetServiceAccountName(const WString &candidate) {
    const WString ini = GetSecurityIniPath();
    WCHAR cached[261] = {};
    GetPrivateProfileStringW(W("Settings"), W("serviceAccName"), W(""), cached, 261, ini.c_str());
    // The cache answers only when it holds more than one character and equals the candidate
    // exactly, case included; otherwise the directory is asked.
    if (lstrlenW(cached) > 1 && candidate == cached) {
        LogMessage(W("service account found from security cache is %s"), cached);
        return cached;
    }
    LPBYTE info = nullptr;
    const WString domain = GetDnsDomainName();
    if (NetUserGetInfo(domain.c_str(), candidate.c_str(), 1, &info) == NERR_Success) {
        if (info) NetApiBufferFree(info);
        // A found account is written to the cache for the next call.
        WritePrivateProfileStringW(W("Settings"), W("serviceAccName"), candidate.c_str(), ini.c_str());
        return candidate;
    }
    if (info) NetApiBufferFree(info);
    return WString();
}

// Runs the whole enrolment and returns 0 only when the card holds a new container of the user.
// Failures return 1, a Win32 code or an HRESULT. Once the service account has changed, every path
// goes through restore.
int enroll_user_certificate_socks(const char *user, const char *sessionId) {
    EnrollmentAccount account;
    if (!FetchEnrollmentAccount(sessionId, &account)) return 1;
    const WString logonName = Utf8ToWide(account.logonName);
    // This name reaches the service as a start argument and is the principal whose containers are
    // compared before and after.
    const WString userName = AnsiToWide(user);

    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) {
        DWORD error = GetLastError();
        LogMessage(W("Failed to open service control manager: %s"), FormatErrorCodeText(error).c_str());
        return static_cast<int>(error);
    }
    SC_HANDLE service = OpenServiceW(scm, kOperationServiceName, SERVICE_ALL_ACCESS);
    if (!service) {
        DWORD error = GetLastError();
        LogMessage(W("Failed to open service KelvaroIdentityOperation: %s"), FormatErrorCodeText(error).c_str());
        CloseServiceHandle(scm);
        return static_cast<int>(error);
    }
    auto close = [&] {
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
    };

    LogMessage(W("Checking service state before stopping..."));
    SERVICE_STATUS_PROCESS process{};
    if (!QueryProcessStatus(service, &process)) {
        DWORD error = GetLastError();
        LogMessage(W("Failed to query service status. Error Code: 0x%08X"), error);
        close();
        return static_cast<int>(error);
    }
    // A stopped service is only traced; the stop below then fails with ERROR_SERVICE_NOT_ACTIVE,
    // which is accepted.
    if (process.dwCurrentState == SERVICE_STOPPED) LogMessage(W("Service is already stopped."));
    LogMessage(W("Stopping Service for Enrollment..."));
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        DWORD error = GetLastError();
        if (error != ERROR_SERVICE_NOT_ACTIVE) {
            LogMessage(W("Failed to stop service. Error Code: 0x%08X"), error);
            close();
            return static_cast<int>(error);
        }
    }
    // The wait ends on stopped, on a failed query or after kFirstStopWaitMs; in the last two cases
    // the account change is still attempted.
    const ULONGLONG stopRequested = GetTickCount64();
    for (;;) {
        if (!QueryProcessStatus(service, &process)) {
            LogMessage(W("QueryServiceStatusEx failed while waiting for the service to stop: %s"),
                       FormatErrorCodeText(GetLastError()).c_str());
            break;
        }
        if (process.dwCurrentState == SERVICE_STOPPED) {
            LogMessage(W("Service stopped successfully"));
            break;
        }
        if (GetTickCount64() - stopRequested > kFirstStopWaitMs) {
            LogMessage(W("Timeout waiting for service to stop (current state %lu)"), process.dwCurrentState);
            break;
        }
        Sleep(1000);
    }

    LogMessage(W("Changing service to use credentials"));
    // The UTF-8 copy is wiped as soon as it is converted, and the wide copy right after the call,
    // before the call's result is looked at.
    WString password = Utf8ToWide(account.password);
    Wipe(account.password);
    BOOL changed = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                       nullptr, nullptr, nullptr, logonName.c_str(), password.c_str(), nullptr);
    // The error is saved right after the call, before any other call runs.
    DWORD changeError = changed ? ERROR_SUCCESS : GetLastError();
    Wipe(password);
    if (!changed) {
        WString message = SystemMessage(changeError);
        LogMessage(W("ChangeServiceConfig failed. Service='%s' Account='%s' Win32=%lu (0x%08X)%s%s%s"),
                   kOperationServiceName, logonName.empty() ? W("(null)") : logonName.c_str(), changeError, changeError,
                   message.empty() ? W("") : W(" Message='"), message.c_str(), message.empty() ? W("") : W("'"));
        close();
        // Unlike the Win32 codes of the earlier steps, this failure returns an HRESULT. The
        // service account was not changed, so only the handles are closed.
        return HRESULT_FROM_WIN32(changeError);
    }

    const WString logDirectory = ReadLogDirectory();
    bool directoryGranted = false;
    // Captures directoryGranted by reference, so each restore sees whether the grant below
    // succeeded.
    auto restore = [&](bool started) {
        RestoreService(scm, service, started, logonName, logDirectory, directoryGranted);
        LogMessage(W("Service is stopped after finishing the enrollment."));
    };

    LogMessage(W("Granting Permission to the user %s"), logonName.c_str());
    if (!GrantServiceLogonRight(logonName.c_str())) {
        LogMessage(W("Failed to grant service permissions"));
        restore(false);
        return E_ACCESSDENIED;
    }
    LogMessage(W("Permission is granted to %s"), logonName.c_str());

    // A failed directory grant is only traced, and the enrolment goes on without it.
    if (!logDirectory.empty()) {
        directoryGranted = GrantDirectoryAccess(logonName.c_str(), logDirectory.c_str()) != FALSE;
        if (!directoryGranted) LogMessage(W("Unable to grant directory permission to the user."));
    }

    WString token = GenerateEnrollmentToken();
    if (token.empty()) {
        LogMessage(W("Failed to create the enrollment token."));
        restore(false);
        return E_FAIL;
    }

    LogMessage(W("Starting Service for Enrollment."));
    LPCWSTR arguments[2] = {token.c_str(), userName.c_str()};
    // The service gets the token and the user name as its two start arguments. An already running
    // service is accepted, and the exchange goes ahead.
    if (!StartServiceW(service, 2, arguments)) {
        DWORD error = GetLastError();
        if (error != ERROR_SERVICE_ALREADY_RUNNING) {
            LogMessage(W("Failed to start service. Error Code: 0x%08X"), error);
            Wipe(token);
            restore(false);
            return static_cast<int>(error);
        }
        LogMessage(W("Service was already running; it has another enrollment token."));
    }
    LogMessage(W("Service is started for User Certificate Enrollment."));
    SERVICE_STATUS_PROCESS running{};
    if (!WaitForServiceRunning(service, &running)) {
        Wipe(token);
        // A service that stopped with an error refused its start (its port taken, for one).
        const bool refused = running.dwCurrentState == SERVICE_STOPPED && running.dwWin32ExitCode != ERROR_SUCCESS;
        if (refused) LogMessage(W("Failed to start service. Error Code: 0x%08X"), running.dwWin32ExitCode);
        LogMessage(W("The service is not running (state %lu); the enrollment command is not sent."),
                   running.dwCurrentState);
        // restore(true) because a start was requested, so the service is stopped if it still runs.
        // The service's own exit code is returned when it refused, 1 otherwise.
        restore(true);
        return refused ? static_cast<int>(running.dwWin32ExitCode) : 1;
    }

    // The snapshot is taken before the command, so EnrolledContainerFound can tell the new
    // certificate from those already on the card.
    const std::vector<EnrollmentContainerEntry> before = UserContainersOnCard(userName);
    bool success = ExchangeEnrollmentCommand(token, userName);
    Wipe(token);
    // A success reply is checked against the card, and only a confirmed one makes the result 0.
    if (success) success = EnrolledContainerFound(userName, before);
    restore(true);
    return success ? 0 : 1;
}
