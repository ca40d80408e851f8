// Offline-code client: asks the identity service's offline-code broker, over a local named pipe, whether a
// code typed on the tile is acceptable, and turns the answer into the user's message.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "identity_constants.h"

// Limits of one broker call. The defaults are the product's; tests shorten the waits.
struct OfflineAuthPipeOptions {
    LPCWSTR pipeName = kOfflineAuthPipeNameW;
    DWORD busyTimeoutMs = 10000;  // how long a busy pipe is waited for (WaitNamedPipe), however often it was busy
    DWORD ioTimeoutMs = 10000;    // bound of the write and of the read of the answer
};

// Sends "VALIDATE" 0x1F sid 0x1F account 0x1F code LF and reads the broker's answer. remaining is -1 unless
// the answer carries a count. Every pipe failure, a broker that does not run as LocalSystem, a field with a
// control character and an answer that does not start with a digit 0-4 give OfflineAuthUnavailable.
OfflineAuthResult QueryOfflineAuthBroker(const std::string &sid, const std::string &account, const std::string &code,
                                         int32_t &remaining);
OfflineAuthResult QueryOfflineAuthBroker(const OfflineAuthPipeOptions &options, const std::string &sid,
                                         const std::string &account, const std::string &code, int32_t &remaining);

// Parses a broker answer: a result digit 0-4 (a longer number is out of range), optionally 0x1F and the
// attempts left. Anything else is OfflineAuthUnavailable; remaining stays -1 without a readable count.
OfflineAuthResult ParseOfflineAuthReply(const char *reply, size_t length, int32_t &remaining);

// True when the UTF-8 text holds no control character (U+0000-U+001F, U+007F-U+009F).
bool IsOfflineAuthFieldClean(const std::string &field);

// True when the broker accepted the code. Otherwise *message (when the code was not empty) receives the
// user's message: a constant text, or for a wrong code with attempts left a text of this thread that stays
// valid until the thread's next call.
bool ValidateOfflineCode(LPCWSTR account, LPCWSTR code, LPCWSTR *message);
