// The pieces of the identity server's push protocol that both tiles speak: the request body, the choice of
// the user's push authenticator in an options answer, and the members of an answer envelope.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <string>

inline constexpr DWORD kPushPollIntervalMs = 300;
inline constexpr size_t kPushMaxResponseBytes = 0x500000;
inline constexpr long long kPushPendingCode = 499;
inline constexpr long long kPushDeclinedByUserCode = 10118;

// Code of an answer: an integer, 0 when absent or of another type.
long long PushAnswerCode(const nlohmann::json &answer);
// A string member of the answer, empty when absent or of another type.
std::string PushAnswerText(const nlohmann::json &answer, const char *member);

// The body of a push request: compact JSON, members in ascending order, built afresh for every request.
std::string PushRequestBody();

// The authenticator type in effect: DefaultAuthenticator when it is exactly "Mobile" or "Service", else
// "Mobile" (an invalid value is logged after logPrefix).
std::string AuthenticatorInEffect(const WCHAR *logPrefix);

// Whether Data of an options answer is a list (missing or null Data is an empty list).
bool IsOptionsDataList(const nlohmann::json &answer);
// IsOptionsDataList, and every entry an object with a string Name.
bool IsOptionsDataUsable(const nlohmann::json &answer);
// The Id of the first entry named name, then of the first "Mobile" entry; empty when none. Entries that are not
// objects with a string Name are passed over. Throws when the chosen entry's Id is not a string.
std::string ChoosePushAuthenticatorId(const nlohmann::json &answer, const std::string &name);
