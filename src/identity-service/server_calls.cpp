// The service's request frame over cpr.
#include "server_calls.h"

#include "api_client.h"
#include "bytes.h"
#include "settings_store.h"
#include "url.h"

ServiceValues &GetServiceValues() {
    // One instance per process, built on first call; callers share and change this same object.
    static ServiceValues values;
    return values;
}

std::string NormalizeServiceBaseUrl(const std::string &baseUrl) { return NormalizeApiBaseUrl(baseUrl); }

std::string ServerAnswer::Header(const char *name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

ServerAnswer CallServer(const ServerRequest &request) {
    const ServiceValues &values = GetServiceValues();
    ServerAnswer answer;
    // A whole URL takes precedence; otherwise base URL plus path. With neither, no request is
    // made.
    answer.url = !request.url.empty() ? request.url : values.baseUrl.empty() ? std::string() : values.baseUrl + request.path;
    if (answer.url.empty()) {
        answer.errorCode = static_cast<int>(cpr::ErrorCode::INVALID_URL_FORMAT);
        answer.errorMessage = "BaseURL is missing or not an https URL";
        return answer;
    }

    cpr::Session session;
    session.SetUrl(cpr::Url(answer.url));
    // request.alwaysVerify forces the certificate check even when the TlsVerification setting
    // turns it off.
    session.SetVerifySsl(cpr::VerifySsl(request.alwaysVerify || IsTlsVerificationEnabled()));
    session.SetTimeout(cpr::Timeout(static_cast<std::int32_t>(request.timeoutMs)));
    session.SetMaxResponseSize(cpr::MaxResponseSize(request.maxBytes));
    // Empty proxy entries make both schemes connect directly.
    session.SetProxies(cpr::Proxies{{"http", ""}, {"https", ""}});
    // The application's headers go only with base-URL calls, so a whole URL never receives the app
    // key.
    if (request.url.empty()) {
        cpr::Header header{{"Tarnwick-AppId", values.appId}};
        header["Tarnwick-AppKey"] = values.appKey;
        if (request.contentType) header["Content-Type"] = "application/json";
        if (!request.sessionId.empty()) header["Tarnwick-SessionId"] = request.sessionId;
        session.SetHeader(header);
        SecureWipe(header["Tarnwick-AppKey"]);  // the session keeps (and wipes) its own copy
    }
    if (!request.body.empty()) session.SetBody(cpr::Body(request.body));

    cpr::Response r;
    // Any method other than PUT, POST, PATCH or DELETE is sent as GET.
    if (request.method == "PUT") r = session.Put();
    else if (request.method == "POST") r = session.Post();
    else if (request.method == "PATCH") r = session.Patch();
    else if (request.method == "DELETE") r = session.Delete();
    else r = session.Get();

    answer.status = static_cast<LONG>(r.status_code);
    answer.reason = r.reason;
    answer.errorCode = static_cast<int>(r.error.code);
    answer.errorMessage = r.error.message;
    answer.headers = std::move(r.header);
    answer.tooLarge = IsResponseTooLarge(r, request.maxBytes);
    // A body over the cap is never stored; only its known size is kept.
    if (answer.tooLarge) answer.refusedBytes = RefusedResponseSize(r, request.maxBytes);
    // A body cut off by the time bound or by the peer is not the answer, whatever status came before it.
    else if (r.error.code == cpr::ErrorCode::OK) answer.body = std::move(r.text);
    return answer;
}
