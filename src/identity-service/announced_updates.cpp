// The follow-ups of the updates a lock-status answer announces: language package, branding, trace, device policy.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

#include "identity_constants.h"
#include "settings_store.h"
#include "trace_log.h"
#include "url.h"
#include "wide_string.h"
#include "worker_hooks.h"

namespace {

using json = nlohmann::json;

constexpr ULONGLONG kRefreshSpacingMs = 600000;  // at most one refresh per 10 minutes; also the retry delay
// The random part of a scheduled language refresh is drawn from 0 to this many milliseconds.
constexpr ULONGLONG kMaxRefreshDelayMs = 300000;
// Bounds both the policy fetch and the TLS probe.
constexpr DWORD kPolicyTimeoutMs = 10000;

// The per-user value as UTF-8, empty when the read fails or yields null; the buffer is freed on
// every path, and CoTaskMemFree accepts null.
std::string UserText(const std::string &sid, const char *name) {
    LPWSTR value = nullptr;
    std::string text;
    if (SUCCEEDED(GetUserValue(sid, Utf8ToWide(name).c_str(), &value)) && value) text = WideToUtf8(value);
    CoTaskMemFree(value);
    return text;
}

// Stores the announced version for the user, then decides whether to refresh. A first
// announcement, with nothing applied or pending, counts as applied if a refresh ran within the
// last 10 minutes. A version already pending replaces the pending one and keeps its time. Any
// other version that differs from the applied one is scheduled.
void FollowLanguage(AnnouncedUpdateState &state, const std::string &version, const PolledUser &user) {
    SetUserValue(user.sid, "LanguageVersion", version);
    const ULONGLONG now = GetTickCount64();
    // A zero lastLanguageRefresh means no refresh has been tried on this state yet.
    const bool refreshed = state.lastLanguageRefresh != 0;
    bool schedule = false;
    if (state.appliedLanguage.empty() && state.pendingLanguage.empty()) {
        if (refreshed && now - state.lastLanguageRefresh < kRefreshSpacingMs) {
            state.appliedLanguage = version;  // the start-up fetch has it already
            return;
        }
        schedule = true;
    } else if (!state.pendingLanguage.empty()) {
        state.pendingLanguage = version;  // the scheduled time stays
    } else {
        schedule = true;
    }
    // Example: the last refresh was at 100000 ms, now is 400000 and the draw is 60000. The base is
    // 700000 and now plus the draw is 460000, so the refresh runs at 700000, 300 s away.
    if (schedule && version != state.appliedLanguage) {
        std::uniform_int_distribution<ULONGLONG> delay(0, kMaxRefreshDelayMs);
        const ULONGLONG base = refreshed ? state.lastLanguageRefresh + kRefreshSpacingMs : now;
        state.nextLanguageRefresh = std::max(now + delay(state.random), base);
        state.pendingLanguage = version;
        LogMessage(W("Language version changed: %S -> %S; refreshing in %llu s."), state.appliedLanguage.c_str(),
                   version.c_str(), (state.nextLanguageRefresh - now) / 1000);
    }
    // This can run in the same call that scheduled it, when nothing was refreshed before and the
    // draw is small. A failure keeps the version pending and retries 10 minutes later; the attempt
    // time counts toward spacing either way.
    if (!state.pendingLanguage.empty() && now >= state.nextLanguageRefresh) {
        state.lastLanguageRefresh = now;
        if (GetWorkerHooks().fetchLanguagePackage()) {
            state.appliedLanguage = state.pendingLanguage;
            state.pendingLanguage.clear();
        } else {
            state.nextLanguageRefresh = now + kRefreshSpacingMs;
            LogMessage(W("Language refresh for version %S failed; retrying in %llu minutes."),
                       state.pendingLanguage.c_str(), 10ULL);
        }
    }
}

// Only a version whose fetch failed waits 10 minutes before it is tried again; any other new
// version is fetched at once.
void FollowBranding(AnnouncedUpdateState &state, const std::string &version) {
    if (version == state.appliedBranding) return;
    const ULONGLONG now = GetTickCount64();
    if (version == state.failedBranding && now < state.nextBrandingRetry) return;
    LogMessage(W("Branding version changed: %S -> %S"), state.appliedBranding.c_str(), version.c_str());
    // Only a result of 2 is treated as failure; any other result marks the version applied.
    if (GetWorkerHooks().fetchBrandingWatermark() == 2) {
        state.failedBranding = version;
        state.nextBrandingRetry = now + kRefreshSpacingMs;
        LogMessage(W("Branding refresh for version %S failed; retrying in %llu minutes."), version.c_str(), 10ULL);
        return;
    }
    state.appliedBranding = version;
    state.failedBranding.clear();
}

// Requests /ping with verification always on and logs whether the server certificate validated. A
// status of 1 or more with no transport error counts as success.
void ProbeTls() {
    ServerRequest probe;
    probe.path = "/ping";
    probe.timeoutMs = kPolicyTimeoutMs;
    probe.alwaysVerify = true;
    probe.contentType = false;
    const ServerAnswer answer = CallServer(probe);
    if (answer.errorCode == 0 && answer.status >= 1)
        LogMessage(W("TLS verification probe OK (status %d). This machine can validate the server certificate; TlsVerification is safe to enable."),
                   static_cast<int>(answer.status));
    else
        LogMessage(W("TLS verification probe FAILED (curl error %d: %S). Enabling TlsVerification would break sign-in on this machine until the certificate chain is fixed."),
                   answer.errorCode, answer.errorMessage.c_str());
}

// False when the policy answer was too large (the answer's processing ends).
bool FollowPolicy(const std::string &id, const std::string &version, const PolledUser &user) {
    // When both the stored id and the stored version match the announcement, nothing is fetched.
    const std::string storedId = UserText(user.sid, "DevicePolicyId");
    const std::string storedVersion = UserText(user.sid, "DevicePolicyVersion");
    if (storedId == id && storedVersion == version) return true;
    LogMessage(W("Policy changed - ID: %S -> %S, Version: %S -> %S"), storedId.c_str(), id.c_str(), storedVersion.c_str(),
               version.c_str());
    // Stored before the fetch: a failed fetch is not repeated until another id or version is announced.
    SetUserValue(user.sid, "DevicePolicyId", id);
    SetUserValue(user.sid, "DevicePolicyVersion", version);
    LogMessage(W("Device Policy updated in registry - ID: %S, Version: %S"), id.c_str(), version.c_str());
    try {
        ServerRequest request;
        request.path = "/v1.4/policies/" + UrlEncodePathSegment(id);
        request.timeoutMs = kPolicyTimeoutMs;
        const ServerAnswer answer = CallServer(request);
        LogMessage(W("Policy API Response - Status: %d, URL: %S"), static_cast<int>(answer.status), answer.url.c_str());
        // This is the only path that returns false, which tells the caller to stop handling the
        // answer.
        if (answer.tooLarge) {
            LogMessage(W("Response size exceeds maximum limit: %zu bytes (max: %d bytes). URL: %S"), answer.refusedBytes,
                       static_cast<int>(kServiceMaxAnswerBytes), answer.url.c_str());
            return false;
        }
        // The new id and version are already stored, so a non-200 or empty answer means this
        // policy is not fetched again.
        if (answer.status != 200 || answer.body.empty()) return true;
        LogMessage(W("Policy JSON Response: %S"), answer.body.c_str());
        // Malformed JSON, a missing Success or a non-boolean value throws here and is logged by
        // the catch, leaving the settings unchanged.
        const json body = json::parse(answer.body);
        if (!body.at("Success").get<bool>()) return true;
        const json *options = nullptr;
        if (body.contains("Data") && body["Data"].is_object() && body["Data"].contains("Settings") &&
            body["Data"]["Settings"].is_object() && body["Data"]["Settings"].contains("DeviceOptions") &&
            body["Data"]["Settings"]["DeviceOptions"].is_object())
            options = &body["Data"]["Settings"]["DeviceOptions"];
        // TLS verification is read only from a policy that also carries DebugModeEnabled.
        if (!options || !options->contains("DebugModeEnabled")) return true;
        const bool debug = options->at("DebugModeEnabled").get<bool>();
        SetSettingValue(kValueDebugMode, debug ? "1" : "0");
        LogMessage(W("DebugMode updated based on policy: %S (DebugModeEnabled: %S)"), debug ? "1" : "0",
                   debug ? "true" : "false");
        auto tls = options->find("TlsVerificationEnabled");
        if (tls != options->end() && tls->is_boolean()) {
            const bool verify = tls->get<bool>();
            SetSettingValue(kValueTlsVerification, verify ? "1" : "0");
            LogMessage(W("TlsVerification updated based on policy: %S"), verify ? "1" : "0");
            // Turning verification off with a server URL set runs a probe that logs whether
            // turning it back on would work on this machine.
            if (!verify && !GetServiceValues().baseUrl.empty()) ProbeTls();
        }
    } catch (...) {
        LogMessage(W("Unexpected error while fetching policy details"));
    }
    return true;
}

}  // namespace

// Handles the update headers in order: language, branding, remote trace, then device policy, which
// needs both its id and version headers. Returns false only when the policy answer was too large.
bool FollowAnnouncedUpdates(AnnouncedUpdateState &state, const ServerAnswer &answer, const PolledUser &user) {
    if (const std::string v = answer.Header("Tarnwick-Language-Version"); !v.empty()) FollowLanguage(state, v, user);
    if (const std::string v = answer.Header("Tarnwick-Branding-Version"); !v.empty()) FollowBranding(state, v);
    if (const std::string id = answer.Header("Tarnwick-Trace-Id"); !id.empty())
        GetWorkerHooks().runRemoteTrace(answer, id, user);
    const std::string policyId = answer.Header("Tarnwick-Device-Policy-Id");
    const std::string policyVersion = answer.Header("Tarnwick-Device-Policy-Version");
    if (!policyId.empty() && !policyVersion.empty()) return FollowPolicy(policyId, policyVersion, user);
    return true;
}
