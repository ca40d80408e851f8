// Remote unlock: while the tile is shown, asks the server about every user whose session the identity
// service recorded as locked, and logs the first user whose unlock the phone approved on by itself.
#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>

#include "Credential.h"
#include "Provider.h"
#include "Signin.h"
#include "Workers.h"
#include "api_client.h"
#include "message_id.h"
#include "network_probe.h"
#include "settings_store.h"
#include "tile_helpers.h"
#include "trace_log.h"
#include "url.h"
#include "wide_string.h"

using json = nlohmann::json;

namespace {

// A user value as UTF-8; false when it is missing or unreadable.
bool ReadUserValue(const std::string &sid, LPCWSTR name, std::string &value) {
    // Reads the value through GetUserValue, which returns a wide string; it is copied out as UTF-8
    // and then freed with CoTaskMemFree. A failed HRESULT or a null string leaves `value`
    // untouched.
    LPWSTR text = nullptr;
    if (FAILED(GetUserValue(sid, name, &text)) || text == nullptr) return false;
    value = WideToUtf8(text);
    CoTaskMemFree(text);
    return true;
}

// Returns the SIDs of the user keys as UTF-8. `ok` separates a failed enumeration from an empty
// list: on failure the result is empty, even if EnumerateUserSids filled some entries.
std::vector<std::string> UserSids(bool &ok) {
    std::vector<LPWSTR> raw;
    ok = SUCCEEDED(EnumerateUserSids(&raw));
    std::vector<std::string> sids;
    for (LPWSTR sid : raw) {
        if (ok) sids.push_back(WideToUtf8(sid));
        // Every raw entry is released with delete[], also when enumeration failed, so no raw SID
        // outlives this loop.
        delete[] sid;
    }
    return sids;
}

}  // namespace

// Polls once per check interval until the stop event fires, the tile is deselected, the main
// provider is gone or an approval is applied. Each pass walks the SIDs marked LOCKED and stops at
// the first approved one. Every path returns 1.
DWORD ProcessPoolAutoUnlockThread(const std::shared_ptr<WorkerRun> &run) {
    if (!BeginWorkerRun(run)) return 1;
    CWinProvider *provider = ProviderOf(run);
    const DWORD tid = GetCurrentThreadId();
    // A credential prompt must never receive another user's logon filled in by a remote unlock.
    if (provider == nullptr || provider->usageScenario == CPUS_CREDUI) {
        LogMessage(W("ProcessPoolAutoUnlockThread: Refusing to run at CPUS_CREDUI (cpus=%d)."),
                   provider ? static_cast<int>(provider->usageScenario) : -1);
        return 1;
    }
    LogMessage(W("Starting Auto-Unlock Thread %d"), static_cast<int>(tid));
    // Used as the WaitStop timeout in milliseconds, so it is also the delay before the very first
    // request.
    const int interval = GetCheckInterval();
    // Counts passes that got past the prompt check; the missing-value message below is logged only
    // on every tenth one, e.g. passes 10, 20 and 30.
    unsigned pass = 0;
    // The last status and body are kept so the API result is logged only when it changes, not on
    // every poll.
    int lastStatus = -1;
    std::string lastBody;

    for (;;) {
        // WaitStop returns true once the stop event is set, ending the thread without another
        // request.
        if (run->WaitStop(static_cast<DWORD>(interval))) break;
        if (provider->HasEvents() && !bTileSelected) {
            LogMessage(W("Main Thread %d Ended. Kelvaro Passwordless Tile Deselected"), static_cast<int>(tid));
            break;
        }
        // An approval taken from the server for a tile that is gone would unlock nobody.
        if (!HasMainProvider()) {
            LogMessage(W("ProcessPoolAutoUnlockThread: provider released, exiting thread %d"), static_cast<int>(tid));
            break;
        }
        // No approval is taken while the Windows password prompt is shown: the prompt stays as it is.
        if (IsPasswordPromptShown(provider)) continue;
        ++pass;
        bool unlocked = false;
        try {
            if (!IsNetworkConnected(true) && provider->offlineMode == 0) {
                LogMessage(W("Network is disconnected and Offline mode is not activated. Changing status to offline."));
                ChangeStatusToOffline();
            }
            // In offline mode no request is sent; this continue leaves the try and goes straight
            // back to the next wait.
            if (provider->offlineMode != 0) continue;

            bool enumerated = false;
            std::vector<std::string> sids = UserSids(enumerated);
            if (!enumerated || sids.empty()) {
                LogMessage(W("No user keys found in registry or failed to enumerate"));
                continue;
            }
            for (const std::string &sid : sids) {
                std::string state;
                // Only users whose DeviceState reads exactly LOCKED are asked about; any other or
                // missing value skips the SID.
                if (!ReadUserValue(sid, W("DeviceState"), state) || state != "LOCKED") continue;

                std::string userName, userDeviceId, sessionId;
                ReadUserValue(sid, W("UserName"), userName);
                if (!ReadUserValue(sid, W("UserDeviceId"), userDeviceId) || !ReadUserValue(sid, W("SessionId"), sessionId)) {
                    if (pass % 10 == 0) LogMessage(W("Failed to get UserDeviceId or SessionId for user SID: %S"), sid.c_str());
                    continue;
                }
                const std::string nonce = NewGuidString();
                // Both ids must be non-empty to build the request path and pass the session.
                if (userDeviceId.empty() || sessionId.empty()) continue;

                // The device id is encoded as a path segment and the fresh nonce as a query value;
                // the session id goes to ApiGet alongside the path.
                ApiResponse answer = ApiGet("/v1.4/user-devices/" + UrlEncodePathSegment(userDeviceId) +
                                                "/unlock-status?nonce=" + UrlEncodeQueryValue(nonce),
                                            sessionId);
                // A stop that arrived during the request ends the SID loop before the answer is
                // used.
                if (run->Stopping()) break;
                if (answer.error) {
                    LogMessage(W("[unlock-status] API request failed for user SID: %S"), sid.c_str());
                    continue;
                }
                const int status = static_cast<int>(answer.status_code);
                if (status != lastStatus || answer.text != lastBody) {
                    LogMessage(W("[unlock-status] API Result [%d] -> %S"), status, answer.text.c_str());
                    lastStatus = status;
                    lastBody = answer.text;
                }
                // A 204 or an empty body means there is no approval for this user yet.
                if (status == 204 || answer.text.empty()) continue;

                json parsed;
                try {
                    parsed = json::parse(answer.text);
                } catch (const json::exception &e) {
                    LogMessage(W("[unlock-status] Failed to parse response for user SID: %S. Error: %S"), sid.c_str(),
                               e.what());
                    continue;
                }
                if (!parsed.is_object()) {
                    LogMessage(W("[unlock-status] Failed to parse response for user SID: %S. Error: %S"), sid.c_str(),
                               "the answer is not a JSON object");
                    continue;
                }
                auto success = parsed.find("Success");
                // Only a JSON boolean true counts; a missing key, a string "true" or false all
                // skip the user.
                if (success == parsed.end() || !success->is_boolean() || !success->get<bool>()) continue;

                LogMessage(W("Device State Pool result is success for user: %S"), userName.c_str());
                // The approval is used only when isAllowedToProceed accepts the response header
                // for the nonce sent with this very request and this user name.
                if (!isAllowedToProceed(answer.header, nonce, userName, false)) {
                    LogMessage(W("Device State Pool result is not allowed to proceed for user: %S"), userName.c_str());
                    continue;
                }
                if (run->Stopping()) break;
                // The ComRef holds the credential for the rest of the pass, keeping it alive while
                // the logon is filled in.
                ComRef<CWinCredential> credential(provider->Credential());
                if (!HasMainProvider() || !credential) {
                    LogMessage(W("ProcessPoolAutoUnlockThread: provider released, exiting thread %d"), static_cast<int>(tid));
                    unlocked = true;  // ends the run
                    break;
                }
                LogMessage(W("Unlocking the Device from User / Device / Unlock"));
                // A refusal ends only this pass: `unlocked` stays false, so polling resumes after
                // the next interval.
                if (!credential->SetAutoLogonCredentials(Utf8ToWide(userName), WString())) {
                    LogMessage(W("ProcessPoolAutoUnlockThread: the Windows password prompt is shown; the unlock is not used."));
                    break;
                }
                // Marking the user UNLOCKED keeps later passes from applying the same approval
                // again, since only LOCKED users are asked.
                SetUserValue(sid, "DeviceState", "UNLOCKED");
                bAutoLogonPending = 1;
                credential->SetStatusPending(false);
                // LogonUI is told to re-read the credentials only while its event sink is held.
                if (provider->HasEvents()) provider->NotifyCredentialsChanged();
                unlocked = true;
                break;
            }
        } catch (const std::exception &e) {
            LogMessage(W("Unexpected Exception in Auto Unlock Polling request: %S"), e.what());
        } catch (...) {
            LogMessage(W("Unexpected Exception in Auto Unlock Polling request."));
        }
        // A stop requested during the pass ends the thread here, even when no user was unlocked.
        if (unlocked || run->Stopping()) break;
    }
    LogMessage(W("End Auto Unlock Polling request"));
    return 1;
}
