// The passwordless QR sign-in: a session on the identity server, its QR code, and the polling thread that
// waits for the phone's approval.
#include "Signin.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "Provider.h"
#include "QrRenderer.h"
#include "Workers.h"
#include "account_lookup.h"
#include "api_client.h"
#include "audit_queue.h"
#include "device_registration.h"
#include "language_cache.h"
#include "message_id.h"
#include "network_probe.h"
#include "settings_store.h"
#include "tile_helpers.h"
#include "trace_log.h"
#include "url.h"
#include "wide_string.h"

using json = nlohmann::json;

namespace {

// Returns an empty string when the value is not an object, when the member is missing, or when it
// is not a string. None of these cases throws, which keeps the logging of a refused answer from
// failing.
std::string JsonString(const json &value, const char *name) {
    if (value.is_object()) {
        auto it = value.find(name);
        if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string();
}

// Returns 0 when the value is not an object or the member is not an integer.
int JsonInt(const json &value, const char *name) {
    if (value.is_object()) {
        auto it = value.find(name);
        if (it != value.end() && it->is_number_integer()) return it->get<int>();
    }
    return 0;
}

}  // namespace

LONGLONG CurrentUnixTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // FILETIME counts 100 ns ticks since 1601. Dividing by 10^7 gives seconds, and subtracting
    // 11644473600 moves the base to 1970. For example, 116444736000000000 ticks becomes
    // 11644473600 s, which becomes 0.
    ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<LONGLONG>(ticks / 10000000ULL) - 11644473600LL;
}

std::string BuildQrPayload(const std::string &signinId) {
    // Both settings are read on every call, so a changed TenantId or BaseURL shows up in the next
    // payload.
    return "tarnwick://passwordless/" + signinId + "?t=" + GetSettingValue("TenantId") + "&url=" + GetSettingValue("BaseURL");
}

bool UpdateQrImage(CWinProvider *provider, const std::string &text) {
    // Rendering runs before any lock is taken. Only the store into provider->qrImageText is done
    // under SessionMutex, and it happens whether or not the tile is changed.
    std::string image = RenderQrImage(text);
    {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        provider->qrImageText = image;
    }
    ComRef<CWinCredential> credential(provider->Credential());
    // Returns true without a credential, or when ChangeUnlessPrompting ran the lambda that applies
    // the image. Otherwise the text is only stored on the credential for later, and false is
    // returned.
    if (!credential || credential->ChangeUnlessPrompting([&] { credential->SetQrImageText(image, true); })) return true;
    credential->SetQrImageText(image, false);
    return false;
}

// Only a session the server accepted changes the id, nonce and start time, together.
void InitializeSignin(CWinProvider *provider) {
    // A session is requested with a fresh nonce while the tile shows a message image. A transport
    // error, an answer without Success true, or any exception (a body that is not JSON, or missing
    // Data/AuthToken) switches to offline. In all three cases the previous id, nonce and start
    // time are left untouched.
    LogMessage(W("Start Initialize login. Creating request to the /v1.3/signin"));
    UpdateQrImage(provider, "message::...");
    try {
        // The nonce goes into the query and is kept with the session id. The polling thread later
        // passes it to isAllowedToProceed to validate the approval.
        std::string nonce = NewGuidString();
        std::string deviceId = GetMachineDeviceId();
        json body = json::object();
        // DeviceId is sent only when the machine has one; otherwise the body holds just the type.
        if (!deviceId.empty()) body["data"] = json{{"DeviceId", deviceId}};
        body["type"] = 90;
        ApiResponse answer = ApiPost("/v1.3/signin?nonce=" + nonce, std::string(), body.dump());
        if (answer.error.code != cpr::ErrorCode::OK) {
            LogMessage(W("Offline mode activated, error: %S status=%d"), answer.error.message.c_str(),
                       static_cast<int>(answer.status_code));
            ChangeStatusToOffline();
        } else {
            LogMessage(W("Start processing internal login response."));
            json parsed = json::parse(answer.text);
            auto success = parsed.find("Success");
            if (success != parsed.end() && success->is_boolean() && success->get<bool>()) {
                std::string id = parsed.at("Data").at("AuthToken").get<std::string>();
                // One lock covers all three writes. A reader under SessionMutex therefore never
                // sees an id paired with another session's nonce or start time.
                std::lock_guard<std::recursive_mutex> lock(SessionMutex);
                provider->signinId = id;
                provider->nonce = nonce;
                SigninStartTime = CurrentUnixTime();
            } else {
                LogMessage(W("Offline mode activated, signin refused. status=%d code=%d message=%S internal_message=%S"),
                           static_cast<int>(answer.status_code), JsonInt(parsed, "Code"),
                           JsonString(parsed, "Message").c_str(), JsonString(parsed, "InternalMessage").c_str());
                ChangeStatusToOffline();
            }
        }
    } catch (...) {
        LogMessage(W("Exception Offline mode activated, unable to create signin url."));
        ChangeStatusToOffline();
    }
    LogMessage(W("End Initialize login"));
}

// Redraws the code of the session already held, without asking the server. This fails only when
// there is no id or no BaseURL; the age is not checked here. The return stays true even if the
// prompt kept the image from being shown.
bool BuildQrUrl(CWinProvider *provider) {
    std::string id;
    {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        id = provider->signinId;
    }
    if (id.empty() || GetSettingValue("BaseURL").empty()) return false;
    LogMessage(W("Reusing QR session id %S"), id.c_str());
    // Rendering and LogonUI's events run outside SessionMutex.
    UpdateQrImage(provider, BuildQrPayload(id));
    return true;
}

// A session is active when it has an id and its age lies in [0, SigninLifetimeSeconds). After a
// manual refresh the start time is 0, so the age is roughly the current Unix time. That is far
// beyond the lifetime, so the session counts as inactive.
bool IsPasswordlessSessionActive() {
    ComRef<CWinProvider> provider(AcquireMainProvider());
    if (!provider) return false;
    std::lock_guard<std::recursive_mutex> lock(SessionMutex);
    if (provider->signinId.empty()) return false;
    LONGLONG age = CurrentUnixTime() - SigninStartTime;
    return age >= 0 && age < SigninLifetimeSeconds;
}

// Only an online tile with a session can be refreshed. A start time of 0 makes the next poll pass
// see the session as expired and call ReplaceSession.
void RequestManualQrRefresh() {
    ComRef<CWinProvider> provider(AcquireMainProvider());
    if (!provider) return;
    std::lock_guard<std::recursive_mutex> lock(SessionMutex);
    if (!provider->signinId.empty() && provider->offlineMode == 0) {
        LogMessage(W("Manual QR refresh requested."));
        SigninStartTime = 0;
        // After a sign-in that stopped, the polling thread has found its session completed and ended; without a
        // thread to replace the session the link would do nothing.
        if (bTileSelected && !IsWorkerRunning(WorkerKind::QrPoll))
            StartWorker(WorkerKind::QrPoll, provider.get(), ProcessPoolServiceThread);
    }
}

bool IsSigninPendingAnswer(int status, const std::string &body) {
    // Only 400 and 404 can be pending answers. The body is parsed with exceptions off, so a body
    // that is not JSON yields false instead of throwing. The result only picks which log line is
    // written.
    if (status != 400 && status != 404) return false;
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    auto code = parsed.find("Code");
    return code != parsed.end() && code->is_number_integer() && code->get<long long>() == 3;
}

// A new session in place of the current one, with its QR code and the online layout; the new id, or empty
// when the server did not accept one.
std::string ReplaceSession(CWinProvider *provider) {
    // InitializeSignin replaces the session only when the server accepts it. After a failure the
    // old id and start time are read back, so the result is the old id if it has not expired yet,
    // and empty if it has. The online layout is offered in both cases. ShowOnlineLayoutFromThread
    // skips it when the failed request switched to offline.
    InitializeSignin(provider);
    std::string id;
    LONGLONG started = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
        id = provider->signinId;
        started = SigninStartTime;
    }
    LONGLONG age = CurrentUnixTime() - started;
    bool fresh = !id.empty() && age >= 0 && age < SigninLifetimeSeconds;
    if (fresh && !GetSettingValue("BaseURL").empty()) {
        std::string payload = BuildQrPayload(id);
        LogMessage(W("QR Code URL is ready: %S"), payload.c_str());
        UpdateQrImage(provider, payload);
    }
    ComRef<CWinCredential> credential(provider->Credential());
    if (credential) ShowOnlineLayoutFromThread(provider, credential.get());
    return fresh ? id : std::string();
}

DWORD ProcessPoolServiceThread(const std::shared_ptr<WorkerRun> &run) {
    // A second run of the same kind is refused while a previous instance is still running.
    if (!BeginWorkerRun(run)) return 1;
    CWinProvider *provider = ProviderOf(run);
    DWORD tid = GetCurrentThreadId();
    LogMessage(W("Starting Thread %d"), static_cast<int>(tid));
    // The interval is read once per run and paces each pass through WaitStop; a stop request ends
    // the wait early.
    const int interval = GetCheckInterval();
    unsigned pass = 0;
    // These remember the last logged id and the last status and body, so a repeated answer is
    // logged only once.
    std::string lastLoggedId;
    int lastStatus = -1;
    std::string lastBody;
    for (;;) {
        if (run->WaitStop(static_cast<DWORD>(interval))) break;
        // The thread ends once LogonUI has events for the provider but the tile is no longer
        // selected.
        if (provider->HasEvents() && !bTileSelected) {
            LogMessage(W("[%d] Main Thread Ended. Passwordless Tile Deselected."), static_cast<int>(tid));
            break;
        }
        // The Windows password prompt follows a finished sign-in: nothing is left to poll, and the prompt
        // stays as it is.
        if (IsPasswordPromptShown(provider)) {
            LogMessage(W("[T:%d] The Windows password prompt is shown; polling ends."), static_cast<int>(tid));
            break;
        }
        try {
            ++pass;
            // The pass counter also grows on skipped passes. When offline or without a network,
            // the thread just waits for the next pass.
            if (provider->offlineMode == 1 || !IsNetworkConnected(true)) continue;
            std::string id;
            LONGLONG started = 0;
            {
                std::lock_guard<std::recursive_mutex> lock(SessionMutex);
                id = provider->signinId;
                started = SigninStartTime;
            }
            if (id.empty()) {
                // With no session, a line is logged only on every tenth pass.
                if (pass % 10 == 0) LogMessage(W("[T:%d] Polling skipped because SignIn Id is empty."), static_cast<int>(tid));
                continue;
            }
            LONGLONG age = CurrentUnixTime() - started;
            // The age comes from the start time read together with the id. After ReplaceSession
            // the id may be empty; that is left to the check further down. Stopping is checked
            // again because the replacement involves a round trip to the server.
            if (age < 0 || age >= SigninLifetimeSeconds) {
                LogMessage(W("Time is expired. Creating new QR"));
                id = ReplaceSession(provider);
                if (run->Stopping()) break;
            }
            bool completed = false, refreshAsked = false;
            {
                std::lock_guard<std::recursive_mutex> lock(SessionMutex);
                // SigninStates marks ids that an earlier pass already turned into an armed logon.
                // A new run that finds its id completed restores the stored image and the online
                // layout, then ends. The only exception is a refresh asked since the age check:
                // then the pass is skipped so the next one replaces the session.
                auto it = SigninStates.find(id);
                completed = it != SigninStates.end() && it->second == "completed";
                // A refresh asked since the age check above: the next pass replaces the session instead.
                refreshAsked = SigninStartTime == 0;
            }
            if (completed && refreshAsked) continue;
            if (completed) {
                LogMessage(W("QR is completed. Trying to sign in..."));
                InitMainCP();
                ComRef<CWinCredential> credential(provider->Credential());
                if (credential) {
                    std::string image;
                    {
                        std::lock_guard<std::recursive_mutex> lock(SessionMutex);
                        image = provider->qrImageText;
                    }
                    bool restored = credential->ChangeUnlessPrompting([&] {
                        credential->SetQrImageText(image, false);
                        credential->ShowOnlineLayout();
                        credential->SetTileState(1);
                    });
                    if (!restored) LogMessage(W("QR is completed; the Windows password prompt stays."));
                }
                break;
            }
            if (id.empty()) continue;

            // The id is URL-encoded as one path segment before it is polled.
            std::string path = "/v1.3/signin/" + UrlEncodePathSegment(id);
            if (id != lastLoggedId) {
                LogMessage(W("[T:%d] Start QR Polling request for %S"), static_cast<int>(tid), id.c_str());
                lastLoggedId = id;
            }
            ApiResponse answer = ApiGet(path, std::string());
            // An answer that arrives after a stop request is dropped.
            if (run->Stopping()) break;
            int status = static_cast<int>(answer.status_code);
            // A transport error only skips this pass; the same id is polled again after the next
            // wait.
            if (answer.error.code != cpr::ErrorCode::OK) {
                LogMessage(W("[T:%d] QR polling transport error. path=%S error_code=%d status=%d message=%S"),
                           static_cast<int>(tid), path.c_str(), static_cast<int>(answer.error.code), status,
                           answer.error.message.c_str());
                continue;
            }
            if (status == 409) {
                // The server no longer knows the session: start a new one and show its code.
                ReplaceSession(provider);
                continue;
            }
            // Answers are logged only when status or body change. A 200 answer is never logged
            // here.
            if (status != lastStatus || answer.text != lastBody) {
                lastStatus = status;
                lastBody = answer.text;
                if (status != 200) {
                    if (IsSigninPendingAnswer(status, answer.text))
                        LogMessage(W("[%d] [/v1.3/signin] pending (Code 3), waiting for mobile approval. id=%S"),
                                   static_cast<int>(tid), id.c_str());
                    else
                        LogMessage(W("[%d] [/v1.3/signin] API Result [%d] -> %S"), static_cast<int>(tid), status,
                                   answer.text.c_str());
                }
            }
            // A body that is not JSON throws into the outer catch, and the loop goes on. An answer
            // without Success true means approval is still pending.
            json parsed = json::parse(answer.text);
            auto success = parsed.find("Success");
            if (success == parsed.end() || !success->is_boolean() || !success->get<bool>()) continue;

            LogMessage(W("Sign in Result is Success"));
            // A missing Data or UserName throws into the outer catch, and the next pass polls
            // again.
            std::string user = parsed.at("Data").at("UserName").get<std::string>();
            LogMessage(W("Validating the Signature"));
            std::string nonce;
            {
                std::lock_guard<std::recursive_mutex> lock(SessionMutex);
                nonce = provider->nonce;
            }
            // A message id that does not even decrypt is refused and audited like any other refusal.
            bool allowed = false;
            try {
                // The nonce is the one stored with the session by InitializeSignin. The answer's
                // headers are checked against it and against the claimed user.
                allowed = isAllowedToProceed(answer.header, nonce, user, true);
            } catch (const std::exception &e) {
                LogMessage(W("[T:%d] Exception in Pooling request: %S"), static_cast<int>(tid), e.what());
            }
            if (!allowed) {
                LogMessage(W("Sign In message is not validated and is not allowed to proceed"));
                ReportAuditEvent("USER_LOGIN_ERROR_WITH_MFA", user, "QR", "online", "signature_invalid",
                                 "QR Code Passwordless Login rejected: the sign-in answer failed signature validation. "
                                 "Claimed user: " + user,
                                 "{\"stage\":\"signin_poll\"}", true);
                // After a refusal, polling of the same id goes on, and the session is not marked
                // completed.
                continue;
            }
            std::string sessionId = parsed.at("Data").at("Session").at("SessionId").get<std::string>();
            std::string userId = parsed.at("Data").at("UserId").get<std::string>();
            // If device registration fails, a status message is shown, an audit record is written,
            // and the thread ends. The id is not marked completed, so a later run polls it again.
            if (!RegisterDevice(user, WideToUtf8(GetDnsDomainName()), userId, sessionId, true)) {
                LogMessage(W("Device is not registered. Please try again."));
                ComRef<CWinCredential> credential(provider->Credential());
                if (credential)
                    credential->ShowStatusMessage(WideToUtf8(
                        GetProviderText("Sentrel.Qr.Error.DeviceNotRegistered", W("Device is not registered. Please try again."))));
                AppendAuditRecord("USER_LOGIN_ERROR_WITH_MFA", user,
                                  "User MFA failed with QR Code Passwordless Login. Device registration failed. User: " + user,
                                  "{\"provider\":\"QR\",\"mode\":\"online\",\"reason\":\"device_not_registered\"}");
                break;
            }
            // A stop is honoured only before anything of the approval is used: from here on the id counts as
            // completed only together with an armed automatic logon, which is armed first.
            if (run->Stopping()) break;
            ComRef<CWinCredential> credential(provider->Credential());
            if (credential) {
                // The user is armed with an empty password. If the prompt is shown, the approval
                // is dropped and the thread ends without marking the id.
                if (!credential->SetAutoLogonCredentials(Utf8ToWide(user), WString())) {
                    LogMessage(W("[T:%d] The Windows password prompt is shown; the approval is not used."),
                               static_cast<int>(tid));
                    break;
                }
                credential->SetStatusPending(false);
            }
            // The order is: credentials armed, then the auto-logon flag, then the id marked
            // completed, then NotifyCredentialsChanged. So whatever the notification triggers
            // finds everything in place.
            bAutoLogonPending = 1;
            {
                std::lock_guard<std::recursive_mutex> lock(SessionMutex);
                SigninStates[id] = "completed";
            }
            provider->NotifyCredentialsChanged();
            LogMessage(W("End QR Polling request for %S"), id.c_str());
            break;
        } catch (const std::exception &e) {
            LogMessage(W("[T:%d] Exception in Pooling request: %S"), static_cast<int>(tid), e.what());
        } catch (...) {
            LogMessage(W("[T:%d] Unknown exception in Pooling request"), static_cast<int>(tid));
        }
    }
    LogMessage(W("End Polling request"));
    return 1;
}
