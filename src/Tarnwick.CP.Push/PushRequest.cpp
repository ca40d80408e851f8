// The push request thread: the user's authenticator, the push to the phone, the polls while it is pending, and
// on approval the device registration and the automatic logon.
#include <nlohmann/json.hpp>

#include <exception>
#include <string>

#include "Credential.h"
#include "Provider.h"
#include "Texts.h"
#include "Workers.h"
#include "api_client.h"
#include "audit_queue.h"
#include "device_registration.h"
#include "identity_constants.h"
#include "language_cache.h"
#include "log_redaction.h"
#include "push_protocol.h"
#include "settings_store.h"
#include "trace_log.h"
#include "url.h"

using json = nlohmann::json;

namespace {

// Time-outs in milliseconds: 20 s for the options lookup and 60 s for each push request.
constexpr DWORD kOptionsTimeoutMs = 20000;
constexpr DWORD kRequestTimeoutMs = 60000;
constexpr char kAuditType[] = "USER_LOGIN_ERROR_WITH_MFA";

// The key is looked up through GetProviderText. The fallback is the text used when that lookup
// yields none.
struct StatusText {
    const char *key;
    const WCHAR *fallback;
};
// Same English text as kTimeoutWaitingApproval, but under its own key, so the two can be worded
// differently per language.
constexpr StatusText kTimeoutAfterWaiting = {
    "Sentrel.Push.Error.TimeoutAfterWaiting",
    W("Waited a little while for your approval but didn't get any answer. Do you want to try again?")};
constexpr StatusText kDeclinedShort = {"Sentrel.Push.Error.AuthenticationDeclinedShort", W("Authentication declined.")};
constexpr StatusText kInitialStage = {
    "Sentrel.Push.Info.InitialStage",
    W("Please use [Send Push Notification] button to receive a Push Notification to your Kelvaro Identity app.")};
constexpr StatusText kResponseTooLarge = {"Sentrel.Push.Error.ResponseTooLarge",
                                          W("Received an error from the server. Response too large.")};
constexpr StatusText kConnectionOrServer = {
    "Sentrel.Push.Error.ConnectionOrServer",
    W("Received an error from the server. Please check your internet connection and try again.")};
constexpr StatusText kPushNotSetUp = {"Sentrel.Push.Error.PushNotSetUp",
                                      W("Push notification is not set up for your account. Please use another sign-in "
                                        "method or contact your administrator.")};
constexpr StatusText kPushSent = {"Sentrel.Push.Info.PushSent",
                                  W("Push notification has been sent to your mobile phone. Please approve it to login.")};
constexpr StatusText kTimeoutWaitingApproval = {
    "Sentrel.Push.Error.TimeoutWaitingApproval",
    W("Waited a little while for your approval but didn't get any answer. Do you want to try again?")};
constexpr StatusText kDeviceNotRegistered = {"Sentrel.Push.Error.DeviceNotRegistered",
                                             W("Device is not registered. Please try again.")};
constexpr StatusText kDeclinedRetry = {"Sentrel.Push.Error.AuthenticationDeclinedRetry",
                                       W("Your Authentication Request is Declined. You can click and retry your request.")};

// The links shown with a status: offline (9), retry hidden (7), send push (8), already approved (6).
struct Links {
    // Passed to ShowPushStatus in this order. kDeclinedAtStart and kRetryOnly hold equal values
    // and are kept apart only by where they are used.
    BOOL offline, retryHidden, send, approved;
};
constexpr Links kWaitingAtStart = {TRUE, TRUE, TRUE, TRUE};
constexpr Links kDeclinedAtStart = {FALSE, FALSE, FALSE, FALSE};
constexpr Links kInitialAtStart = {TRUE, TRUE, TRUE, FALSE};
constexpr Links kErrorLinks = {TRUE, FALSE, FALSE, FALSE};
constexpr Links kRetryOnly = {FALSE, FALSE, FALSE, FALSE};
constexpr Links kPendingLinks = {FALSE, FALSE, FALSE, TRUE};

// The lookup gives wide text, which is converted to UTF-8 because ShowPushStatus takes narrow
// text.
void Show(CWinCredential *tile, const StatusText &text, const Links &links) {
    std::string utf8 = WideToUtf8(GetProviderText(text.key, text.fallback));
    tile->ShowPushStatus(utf8, links.offline, links.retryHidden, links.send, links.approved);
}

// Only A–Z are lowered; other letters stay as they are, so "ÄLICE" becomes "Älice".
WString LowerAscii(WString text) {
    for (WCHAR &c : text)
        if (c >= W('A') && c <= W('Z')) c = static_cast<WCHAR>(c - W('A') + W('a'));
    return text;
}

// "CORP" and "bob" give "CORP\bob"; an empty domain gives "bob".
WString QualifiedName(const WString &domain, const WString &user) { return domain.empty() ? user : domain + W("\\") + user; }

// The extra JSON is dumped with the replace handler, so invalid UTF-8 in server text becomes
// U+FFFD instead of throwing.
void Audit(const std::string &user, const char *reason, const char *what, const json &extra) {
    ReportAuditEvent(kAuditType, user, "Push", "online", reason,
                     std::string("User MFA failed with Push Notification. ") + what + " User: " + user,
                     extra.dump(-1, ' ', false, json::error_handler_t::replace), true);
}

// The extra JSON is built by joining strings. Every reason passed in this file is a fixed literal.
void QueueAudit(const std::string &user, const char *reason, const char *what) {
    AppendAuditRecord(kAuditType, user, std::string("User MFA failed with Push Notification. ") + what + " User: " + user,
                      std::string("{\"provider\":\"Push\",\"mode\":\"online\",\"reason\":\"") + reason + "\"}");
}

// One call with the application's headers (no session header), the given time-out and the answer capped
// at 5,242,880 bytes; the transfer stops past it.
ApiResponse Call(const std::string &path, DWORD timeoutMs, const std::string *body) {
    cpr::Session session;
    ConfigureApiSession(session, path, std::string());
    session.SetTimeout(cpr::Timeout(static_cast<std::int32_t>(timeoutMs)));
    session.SetMaxResponseSize(cpr::MaxResponseSize(kPushMaxResponseBytes));
    // A body makes the call a POST; without one it is a GET.
    if (body) {
        session.SetBody(cpr::Body(*body));
        return session.Post();
    }
    return session.Get();
}

bool TooLarge(const ApiResponse &answer, const std::string &path) {
    if (!IsResponseTooLarge(answer, kPushMaxResponseBytes)) return false;
    // Only the part of the path before '?' is logged, so the domain sent in the query is left out.
    LogMessage(W("Response size exceeds maximum limit: %zu bytes (max: %d bytes). URL: %S"),
               RefusedResponseSize(answer, kPushMaxResponseBytes), static_cast<int>(kPushMaxResponseBytes),
               path.substr(0, path.find('?')).c_str());
    return true;
}

}  // namespace

DWORD ProcessPoolServiceThread(const std::shared_ptr<WorkerRun> &run) {
    CWinProvider *provider = ProviderOf(run);
    // The thread does nothing unless its run's provider is still the main one. BeginTileWorkerRun
    // then refuses to start while an earlier run is still active.
    if (!IsMainProvider(provider)) {
        LogMessage(W("ProcessPoolServiceThread: pMainProvider is NULL at entry. Exiting."));
        return 0;
    }
    if (!BeginTileWorkerRun(run, W("ProcessPoolServiceThread: previous instance still running, not starting a new one this cycle.")))
        return 0;
    LogMessage(W("ProcessPoolServiceThread Started"));
    DWORD index = 0;
    // The ComRef keeps the picked tile alive for the whole thread, even if the provider rebuilds
    // its tiles. RunStillValid then tells whether the tile is still current.
    ComRef<CWinCredential> tile(provider->PickTile(&index));
    if (!tile) return 0;
    WString userWide = tile->UserName();
    WString domainWide = tile->Domain();
    tile->TakeRequestFlags();

    // The name is lowered once, as the wide text the tile holds; the state value's name (in the thread's ANSI code
    // page, as the tile builds it) and the UTF-8 text for the server and the audit are each converted from it.
    const WString userLower = LowerAscii(userWide);
    const std::string user = WideToUtf8(userLower);
    const std::string stateName = PushRequestStateName(userLower);
    const std::string state = GetPushProviderRegistryValue(stateName);
    LogMessage(W("Cached request state of user %s is %S : "), userLower.c_str(), state.c_str());
    // The cached state decides, before any network call, whether a push is sent. "waiting" means
    // an earlier push was still pending: the state goes back to "initial" and the user is asked to
    // try again.
    if (state == "waiting") {
        bAutoLogonPending = 1;
        SetPushProviderRegistryValue(stateName, "initial");
        Show(tile.get(), kTimeoutAfterWaiting, kWaitingAtStart);
        return 0;
    }
    // "declined" is kept as is, so every later run shows the declined text until a new request
    // replaces the state.
    if (state == "declined") {
        bAutoLogonPending = 1;
        Show(tile.get(), kDeclinedShort, kDeclinedAtStart);
        return 0;
    }
    // With no state or "initial", only the prompt to press the send link is shown. Any other
    // value, such as "active", goes on to the server.
    if (state == "initial" || state.empty()) {
        LogMessage(W("Initial Stage"));
        Show(tile.get(), kInitialStage, kInitialAtStart);
        return 0;
    }

    LogMessage(W("Started pooling request for user : %s"), userLower.c_str());
    LogMessage(W("Base Url: %S"), LoggableUrl(NormalizeApiBaseUrl(GetSettingValue(kValueBaseURL))).c_str());
    // Names and ids from outside go into the URL percent-encoded, so none can change which path is asked.
    const std::string optionsPath =
        "/v1.3/mfa/options/by-username/" + UrlEncodePathSegment(userLower) + "?source=" + UrlEncodeQueryValue(domainWide);
    LogMessage(W("Sending request to %S"), optionsPath.c_str());
    ApiResponse options = Call(optionsPath, kOptionsTimeoutMs, nullptr);
    LogMessage(W("Receiving Status Code : %d"), static_cast<int>(options.status_code));
    // The options call can block for up to 20 seconds, so the run is checked again before its
    // answer touches the tile.
    if (!RunStillValid(run, tile.get())) {
        LogMessage(W("Provider released or replaced during MFA options request. Exiting."));
        return 0;
    }
    // Checked before options.error, so an answer stopped at the cap is shown as too large rather
    // than audited as unreachable.
    if (TooLarge(options, optionsPath)) {
        Show(tile.get(), kResponseTooLarge, kErrorLinks);
        return 0;
    }
    // A transport error is only audited; the tile keeps the text it showed before.
    if (options.error) {
        LogMessage(W("Error in pooling request"));
        Audit(user, "server_unreachable", "Tarnwick server could not be reached.",
              json{{"stage", "mfa_options"}, {"error", static_cast<int>(options.error.code)}, {"errorMessage", options.error.message}});
        return 0;
    }
    const int optionsStatus = static_cast<int>(options.status_code);
    LogMessage(W("Response : %S"), LoggableAnswerBody(options.text).c_str());
    // Parsing without exceptions returns a discarded value for text that is not JSON.
    json answer = json::parse(options.text, nullptr, false);
    // An answer that is not an object has no envelope to judge.
    if (answer.is_discarded() || !answer.is_object()) {
        LogMessage(W("Error in parsing response as JSON"));
        Show(tile.get(), kConnectionOrServer, kErrorLinks);
        Audit(user, "invalid_response", "Invalid server response.", json{{"stage", "mfa_options"}, {"http", optionsStatus}});
        return 0;
    }
    // A refusal is a refusal whatever its Data holds.
    auto success = answer.find("Success");
    // Only a boolean Success that is true lets the flow go on. A missing, non-boolean or false
    // Success is audited without changing the tile.
    if (success == answer.end() || !success->is_boolean() || !success->get<bool>()) {
        LogMessage(W("Error in response"));
        Audit(user, "mfa_options_rejected", "Server refused the MFA options request.",
              json{{"stage", "mfa_options"}, {"http", optionsStatus}, {"message", PushAnswerText(answer, "Message")}});
        return 0;
    }
    const std::string configured = AuthenticatorInEffect(W(""));
    // Entries without a string Name are passed over; a Data that is no list, or a chosen entry whose Id is no
    // string, cannot be read.
    std::string authenticatorId;
    bool readable = IsOptionsDataList(answer);
    if (readable) {
        // An exception from the choice is handled like an unreadable list. An empty id means no
        // matching authenticator was found.
        try {
            authenticatorId = ChoosePushAuthenticatorId(answer, configured);
        } catch (const std::exception &) {
            readable = false;
        }
    }
    if (!readable) {
        LogMessage(W("Error in parsing response as JSON"));
        Show(tile.get(), kConnectionOrServer, kErrorLinks);
        Audit(user, "invalid_response", "Invalid server response.", json{{"stage", "mfa_options"}, {"http", optionsStatus}});
        return 0;
    }
    if (authenticatorId.empty()) {
        LogMessage(W("User's %S type Authenticator definition not found"), configured.c_str());
        Show(tile.get(), kPushNotSetUp, kErrorLinks);
        Audit(user, "push_not_configured", "No push authenticator is set up for the user.",
              json{{"stage", "mfa_options"}, {"authenticator", configured}});
        return 0;
    }
    LogMessage(W("Found Push Notification Method UserAuthenticatorId: %S"), authenticatorId.c_str());

    bool pushSent = false;
    LogMessage(W("Start Polling request"));
    const std::string requestPath = "/v1.3/mfa/request/" + UrlEncodePathSegment(authenticatorId);
    json refusal;
    bool refused = false;
    // Each pass first waits the poll interval, and leaves at once if the run is told to stop. It
    // then checks the run and the tile's selection and sends one POST.
    for (;;) {
        if (run->WaitStop(kPushPollIntervalMs)) break;
        try {
            if (!RunStillValid(run, tile.get())) {
                LogMessage(W("Provider released or replaced. Exiting MFA polling thread %s"), userLower.c_str());
                break;
            }
            if (!tile->IsSelected()) {
                LogMessage(W("The tile was deselected. Exiting MFA polling thread."));
                break;
            }
            std::string path = requestPath;
            // The path carries the UsageId that the last pending reply stored on the tile. Before
            // any pending reply it is the bare request path.
            std::string usageId = tile->UsageId();
            if (!usageId.empty()) {
                LogMessage(W("Usage Id is added to the MFA status request."));
                path += "/" + UrlEncodePathSegment(usageId);
            }
            LogMessage(W("Sending MFA Request"));
            const std::string body = PushRequestBody();
            ApiResponse response = Call(path, kRequestTimeoutMs, &body);
            if (!RunStillValid(run, tile.get())) {
                LogMessage(W("[T:%d] Provider released or replaced during MFA network request. Exiting polling."),
                           static_cast<int>(GetCurrentThreadId()));
                break;
            }
            LogMessage(W("Status Code: %d"), static_cast<int>(response.status_code));
            const bool tooLarge = IsResponseTooLarge(response, kPushMaxResponseBytes);
            // A transport error not caused by the size cap ends the thread with an audit. A capped
            // answer goes to TooLarge below instead.
            if (response.error && !tooLarge) {
                LogMessage(W("Error in Request"));
                Audit(user, "server_unreachable", "Tarnwick server could not be reached.",
                      json{{"stage", "mfa_request"},
                           {"error", static_cast<int>(response.error.code)},
                           {"errorMessage", response.error.message}});
                return 0;
            }
            // The "sent" text is shown once, on the first reply that is not a transport error,
            // even if that reply then turns out too large.
            if (!pushSent) {
                pushSent = true;
                Show(tile.get(), kPushSent, kRetryOnly);
            }
            if (TooLarge(response, path)) {
                Show(tile.get(), kResponseTooLarge, kErrorLinks);
                return 0;
            }
            json reply = json::parse(response.text);  // not JSON: retried on the next pass
            auto ok = reply.is_object() ? reply.find("Success") : reply.end();
            // A reply without a boolean Success clears the UsageId and resets the cached state to
            // "initial", so the next run starts over from the prompt.
            if (!reply.is_object() || ok == reply.end() || !ok->is_boolean()) {
                LogMessage(W("MFA response has no boolean Success field. Treating it as a failure."));
                tile->SetUsageId(std::string());
                SetPushProviderRegistryValue(stateName, "initial");
                Show(tile.get(), kConnectionOrServer, kErrorLinks);
                QueueAudit(user, "invalid_response", "Invalid server response.");
                return 0;
            }
            if (!ok->get<bool>()) {
                auto code = reply.find("Code");
                // Code is compared as a double, so an integer or a floating-point number of the
                // same value both count as pending.
                if (code != reply.end() && code->is_number() && code->get<double>() == static_cast<double>(kPushPendingCode)) {
                    // If Data or UsageId is missing or not a string, at() or get() throws. The
                    // catch below logs it and the loop polls again.
                    std::string usage = reply.at("Data").at("UsageId").get<std::string>();
                    tile->SetUsageId(usage);
                    // Caching "waiting" means that if this thread ends while the request is
                    // pending, the next run shows the timeout prompt instead of sending a new
                    // push.
                    SetPushProviderRegistryValue(stateName, "waiting");
                    Show(tile.get(), kTimeoutWaitingApproval, kPendingLinks);
                    LogMessage(W("MFA request is still pending (Code: 499). Continuing polling with UsageId: %S"), usage.c_str());
                    continue;
                }
                // Any other false Success is a refusal, handled after the loop.
                refusal = std::move(reply);
                refused = true;
                break;
            }
            tile->SetUsageId(std::string());
            std::string userId, sessionId;
            auto data = reply.find("Data");
            if (data != reply.end() && data->is_object()) {
                userId = PushAnswerText(*data, "UserId");
                sessionId = PushAnswerText(*data, "SessionId");
            }
            // An approval counts only with a non-empty UserId and SessionId in an object Data;
            // otherwise the cached state goes back to "initial".
            if (userId.empty() || sessionId.empty()) {
                LogMessage(W("MFA approval response has no UserId/SessionId. Treating it as a failure."));
                SetPushProviderRegistryValue(stateName, "initial");
                Show(tile.get(), kConnectionOrServer, kErrorLinks);
                QueueAudit(user, "invalid_response", "Invalid server response.");
                return 0;
            }
            // The device must be registered before automatic logon is prepared; a failure leaves
            // the state cached from the last pending reply.
            if (!RegisterDevice(user, WideToUtf8(domainWide), userId, sessionId, true)) {
                LogMessage(W("Device is not registered. Please try again."));
                Show(tile.get(), kDeviceNotRegistered, kRetryOnly);
                QueueAudit(user, "device_not_registered", "Device registration failed.");
                return 0;
            }
            // Checked once more just before the shared auto logon flag and the tile's credentials
            // change, so a replaced run changes neither.
            if (!RunStillValid(run, tile.get())) return 0;
            bAutoLogonPending = 1;
            SetPushProviderRegistryValue(stateName, "initial");
            // The logon keeps the user's domain, so an account of the same name elsewhere is never the one meant.
            tile->SetAutoLogonCredentials(QualifiedName(domainWide, userLower), WString());
            // Raising CredentialsChanged makes LogonUI ask for the count again. With
            // bAutoLogonPending set, GetCredentialCount then offers the current tile with
            // automatic logon. This is the only path that returns 1.
            provider->NotifyCredentialsChanged();
            LogMessage(W("MFA polling completed successfully. Exiting with success. xxxx"));
            return 1;
        } catch (...) {
            LogMessage(W("Unexpected Exception in Polling request."));
        }
    }
    // The loop ended without a refusal: the run was stopped or replaced, or the tile was
    // deselected. The cached state is left as it was.
    if (!refused) {
        LogMessage(W("End Polling request"));
        return 0;
    }
    tile->SetUsageId(std::string());
    // Caching "declined" makes the next run show the declined text without contacting the server.
    SetPushProviderRegistryValue(stateName, "declined");
    const std::string message = PushAnswerText(refusal, "Message");
    const std::string internal = PushAnswerText(refusal, "InternalMessage");
    Show(tile.get(), kDeclinedRetry, kRetryOnly);
    LogMessage(W("User Declined Authentication: %S %S"), message.c_str(), internal.c_str());
    const long long code = PushAnswerCode(refusal);
    // A refusal with kPushDeclinedByUserCode is not audited; every other refusal code is.
    if (code != kPushDeclinedByUserCode)
        Audit(user, "mfa_request_failed", "Server refused the push request.",
              json{{"stage", "mfa_request"}, {"code", code}, {"message", message}});
    LogMessage(W("Exiting MFA polling with failure. Code: %d, Message: %S, InternalMessage: %S"), static_cast<int>(code),
               message.c_str(), internal.c_str());
    return 0;
}
