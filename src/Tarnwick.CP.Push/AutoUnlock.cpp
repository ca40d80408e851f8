// The auto-unlock thread: while the user's recorded device state is LOCKED, asks the server whether the phone
// approved a remote unlock, and fills the tile for an automatic logon when it did.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <string>

#include "Credential.h"
#include "Provider.h"
#include "Workers.h"
#include "account_lookup.h"
#include "api_client.h"
#include "device_registration.h"
#include "message_id.h"
#include "settings_store.h"
#include "tile_helpers.h"
#include "trace_log.h"
#include "url.h"

using json = nlohmann::json;

namespace {

// Cap in milliseconds on the back-off wait, unless the configured interval is already longer.
constexpr int kLongestWaitMs = 5000;

// Returns the user's stored value as UTF-8, or an empty string when the read fails or yields no
// text; the COM-allocated buffer is freed after conversion.
std::string ReadUserValue(const std::string &sid, LPCWSTR name) {
    LPWSTR text = nullptr;
    if (FAILED(GetUserValue(sid, name, &text)) || text == nullptr) return std::string();
    std::string value = WideToUtf8(text);
    CoTaskMemFree(text);
    return value;
}

}  // namespace

// Returns 0 when it does not poll: not the main provider, the credential prompt scenario, a
// previous run still going, or no tile. Returns 1 once polling ends.
DWORD ProcessPoolAutoUnlockThread(const std::shared_ptr<WorkerRun> &run) {
    CWinProvider *provider = ProviderOf(run);
    if (!IsMainProvider(provider)) return 0;
    // A credential prompt must never receive another user's logon filled in by a remote unlock.
    if (provider->UsageScenario() == CPUS_CREDUI) {
        LogMessage(W("ProcessPoolAutoUnlockThread: Refusing to run at CPUS_CREDUI."));
        return 0;
    }
    if (!BeginTileWorkerRun(run, W("ProcessPoolAutoUnlockThread: previous instance still running, not starting a new one this cycle.")))
        return 0;
    LogMessage(W("[T:%d] Starting Auto Unlock Thread"), static_cast<int>(GetCurrentThreadId()));
    // This tile's user and domain name every value read below and the logon filled in at the end.
    ComRef<CWinCredential> tile(provider->PickTile(nullptr));
    if (!tile) return 0;
    const int interval = GetCheckInterval();
    LogMessage(W("Start Auto Unlock Polling request"));
    const WString user = tile->UserName();
    const WString domain = tile->Domain();
    const std::string userUtf8 = WideToUtf8(user);
    const std::string sid = WideToUtf8(GetUserSid(user, domain));
    LogMessage(W("Username: %s Domain: %s UserSID: %S"), user.c_str(), domain.c_str(), sid.c_str());

    std::string userId = ReadUserValue(sid, W("UserId"));
    std::string sessionId = ReadUserValue(sid, W("SessionId"));
    if (!userId.empty() && !sessionId.empty()) {
        bool ok = RegisterDevice(userUtf8, WideToUtf8(domain), userId, sessionId, false);
        LogMessage(W("Silent device registration on tile selection: %s"), ok ? W("succeeded") : W("failed"));
    } else {
        LogMessage(W("Silent device registration skipped: UserId or SessionId not yet in registry."));
    }

    // Back-off adds one interval per unanswered round up to the cap and never resets. With a 2000
    // ms interval the waits are 2000, 4000, 5000, 5000.
    int wait = interval;
    const int longest = std::max(interval, kLongestWaitMs);
    bool missingIdTraced = false;
    int lastStatus = 0;
    auto backOff = [&] { wait = std::min(wait + interval, longest); };
    // Each round waits first; the loop ends when the run is told to stop during that wait.
    while (!run->WaitStop(static_cast<DWORD>(wait))) {
        const std::string deviceState = ReadUserValue(sid, W("DeviceState"));
        const std::string userDeviceId = ReadUserValue(sid, W("UserDeviceId"));
        // The session id is re-read every round, so each request carries the most recent one.
        sessionId = ReadUserValue(sid, W("SessionId"));
        // Only LOCKED leads to a request. Any other state, empty included, waits again without
        // backing off.
        if (deviceState == "UNLOCKED") {
            LogMessage(W("Device state is UNLOCKED. Exiting Auto Unlock Polling request."));
            break;
        }
        if (deviceState != "LOCKED") {
            LogMessage(W("Device is not yet in LOCKED state. Waiting. Device State is %S"),
                       deviceState.empty() ? "(empty)" : deviceState.c_str());
            continue;
        }
        // The missing-id line is logged once per stretch without an id; the flag resets as soon as
        // an id appears.
        if (userDeviceId.empty()) {
            if (!missingIdTraced)
                LogMessage(W("UserDeviceId is empty while DeviceState=LOCKED - skipping unlock-status request until it is set."));
            missingIdTraced = true;
            continue;
        }
        missingIdTraced = false;
        // A fresh nonce per request is later handed, with the response headers, to
        // isAllowedToProceed to tie the answer to this request.
        const std::string nonce = NewGuidString();
        ApiResponse answer = ApiGet("/v1.4/user-devices/" + UrlEncodePathSegment(userDeviceId) +
                                        "/unlock-status?nonce=" + UrlEncodeQueryValue(nonce),
                                    sessionId);
        // The request blocks, so the provider and tile are checked afterwards; the tile may no
        // longer be the one this run started with.
        if (!RunStillValid(run, tile.get())) {
            LogMessage(W("Provider released or replaced during unlock request. Exiting polling."));
            break;
        }
        const int status = static_cast<int>(answer.status_code);
        // The status is logged only when it changes, so repeated rounds do not flood the log.
        if (status != lastStatus) {
            LogMessage(W("Status Code: %d"), status);
            lastStatus = status;
        }
        if (answer.error) {
            LogMessage(W("unlock-status request failed: error.code=%d message=%S deviceId=%S"), static_cast<int>(answer.error.code),
                       answer.error.message.c_str(), userDeviceId.c_str());
            backOff();
            continue;
        }
        // A 204 or an empty body means no decision yet, so the round backs off.
        if (status == 204 || answer.text.empty()) {
            backOff();
            continue;
        }
        bool allowed = false;
        try {
            json parsed = json::parse(answer.text);
            auto success = parsed.is_object() ? parsed.find("Success") : parsed.end();
            // Success must be a JSON boolean true; a string "true" or the number 1 is refused.
            if (!parsed.is_object() || success == parsed.end() || !success->is_boolean() || !success->get<bool>()) {
                // The body is not logged: it may carry the user's data.
                LogMessage(W("unlock-status response did not indicate success: (%zu bytes)"), answer.text.size());
            } else {
                allowed = isAllowedToProceed(answer.header, nonce, userUtf8, false);
                if (!allowed) LogMessage(W("Unlock result is not allowed to proceed for user: %s"), user.c_str());
            }
        } catch (const json::exception &e) {
            LogMessage(W("Failed to parse unlock-status response: %S"), e.what());
        } catch (...) {
            LogMessage(W("Unexpected Exception in Auto Unlock Polling request."));
        }
        // A parse error, a missing or false Success, or a refused check all back off and poll
        // again.
        if (!allowed) {
            backOff();
            continue;
        }
        LogMessage(W("Unlocking the Device Username: %s Domain: %s UserSID: %S DeviceState: %S UserDeviceId: %S"), user.c_str(),
                   domain.c_str(), sid.c_str(), deviceState.c_str(), userDeviceId.c_str());
        // DeviceState is recorded as UNLOCKED before the tile is filled, so the next run of this
        // thread stops at its first read.
        SetUserValue(sid, "DeviceState", "UNLOCKED");
        bAutoLogonPending = 1;
        // The logon keeps the user's domain, so an account of the same name elsewhere is never the one meant.
        tile->SetAutoLogonCredentials(domain.empty() ? user : domain + W("\\") + user, WString());
        // Tells LogonUI the credentials changed so it queries the tiles again and can pick up the
        // filled tile.
        provider->NotifyCredentialsChanged();
        break;
    }
    LogMessage(W("End Auto Unlock Polling request"));
    return 1;
}
