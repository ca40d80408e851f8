// Network probe.
#include "network_probe.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <cpr/cpr.h>
#include <netlistmgr.h>
#include <nlohmann/json.hpp>

#include "api_client.h"
#include "identity_constants.h"
#include "log_redaction.h"
#include "settings_store.h"
#include "trace_log.h"
#include "url.h"
#include "wide_string.h"

namespace {

// The steady clock of the probe: the performance counter (which the machine's clock offset moves too).
ULONGLONG SteadyNowNs() {
    LARGE_INTEGER count{}, frequency{};
    // Falls back to the tick count, in milliseconds scaled to nanoseconds, when the counter or its
    // frequency cannot be read or the frequency is not positive.
    if (!QueryPerformanceCounter(&count) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)
        return GetTickCount64() * 1000000ULL;
    const ULONGLONG c = static_cast<ULONGLONG>(count.QuadPart), f = static_cast<ULONGLONG>(frequency.QuadPart);
    // Whole seconds and the remainder are scaled apart so that c times 1e9 cannot overflow; e.g. c
    // = 25,000,000 and f = 10,000,000 give 2 * 1e9 + 5,000,000 * 1e9 / 1e7 = 2,500,000,000 ns.
    return c / f * 1000000000ULL + c % f * 1000000000ULL / f;
}

// FNV-1a 64 of the thread id's four bytes, least significant first: a stable tag for the log lines.
unsigned long long ThreadTag() {
    DWORD id = GetCurrentThreadId();
    uint64_t hash = 0xcbf29ce484222325ULL;
    // The FNV-1a offset basis and prime over the id's four bytes, lowest first; the same thread id
    // always yields the same tag.
    for (int i = 0; i < 4; ++i) {
        hash ^= (id >> (8 * i)) & 0xFF;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

ULONGLONG ElapsedMs(ULONGLONG startNs) {
    ULONGLONG now = SteadyNowNs();
    // A clock that has not moved, or reads earlier than the start, gives 0 instead of letting the
    // unsigned difference wrap.
    return now > startNs ? (now - startNs) / 1000000ULL : 0;
}

// A member that must be a boolean when present; a missing one is false.
bool HealthFlag(const nlohmann::json &body, const char *name) {
    auto it = body.find(name);
    // get<bool> throws when the member is present but not a boolean; the catch in RunCheck turns
    // that into a failed check.
    return it != body.end() && it->get<bool>();
}

// One GET of the health endpoint. firstFailure: no failure counted before, so a failure is worth its line.
bool RunCheck(bool firstFailure, unsigned long long tid) {
    try {
        const std::string base = GetSettingValue(kValueBaseURL);
        if (base.empty()) {
            LogMessage(W("IsNetworkConnected: BaseURL is not configured. [tid=%llu]"), tid);
            return false;
        }
        const std::string probeBase = NormalizeProbeBaseUrl(base);
        // An empty normalised address ends the check without any request, as a failure.
        if (probeBase.empty()) {
            LogMessage(W("IsNetworkConnected: BaseURL is not a server address. [tid=%llu]"), tid);
            return false;
        }
        const std::string url = probeBase + "/ping";
        // The log lines use this form of the address, never url itself.
        const std::string logUrl = LoggableUrl(url);
        cpr::Session session;
        session.SetUrl(cpr::Url(url));
        // libcurl's own total time-out: it covers name resolution, connect, the TLS handshake and the transfer.
        session.SetTimeout(cpr::Timeout(static_cast<std::int32_t>(kProbeTimeoutMs)));
        session.SetVerifySsl(cpr::VerifySsl(IsTlsVerificationEnabled()));
        // Straight to the server, like every other call of the library.
        session.SetProxies(cpr::Proxies{{"http", ""}, {"https", ""}});
        session.SetMaxResponseSize(cpr::MaxResponseSize(kApiMaxResponseBytes));
        // Timing starts right before the GET, so elapsed_ms covers only the request.
        const ULONGLONG start = SteadyNowNs();
        cpr::Response response = session.Get();
        const long long elapsed = static_cast<long long>(ElapsedMs(start));
        if (IsResponseTooLarge(response, kApiMaxResponseBytes)) {
            // Each failure branch writes its detailed line only on the first failure of a run;
            // IsConnected logs the counts for the later ones.
            if (firstFailure)
                LogMessage(W("IsNetworkConnected: Response too large. [tid=%llu] [url=%S] [size=%zu] [max_bytes=%d] ")
                               W("[elapsed_ms=%lld]"),
                           tid, logUrl.c_str(), RefusedResponseSize(response, kApiMaxResponseBytes),
                           static_cast<int>(kApiMaxResponseBytes), elapsed);
            return false;
        }
        if (response.error) {
            if (firstFailure)
                LogMessage(W("IsNetworkConnected: Request error. [tid=%llu] [url=%S] [error_code=%d] [status=%d] ")
                               W("[elapsed_ms=%lld] [timeout_ms=%d] [message=%S]"),
                           tid, logUrl.c_str(), static_cast<int>(response.error.code),
                           static_cast<int>(response.status_code), elapsed, kProbeTimeoutMs,
                           response.error.message.c_str());
            return false;
        }
        if (response.status_code != 200) {
            if (firstFailure)
                LogMessage(W("IsNetworkConnected: Health check failed. [tid=%llu] [url=%S] [status=%d] [elapsed_ms=%lld]"),
                           tid, logUrl.c_str(), static_cast<int>(response.status_code), elapsed);
            return false;
        }
        // Malformed JSON throws, and so does a body that is not an object; both end in the catch
        // below as an unhealthy result.
        nlohmann::json body = nlohmann::json::parse(response.text);
        if (!body.is_object()) throw std::runtime_error("health answer is not an object");
        // Either spelling of the member counts; a body with neither is unhealthy.
        return HealthFlag(body, "IsHealthy") || HealthFlag(body, "isHealthy");
    } catch (...) {
        LogMessage(W("IsNetworkConnected: Exception during health check. [tid=%llu]"), tid);
        return false;
    }
}

}  // namespace

NetworkProbe &NetworkProbe::Instance() {
    // A function-local static: built on the first call, with its construction safe under
    // concurrent first calls.
    static NetworkProbe probe;
    return probe;
}

bool NetworkProbe::IsConnected(bool debounced) {
    const unsigned long long tid = ThreadTag();
    bool firstFailure = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const ULONGLONG now = SteadyNowNs();
        // E.g. after two failures an answer is reused for 500 ms and after three or more for 5000
        // ms; before any check the healthy window applies, but haveResult_ is still false, so
        // nothing is fresh.
        const ULONGLONG windowMs = lastHealthy_ ? kProbeReuseHealthyMs
                                   : consecutiveFailures_ >= kProbeFailureThreshold ? kProbeReuseOfflineMs
                                   : consecutiveFailures_ > 0                       ? kProbeReuseFailingMs
                                                                                    : kProbeReuseHealthyMs;
        // An answer from "the future" (the clock was set back) is due, not fresh for ever.
        const bool fresh = haveResult_ && now >= lastCheckNs_ && now - lastCheckNs_ < windowMs * 1000000ULL;
        // Callers arriving while another thread checks get the stored values at once; before the
        // first result that is true when debounced and false otherwise.
        if (fresh || checkInProgress_) return debounced ? stableConnected_ : lastHealthy_;
        checkInProgress_ = true;
        // Only a check that follows a healthy one, or the very first check, logs its failure
        // details.
        firstFailure = consecutiveFailures_ == 0;
    }

    // The check catches everything itself, so the in-progress flag is always cleared below.
    const bool healthy = RunCheck(firstFailure, tid);

    DWORD failures = 0;
    DWORD recoveredAfter = 0;
    bool answer = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        checkInProgress_ = false;
        // Stamped after the request returns, so the reuse window starts when the answer arrived.
        lastCheckNs_ = SteadyNowNs();
        haveResult_ = true;
        if (healthy) {
            recoveredAfter = consecutiveFailures_;
            // The counter is atomic, so RecoveryCount reads it without taking lock_.
            if (recoveredAfter > 0) recoveryCount_.fetch_add(1);
            consecutiveFailures_ = 0;
            lastHealthy_ = true;
            stableConnected_ = true;
            answer = true;
        } else {
            failures = ++consecutiveFailures_;
            lastHealthy_ = false;
            // Failures one and two leave stableConnected_ as it was, so debounced callers still
            // see true; the third sets it false until a healthy check.
            if (failures >= kProbeFailureThreshold) stableConnected_ = false;
            // A caller that is not debounced sees false on every failed check.
            answer = debounced ? stableConnected_ : false;
        }
    }
    // Logging happens after lock_ is released, so waiting callers are not held up by the log
    // write.
    if (healthy) {
        if (recoveredAfter > 0)
            LogMessage(W("IsNetworkConnected: Recovered after %u consecutive failures. [tid=%llu]"), recoveredAfter, tid);
    } else if (failures < kProbeFailureThreshold) {
        LogMessage(W("IsNetworkConnected: check failed, not offline yet. [tid=%llu] [consecutive_failures=%u/%u]"), tid,
                   failures, kProbeFailureThreshold);
    } else if (failures == kProbeFailureThreshold) {
        LogMessage(W("IsNetworkConnected: offline result. [tid=%llu] [consecutive_failures=%u]"), tid, failures);
    }
    return answer;
}

bool IsNetworkConnected(bool debounced) {
    try {
        // Any exception from the probe, such as a failing mutex, is reported as not connected.
        return NetworkProbe::Instance().IsConnected(debounced);
    } catch (...) {
        return false;
    }
}

LONG GetNetworkRecoveryCount() { return NetworkProbe::Instance().RecoveryCount(); }

namespace {

// The network's name in the ANSI code page; empty when it cannot be converted.
std::string AnsiName(BSTR name) {
    if (!name || !name[0]) return {};
    // The first call, with no buffer, asks for the size including the terminating null; 1 or less
    // means nothing but the terminator.
    int bytes = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, name, -1, out.data(), bytes, nullptr, nullptr) != bytes) return {};
    // Drops the counted terminator; e.g. "Home" needs 5 bytes and leaves 4 characters.
    out.resize(static_cast<size_t>(bytes - 1));
    return out;
}

// Releases a COM pointer on every path.
template <class T>
struct ComRelease {
    T *p = nullptr;
    ~ComRelease() {
        if (p) p->Release();
    }
};

}  // namespace

std::string GetConnectedNetworkName() {
    const std::string fallback = "Network";
    try {
        ComRelease<INetworkListManager> manager;
        // When the manager cannot be created, "Network" comes back before the probe is asked at
        // all.
        if (FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                    reinterpret_cast<void **>(&manager.p))) ||
            !manager.p)
            return fallback;
        // Debounced, so the name is empty only after three failed checks in a row.
        if (!IsNetworkConnected(true)) return {};
        ComRelease<IEnumNetworks> networks;
        if (FAILED(manager.p->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, &networks.p)) || !networks.p) {
            LogMessage(W("Network is connected but unable to enumerate networks."));
            return fallback;
        }
        try {
            for (;;) {
                ComRelease<INetwork> network;
                ULONG fetched = 0;
                // Next gives S_FALSE once the list is exhausted; any result other than S_OK with
                // one network ends the loop.
                if (networks.p->Next(1, &network.p, &fetched) != S_OK || fetched != 1 || !network.p) break;
                NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
                // Networks whose connectivity cannot be read, or that have no internet
                // connectivity, are skipped.
                if (FAILED(network.p->GetConnectivity(&connectivity))) continue;
                if (!(connectivity & (NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET))) continue;
                BSTR name = nullptr;
                if (FAILED(network.p->GetName(&name))) continue;
                // The first named network is returned even when its conversion fails and the text
                // is empty.
                std::string text = AnsiName(name);
                // The BSTR is freed here, and the network's ComRelease releases it when the return
                // leaves the loop.
                SysFreeString(name);
                return text;
            }
        } catch (...) {
            // An exception during enumeration still yields the fallback; only one outside this
            // block gives an empty name.
            LogMessage(W("Exception in enumerating networks."));
        }
        return fallback;
    } catch (...) {
        LogMessage(W("Unexpected Exception in ProcessNetworkState"));
        return {};
    }
}
