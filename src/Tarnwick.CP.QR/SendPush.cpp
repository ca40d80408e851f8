// The tile's push sign-in: a push to the phone of the user who last signed in here, polled until the phone
// answers, then the device is registered and the tile logs that user on by itself.
#include <nlohmann/json.hpp>

#include <exception>
#include <string>

#include "Credential.h"
#include "Provider.h"
#include "Workers.h"
#include "account_lookup.h"
#include "api_client.h"
#include "api_client_capped.h"
#include "audit_queue.h"
#include "codecs.h"
#include "device_registration.h"
#include "identity_constants.h"
#include "language_cache.h"
#include "push_protocol.h"
#include "settings_store.h"
#include "trace_log.h"
#include "url.h"
#include "wide_string.h"

using json = nlohmann::json;

namespace {

// Every push failure audit in this file uses these three values. ReportPushAudit adds a JSON
// detail of the caller's choosing, while AppendPushAudit writes a fixed detail holding only the
// reason.
constexpr char kAuditType[] = "USER_LOGIN_ERROR_WITH_MFA";
constexpr char kAuditProvider[] = "QR-Push";
constexpr char kAuditMode[] = "online";

// A localization key paired with the English text that GetProviderText receives as its fallback.
struct StatusText {
    const char *key;
    const WCHAR *fallback;
};
constexpr StatusText kUnableToDetermineUser = {"Sentrel.Qr.Error.UnableToDetermineUser",
                                               W("Unable to determine the locked user. Please try again.")};
constexpr StatusText kConnectionOrServer = {
    "Sentrel.Qr.Error.ConnectionOrServer",
    W("Received an error from the server. Please check your internet connection and try again.")};
constexpr StatusText kPushNotSetUp = {"Sentrel.Qr.Error.PushNotSetUp",
                                      W("Push notification is not set up for your account. Please use another sign-in "
                                        "method or contact your administrator.")};
constexpr StatusText kPushSent = {"Sentrel.Qr.Info.PushSent",
                                  W("Push notification has been sent to your mobile phone. Please approve it to login.")};
constexpr StatusText kResponseTooLarge = {"Sentrel.Qr.Error.ResponseTooLarge",
                                          W("Received an error from the server. Response too large.")};
constexpr StatusText kDeclinedRetry = {"Sentrel.Qr.Error.AuthenticationDeclinedRetry",
                                       W("Your Authentication Request is Declined. You can click and retry your request.")};
constexpr StatusText kDeviceNotRegistered = {"Sentrel.Qr.Error.DeviceNotRegistered",
                                             W("Device is not registered. Please try again.")};

// Resolves the key through GetProviderText and converts the result to UTF-8, the form
// ShowStatusMessage and ShowHelpText take.
std::string Text(const StatusText &text) { return WideToUtf8(GetProviderText(text.key, text.fallback)); }

// A null credential is accepted and does nothing, so callers need no check.
void ShowStatus(CWinCredential *credential, const StatusText &text) {
    if (credential) credential->ShowStatusMessage(Text(text));
}

// The provider, its LogonUI sink or its credential is gone: nothing may be shown or logged on any more.
bool ProviderReleased(const std::shared_ptr<WorkerRun> &run) {
    // Checked after each wait or network call. The run goes on only while a provider is published,
    // that provider still holds LogonUI's sink, and it still has a credential.
    if (!HasMainProvider() || !ProviderOf(run)->HasEvents()) return true;
    ComRef<CWinCredential> credential(ProviderOf(run)->Credential());
    return !credential;
}

// The detail is dumped compactly, and invalid UTF-8 in server-supplied text is replaced instead of
// making dump throw.
void ReportPushAudit(const std::string &user, const char *reason, const char *what, const json &extra) {
    ReportAuditEvent(kAuditType, user, kAuditProvider, kAuditMode, reason,
                     std::string("User MFA failed with Push Notification. ") + what + " User: " + user,
                     extra.dump(-1, ' ', false, json::error_handler_t::replace), true);
}

// reason is spliced into the JSON text as is. Callers pass only the fixed identifiers written in
// this file.
void AppendPushAudit(const std::string &user, const char *reason, const char *what) {
    AppendAuditRecord(kAuditType, user, std::string("User MFA failed with Push Notification. ") + what + " User: " + user,
                      std::string("{\"provider\":\"QR-Push\",\"mode\":\"online\",\"reason\":\"") + reason + "\"}");
}

}  // namespace

// Returns 1 only after the approval has set auto-logon credentials and CredentialsChanged has been
// raised; every other exit returns 0. BeginWorkerRun decides whether this run starts at all.
DWORD SendPushThread(const std::shared_ptr<WorkerRun> &run) {
    if (!BeginWorkerRun(run)) return 0;
    CWinProvider *provider = ProviderOf(run);
    ComRef<CWinCredential> credential(provider ? provider->Credential() : nullptr);
    if (!HasMainProvider() || !credential) return 0;
    // Refused under CPUS_CREDUI; every other usage scenario goes on.
    if (provider->usageScenario == CPUS_CREDUI) {
        LogMessage(W("[SEND-PUSH] Refusing to run at CPUS_CREDUI (cpus=%d)."), static_cast<int>(provider->usageScenario));
        return 0;
    }
    LogMessage(W("[SEND-PUSH] Starting Thread %d"), static_cast<int>(GetCurrentThreadId()));

    // Target user: LogonUI's last logged-on user.
    WString lastUser = GetLastLoggedOnUsername();
    if (lastUser.empty()) {
        LogMessage(W("[SEND-PUSH] GetLastLoggedOnUsername() returned empty."));
        ShowStatus(credential.get(), kUnableToDetermineUser);
        return 0;
    }
    // Both parts come back allocated with the COM allocator. They are copied into WStrings and
    // freed immediately, so none of the early returns below has to free them.
    LPWSTR domainPart = nullptr;
    LPWSTR userPart = nullptr;
    HRESULT split = SplitQualifiedUserName(lastUser.c_str(), &domainPart, &userPart);
    WString domainW = domainPart ? WString(domainPart) : WString();
    WString userW = userPart ? WString(userPart) : WString();
    CoTaskMemFree(domainPart);
    CoTaskMemFree(userPart);
    if (FAILED(split) || userW.empty()) {
        LogMessage(W("[SEND-PUSH] Could not split LastLoggedOnUser into domain/username."));
        ShowStatus(credential.get(), kUnableToDetermineUser);
        return 0;
    }
    LogMessage(W("[SEND-PUSH] Target user resolved: %s\\%s"), domainW.c_str(), userW.c_str());
    const std::string user = WideToUtf8(userW);
    const std::string domain = WideToUtf8(domainW);

    // The authenticator to push to.
    std::string authenticatorId;
    std::string authenticator;
    int optionsStatus = 0;
    // Options are looked up by user name, with the domain as the source. Example: user "ann" in
    // domain "CORP" requests /v1.3/mfa/options/by-username/ann?source=CORP.
    try {
        ApiResponse options = ApiGet("/v1.3/mfa/options/by-username/" + UrlEncodePathSegment(user) +
                                         "?source=" + UrlEncodeQueryValue(domain),
                                     std::string());
        // Stop and release are tested before the answer is used, so a stopped or abandoned run
        // shows and audits nothing.
        if (run->Stopping()) {
            LogMessage(W("[SEND-PUSH] Stopped during MFA options request. Exiting."));
            return 0;
        }
        if (ProviderReleased(run)) {
            LogMessage(W("[SEND-PUSH] Provider released during MFA options request. Exiting."));
            return 0;
        }
        if (options.error) {
            LogMessage(W("[SEND-PUSH] Error fetching MFA options."));
            ShowStatus(credential.get(), kConnectionOrServer);
            ReportPushAudit(user, "server_unreachable", "Tarnwick server could not be reached.",
                            json{{"stage", "mfa_options"},
                                 {"error", static_cast<int>(options.error.code)},
                                 {"errorMessage", options.error.message}});
            return 0;
        }
        // Declared outside the try so the catch can report it. It stays 0 when the failure came
        // before a status was read.
        optionsStatus = static_cast<int>(options.status_code);
        // Parsed without exceptions: a malformed body becomes a discarded value, which the next
        // test rejects.
        json answer = json::parse(options.text, nullptr, false);
        // An answer that is not an object, or whose entries are not named objects, counts as unreadable.
        if (answer.is_discarded() || !answer.is_object() || !IsOptionsDataUsable(answer)) {
            LogMessage(W("[SEND-PUSH] Error parsing MFA options response."));
            ShowStatus(credential.get(), kConnectionOrServer);
            ReportPushAudit(user, "invalid_response", "Invalid server response.",
                            json{{"stage", "mfa_options"}, {"http", optionsStatus}});
            return 0;
        }
        auto success = answer.find("Success");
        // A missing, non-boolean or false Success means push cannot be offered. The user sees the
        // not-set-up text rather than the connection error.
        if (success == answer.end() || !success->is_boolean() || !success->get<bool>()) {
            LogMessage(W("[SEND-PUSH] MFA options request not successful."));
            ShowStatus(credential.get(), kPushNotSetUp);
            ReportPushAudit(user, "mfa_options_rejected", "Server refused the MFA options request.",
                            json{{"stage", "mfa_options"},
                                 {"http", optionsStatus},
                                 {"message", PushAnswerText(answer, "Message")}});
            return 0;
        }
        // The authenticator in effect selects which push entry is used. An empty id afterwards
        // means no entry matched it.
        authenticator = AuthenticatorInEffect(W("[SEND-PUSH] "));
        authenticatorId = ChoosePushAuthenticatorId(answer, authenticator);
    } catch (const std::exception &) {
        // The matching entry's Id is not a string.
        LogMessage(W("[SEND-PUSH] Error parsing MFA options response."));
        ShowStatus(credential.get(), kConnectionOrServer);
        ReportPushAudit(user, "invalid_response", "Invalid server response.",
                        json{{"stage", "mfa_options"}, {"http", optionsStatus}});
        return 0;
    }
    if (authenticatorId.empty()) {
        LogMessage(W("[SEND-PUSH] %S push authenticator not found for user %S."), authenticator.c_str(), user.c_str());
        ShowStatus(credential.get(), kPushNotSetUp);
        ReportPushAudit(user, "push_not_configured", "No push authenticator is set up for the user.",
                        json{{"stage", "mfa_options"}, {"authenticator", authenticator}});
        return 0;
    }
    LogMessage(W("[SEND-PUSH] Found Push authenticator id: %S"), authenticatorId.c_str());
    // The help text and the push-sent layout change together inside one ChangeUnlessPrompting
    // call.
    credential->ChangeUnlessPrompting([&] {
        credential->ShowHelpText(Text(kPushSent));
        credential->ShowPushSentLayout();
    });

    // Polling: the first request sends the push, the later ones ask for its answer.
    const std::string requestPath = "/v1.3/mfa/request/" + UrlEncodePathSegment(authenticatorId);
    // Empty until the server reports the push as pending. The first POST to requestPath sends the
    // push; later POSTs append the UsageId to ask for the answer, for example .../request/abc/u1.
    std::string usageId;
    for (;;) {
        // The wait comes before each request, so even the first push is delayed by
        // kPushPollIntervalMs. A stop during the wait ends polling.
        if (run->WaitStop(kPushPollIntervalMs)) break;
        try {
            if (ProviderReleased(run)) {
                LogMessage(W("[SEND-PUSH] Provider released during MFA polling. Exiting."));
                break;
            }
            // Deselecting the tile ends polling; nothing is shown and nothing is audited.
            if (!bTileSelected) {
                LogMessage(W("[SEND-PUSH] Tile deselected. Exiting."));
                break;
            }
            std::string path = usageId.empty() ? requestPath : requestPath + "/" + UrlEncodePathSegment(usageId);
            // The capped request refuses bodies above kPushMaxResponseBytes, and the size check
            // below detects that refusal.
            ApiResponse response = ApiPostCapped(path, std::string(), PushRequestBody(), kPushMaxResponseBytes);
            // A run told to stop while the request was out acts on nothing it brought back.
            if (run->Stopping()) break;
            if (ProviderReleased(run)) {
                LogMessage(W("[SEND-PUSH] Provider released during MFA request. Exiting."));
                break;
            }
            // Checked before the transport error, because an oversized response gets its own shown
            // message.
            if (IsResponseTooLarge(response, kPushMaxResponseBytes)) {
                LogMessage(W("[SEND-PUSH] Response size exceeds maximum limit: %zu bytes."),
                           RefusedResponseSize(response, kPushMaxResponseBytes));
                ShowStatus(credential.get(), kResponseTooLarge);
                break;
            }
            // A transport error is audited but not shown, and polling ends.
            if (response.error) {
                LogMessage(W("[SEND-PUSH] Transport error in MFA request."));
                ReportPushAudit(user, "server_unreachable", "Tarnwick server could not be reached.",
                                json{{"stage", "mfa_request"},
                                     {"error", static_cast<int>(response.error.code)},
                                     {"errorMessage", response.error.message}});
                break;
            }
            // This parse throws on a malformed body. The catch below logs the failure, and the
            // loop waits and polls again with the same UsageId.
            json answer = json::parse(response.text);
            auto success = answer.is_object() ? answer.find("Success") : answer.end();
            if (!answer.is_object() || success == answer.end() || !success->is_boolean()) {
                LogMessage(W("[SEND-PUSH] MFA response has no boolean Success field. Treating it as a failure."));
                ShowStatus(credential.get(), kConnectionOrServer);
                AppendPushAudit(user, "invalid_response", "Invalid server response.");
                break;
            }
            if (!success->get<bool>()) {
                const long long code = PushAnswerCode(answer);
                // A pending answer must carry Data.UsageId as a string. If it does not, at() or
                // get() throws, and the next iteration reuses the previous id.
                if (code == kPushPendingCode) {
                    usageId = answer.at("Data").at("UsageId").get<std::string>();
                    LogMessage(W("[SEND-PUSH] Still pending (Code 499), continuing polling with UsageId: %S"),
                               usageId.c_str());
                    continue;
                }
                LogMessage(W("[SEND-PUSH] Authentication declined or failed."));
                // A decline by the user is shown but not audited; any other refusal code is
                // audited with the server's message.
                if (code != kPushDeclinedByUserCode)
                    ReportPushAudit(user, "mfa_request_failed", "Server refused the push request.",
                                    json{{"stage", "mfa_request"}, {"code", code}, {"message", PushAnswerText(answer, "Message")}});
                ShowStatus(credential.get(), kDeclinedRetry);
                break;
            }
            auto data = answer.find("Data");
            std::string userId, sessionId;
            // An approval counts only when Data holds both UserId and SessionId as strings;
            // anything else is treated as an invalid response.
            if (data != answer.end() && data->is_object()) {
                auto id = data->find("UserId");
                auto session = data->find("SessionId");
                if (id != data->end() && id->is_string()) userId = id->get<std::string>();
                if (session != data->end() && session->is_string()) sessionId = session->get<std::string>();
            }
            if (userId.empty() || sessionId.empty()) {
                LogMessage(W("[SEND-PUSH] MFA approval response has no UserId/SessionId. Treating it as a failure."));
                ShowStatus(credential.get(), kConnectionOrServer);
                AppendPushAudit(user, "invalid_response", "Invalid server response.");
                break;
            }
            // If the run is stopped during registration, the shown message is suppressed, but the
            // failure is still audited.
            if (!RegisterDevice(user, domain, userId, sessionId, true)) {
                LogMessage(W("[SEND-PUSH] Device is not registered."));
                if (!run->Stopping()) ShowStatus(credential.get(), kDeviceNotRegistered);
                AppendPushAudit(user, "device_not_registered", "Device registration failed.");
                break;
            }
            // Stop and release are tested again because registration is another network call.
            if (run->Stopping()) break;
            if (ProviderReleased(run)) {
                LogMessage(W("[SEND-PUSH] Provider released during MFA request. Exiting."));
                break;
            }
            // The tile logs on the account that was pushed to: with its domain, so a local and a domain
            // account of the same name, or a user of another domain, are not mistaken for each other.
            WString logonName = domainW.empty() ? userW : domainW + W("\\") + userW;
            // The name is passed with an empty password. A false return means the Windows password
            // prompt is up, and the approval is dropped.
            if (!credential->SetAutoLogonCredentials(logonName, WString())) {
                LogMessage(W("[SEND-PUSH] The Windows password prompt is shown; the approval is not used."));
                break;
            }
            // The status is cleared and bAutoLogonPending set before CredentialsChanged is raised,
            // so anything LogonUI calls in response already sees the pending auto-logon.
            credential->SetStatusPending(false);
            bAutoLogonPending = 1;
            provider->NotifyCredentialsChanged();
            LogMessage(W("[SEND-PUSH] MFA polling completed successfully."));
            return 1;
        } catch (const std::exception &e) {
            LogMessage(W("[SEND-PUSH] Exception in polling: %S"), e.what());
        } catch (...) {
            LogMessage(W("[SEND-PUSH] Unknown exception in polling."));
        }
    }
    // Every break above ends here, returning 0.
    LogMessage(W("[SEND-PUSH] End polling request"));
    return 0;
}
