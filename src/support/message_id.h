// Protected message id check: a server answer that reports an approval is acted on only when its
// "TarnWick-Message-Id" header opens under the shared key, carries the nonce of our own request, has not
// expired and has not been used before (replay records under Settings\Protection\<id>, kept 30 minutes).
#pragma once

#include <windows.h>

#include <cpr/cpr.h>

#include <string>
#include <string_view>

inline constexpr char kHeaderMessageId[] = "TarnWick-Message-Id";
inline constexpr char kHeaderMessageSignature[] = "TarnWick-Message-Signature";
// How long an accepted message id stays blocked.
inline constexpr LONGLONG kReplayGuardSeconds = 1800;

// True when the caller may act on the answer. headers: the answer's header map; expectedNonce: the nonce of
// the request; userName: whose SID is looked up (and whose device secret is the key unless useAppSecret).
// Every refusal logs one line and returns false. A header value that does not decrypt under the key throws
// (from AesCbcDecrypt), as does a stored older device secret that does not open; callers catch and log.
// Before the replay check, records of other ids whose end of protection has passed are deleted. The read,
// purge and write of the records happen under the named mutex "Global\KelvaroSentrelReplayGuardMutex", so
// two checks of one id at once (threads or processes) pass once; when it cannot be had within 5 s the
// answer is refused.
bool isAllowedToProceed(const cpr::Header &headers, const std::string &expectedNonce, const std::string &userName,
                        bool useAppSecret);

// True when the time ("%Y-%m-%dT%H:%M:%S" UTC; anything after the seconds is ignored) is not in the future
// or cannot be read.
bool IsTimestampExpired(const std::string &text);

// Ids from outside used as registry key or file names: [A-Za-z0-9-]{1,64}.
bool IsSafeRecordId(std::string_view id);
