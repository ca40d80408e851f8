// Server API client: one synchronous request to the identity server's REST interface per call, with the
// application credentials and the transport settings of every server call. Nothing in the answer is
// interpreted here; callers read the status, the headers and the answer envelope.
#pragma once

#include <windows.h>

#include <cpr/cpr.h>

#include <cstddef>
#include <string>

// Total time allowed for one request.
inline constexpr DWORD kApiRequestTimeoutMs = 15000;
// The largest answer body (decoded) that a server call reads where nothing smaller is set; the transfer
// stops as soon as an answer passes it.
inline constexpr size_t kApiMaxResponseBytes = 5242880;

// Request header names.
inline constexpr char kHeaderAppId[] = "TarnWick-AppId";
inline constexpr char kHeaderAppKey[] = "TarnWick-AppKey";
inline constexpr char kHeaderSessionId[] = "TarnWick-SessionId";

// The answer: status_code (0 when no answer arrived), text (body), header (case-insensitive names) and
// error (code OK when the exchange completed, whatever the status; otherwise code and message).
using ApiResponse = cpr::Response;

// Applies the API URL (the normalised BaseURL followed by path, which the caller gives with its leading "/"
// and any query, already encoded), certificate verification as IsTlsVerificationEnabled says, the 15 s
// time-out, the kApiMaxResponseBytes cap, no proxy whatever the environment names, and the headers "TarnWick-AppId" (Key),
// "TarnWick-AppKey" (the application secret), "TarnWick-SessionId" (only when sessionId is not empty) and
// "Content-Type: application/json". Settings are read on every call.
void ConfigureApiSession(cpr::Session &session, const std::string &path, const std::string &sessionId);

// A GET on a fresh session. Transport failures come back in error, never as exceptions (apart from
// allocation failures). A BaseURL that cannot be made into an https URL gives INVALID_URL_FORMAT without
// any network traffic. An answer whose decoded body passes kApiMaxResponseBytes is refused during the
// transfer: a transport error for which IsResponseTooLarge holds, an empty body, and one log line naming the
// path ("Response size exceeds maximum limit: ...").
ApiResponse ApiGet(const std::string &path, const std::string &sessionId);

// A POST of body (JSON text prepared by the caller, sent unchanged) on a fresh session, capped as ApiGet.
ApiResponse ApiPost(const std::string &path, const std::string &sessionId, const std::string &body);

// True when the answer was refused for passing its cap (or, read without one, is longer than maxBytes).
bool IsResponseTooLarge(const ApiResponse &answer, size_t maxBytes);

// The size of a refused answer as far as it is known: the announced length or what arrived, and at least
// maxBytes + 1.
size_t RefusedResponseSize(const ApiResponse &answer, size_t maxBytes);
