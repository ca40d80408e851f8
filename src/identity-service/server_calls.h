// The service's calls to the identity server: the process-wide application credentials and base URL, and one
// request frame that every call of the service goes through (headers, time-out, certificate check, answer cap).
#pragma once

#include <windows.h>

#include <cpr/cpr.h>

#include <cstddef>
#include <string>

// The answer cap of every call that sets no smaller one.
inline constexpr size_t kServiceMaxAnswerBytes = 5242880;
// The time-out of calls whose own description names none.
inline constexpr DWORD kServiceDefaultTimeoutMs = 15000;

// Read once by initSettings before the dispatcher starts; only read afterwards.
struct ServiceValues {
    std::string appId;     // setting Key
    std::string appKey;    // the application secret
    std::string tenantId;  // setting TenantId
    std::string baseUrl;   // BaseURL made into an https URL ending in "/api"; empty: no server calls
};
ServiceValues &GetServiceValues();

// The API base of a BaseURL value: https, one trailing "/" dropped, "/api" once at the end of the path; empty
// for an empty value or one that cannot be made into an https URL.
std::string NormalizeServiceBaseUrl(const std::string &baseUrl);

struct ServerRequest {
    std::string method = "GET";      // GET, PUT, POST, PATCH or DELETE
    std::string path;                // after the base URL, with its leading "/"; outside text already encoded
    std::string url;                 // instead: a whole URL, sent without the application's headers
    std::string sessionId;           // sent as "Tarnwick-SessionId" when not empty
    std::string body;                // sent when not empty
    DWORD timeoutMs = kServiceDefaultTimeoutMs;
    bool alwaysVerify = false;       // check the server's certificate whatever TlsVerification says
    bool contentType = true;         // send "Content-Type: application/json"
    size_t maxBytes = kServiceMaxAnswerBytes;
};

struct ServerAnswer {
    LONG status = 0;                 // 0: no answer
    std::string reason;              // the status line's reason phrase
    int errorCode = 0;               // the transport's error (0: the exchange completed)
    std::string errorMessage;
    cpr::Header headers;             // names compared without case
    std::string body;
    std::string url;                 // what was requested
    bool tooLarge = false;           // the body passed maxBytes and the transfer was stopped
    size_t refusedBytes = 0;         // then: its size as far as known (more than maxBytes)

    // The header's value; empty when the answer has none.
    std::string Header(const char *name) const;
};

// One request to GetServiceValues().baseUrl + path with "Tarnwick-AppId", "Tarnwick-AppKey", the session
// header when given, no proxy. Never throws on transport failures; an empty base URL sends nothing and answers
// with an error.
ServerAnswer CallServer(const ServerRequest &request);
