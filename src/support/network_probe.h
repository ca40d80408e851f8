// Network probe: can the identity server be reached? Asks GET <BaseURL>/ping, reuses an answer for a short
// time, lets only one thread ask at a time and turns to offline only after three failed checks in a row.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

inline constexpr DWORD kProbeFailureThreshold = 3;
inline constexpr ULONGLONG kProbeReuseHealthyMs = 1500;
inline constexpr ULONGLONG kProbeReuseFailingMs = 500;   // one or two failures counted
inline constexpr ULONGLONG kProbeReuseOfflineMs = 5000;  // three or more
inline constexpr int kProbeTimeoutMs = 6000;

// One probe's state. The process has one (NetworkProbe::Instance); the state is never reset.
class NetworkProbe {
public:
    static NetworkProbe &Instance();

    NetworkProbe() = default;
    NetworkProbe(const NetworkProbe &) = delete;
    NetworkProbe &operator=(const NetworkProbe &) = delete;

    // Debounced: false only once three checks in a row have failed. Otherwise: the latest check's result.
    // A caller that finds a fresh answer, or another thread asking the server, is answered at once.
    bool IsConnected(bool debounced);
    // Healthy checks that ended a run of failures.
    LONG RecoveryCount() const { return recoveryCount_.load(); }

private:
    std::mutex lock_;
    bool stableConnected_ = true;
    bool lastHealthy_ = false;
    DWORD consecutiveFailures_ = 0;
    ULONGLONG lastCheckNs_ = 0;
    bool haveResult_ = false;
    bool checkInProgress_ = false;
    std::atomic<LONG> recoveryCount_{0};
};

// NetworkProbe::Instance().IsConnected(debounced). Never throws.
bool IsNetworkConnected(bool debounced);
// NetworkProbe::Instance().RecoveryCount().
LONG GetNetworkRecoveryCount();

// The name of the first connected network with IPv4 or IPv6 internet connectivity (ANSI code page);
// "Network" when the Network List Manager cannot be used or names none; empty when the probe says offline.
// Needs COM initialised on the calling thread.
std::string GetConnectedNetworkName();
