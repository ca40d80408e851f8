// The offline-code broker: the server side of the tiles' offline-code check over the named pipe
// \\.\pipe\KelvaroIdentityOfflineAuth. One request per connection ("VALIDATE" 0x1F SID 0x1F account 0x1F
// code, optionally ended by CR/LF), one reply (result 0x1F remaining attempts).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "identity_constants.h"
#include "wide_string.h"

// Authenticated users may read and write but not add pipe instances; SYSTEM and Administrators full access.
inline constexpr WCHAR kOfflineAuthPipeSddl[] = W("D:(A;;0x12019b;;;AU)(A;;FA;;;SY)(A;;FA;;;BA)");
inline constexpr DWORD kOfflineAuthRequestMaxBytes = 1023;
// A client that has not sent its whole request this long after connecting is disconnected.
inline constexpr DWORD kOfflineAuthRequestTimeoutMs = 2000;
inline constexpr DWORD kOfflineAuthIoTimeoutMs = 10000;
// A client still connected this long after its reply is disconnected.
inline constexpr DWORD kOfflineAuthCloseTimeoutMs = 1000;
// A configured TOTP time window larger than this many periods is taken as this.
inline constexpr int kOfflineAuthMaxTimeWindow = 10;

struct OfflineAuthBrokerOptions {
    WString pipeName = kOfflineAuthPipeNameW;
    DWORD requestTimeoutMs = kOfflineAuthRequestTimeoutMs;  // from connecting until the whole request is in
    DWORD ioTimeoutMs = kOfflineAuthIoTimeoutMs;            // the reply's write
    DWORD closeTimeoutMs = kOfflineAuthCloseTimeoutMs;      // from the reply until the client has closed its end
    DWORD maxClients = 4;                                   // requests answered at the same time
};

// Starts the broker on a thread of its own that serves until the process ends.
void StartOfflineAuthBroker();

// Serves until stopEvent (may be null: never) is set, then waits for the clients being served. 1 when the pipe's
// security descriptor cannot be built, else 0.
int RunOfflineAuthBroker(const OfflineAuthBrokerOptions &options = {}, HANDLE stopEvent = nullptr);

// Answers the request that a connected client sent (wiped here). True when the reply was written: the client may
// not have read it yet, so the caller waits for its close (up to options.closeTimeoutMs) before it disconnects the
// pipe; false: the caller disconnects it at once.
bool HandleOfflineAuthRequest(HANDLE pipe, std::string &request, const OfflineAuthBrokerOptions &options,
                              HANDLE stopEvent);

// The pieces between 0x1F bytes, empty ones kept: "" gives one empty piece, a trailing 0x1F a last empty one.
std::vector<std::string> SplitOnUnitSeparator(const std::string &text);

// Checks one code for one user (UTF-8 texts; the account is not used). Returns an OfflineAuthResult; remaining
// is -1 unless the result carries a count.
int OfflineAuth(const std::string &sid, const std::string &account, const std::string &code, int &remaining);

// The refill value of the attempt counter: OfflineLimit under Default, as the support library's
// GetDefaultOfflineLimit reads it, taken as a count; 10 when missing, empty, not a number, 0 or negative.
int DefaultOfflineLimitCount();
