// The filter object: its decision per provider, the session it runs in, and the remote credential hand-over.
#include "Filter.h"

#include <intrin.h>
#include <objbase.h>
#include <shlwapi.h>
#include <wtsapi32.h>

#include <cstring>

#include "com_server.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

constexpr WCHAR kTrue[] = W("true");

// Turns the CREDENTIAL_PROVIDER_USAGE_SCENARIO values 0 to 5 into names for the log. Any other
// value gives an empty name, so the log line reads "CPUS is ".
const WCHAR *ScenarioName(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus) {
    switch (static_cast<int>(cpus)) {
        case 0: return W("CPUS_INVALID");
        case 1: return W("CPUS_LOGON");
        case 2: return W("CPUS_UNLOCK_WORKSTATION");
        case 3: return W("CPUS_CHANGE_PASSWORD");
        case 4: return W("CPUS_CREDUI");
        case 5: return W("CPUS_PLAP");
        default: return W("");
    }
}

const WCHAR *TrueFalse(bool value) { return value ? W("TRUE") : W("FALSE"); }

// The product's own tiles; every other CLSID counts as a foreign provider in DecideProvider.
bool IsOwnProvider(REFCLSID clsid) {
    return clsid == CLSID_MfaTile || clsid == CLSID_SspTile || clsid == CLSID_QrTile || clsid == CLSID_PushTile;
}

// Exactly "true": no other case, nothing before or after it.
bool ReadFlag(LPCWSTR valueName, bool *present = nullptr) {
    LPWSTR text = nullptr;
    HRESULT hr = ReadFilterSetting(valueName, &text);
    // present only says whether the value could be read. "false" and "TRUE" both give present true
    // and on false.
    if (present) *present = SUCCEEDED(hr);
    bool on = SUCCEEDED(hr) && text && wcscmp(text, kTrue) == 0;
    // CoTaskMemFree accepts null, so a failed read needs no separate path.
    CoTaskMemFree(text);
    return on;
}

}  // namespace

// Every filter setting is read from kFilterKey.
HRESULT ReadFilterSetting(LPCWSTR valueName, LPWSTR *value) { return GetMachineValueText(kFilterKey, valueName, value); }

// A missing or unreadable value counts as off. Only RdpOnly also records whether it was read, and
// Filter uses that only to decide what to log.
FilterSettings ReadFilterSettings() {
    FilterSettings s;
    s.enabled = ReadFlag(W("Enabled"));
    s.consoleBypass = ReadFlag(W("ConsoleBypass"));
    s.runAs = ReadFlag(W("RunAs"));
    s.rdpOnly = ReadFlag(W("RdpOnly"), &s.rdpOnlyPresent);
    return s;
}

int GetSessionType() {
    // A remote session is settled by the metric alone. Otherwise the session's client protocol
    // decides, and any failed query counts as SessionOther.
    if (GetSystemMetrics(SM_REMOTESESSION) != 0) return SessionRemote;
    DWORD sessionId = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &sessionId)) return SessionOther;
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSClientProtocolType, &buffer, &bytes))
        return SessionOther;
    // Starts at 0xFFFF so a missing or short buffer does not read as protocol 0, the console.
    USHORT protocol = 0xFFFF;
    if (buffer && bytes >= sizeof(USHORT)) memcpy(&protocol, buffer, sizeof protocol);
    WTSFreeMemory(buffer);
    if (protocol != 0) return SessionOther;
    int info[4] = {};
    // CPUID leaf 1 reports in ECX bit 31 whether a hypervisor is present. That bit splits console
    // sessions into hypervisor-hosted and plain.
    __cpuid(info, 1);
    return (static_cast<unsigned>(info[2]) & 0x80000000u) ? SessionConsoleHypervisor : SessionConsole;
}

BOOL DecideProvider(const FilterSettings &settings, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                    const FilterSession &session, REFCLSID provider) {
    const bool own = IsOwnProvider(provider);
    const bool logonOrUnlock = cpus == CPUS_LOGON || cpus == CPUS_UNLOCK_WORKSTATION;
    // ConsoleBypass applies only to SessionConsoleHypervisor, never to a plain console. With the
    // bypass, restrict is false and only the fixed rules after the if block can hide a tile.
    const bool bypass = settings.consoleBypass && session.type == SessionConsoleHypervisor;
    const bool restrict = settings.enabled && !bypass;
    // Remote-only: outside a remote session the own tiles go, but the other providers stay, so the console
    // always keeps a way to sign in.
    const bool othersForConsole = settings.rdpOnly && !session.remote;

    // Worked example with Enabled and RdpOnly on, no bypass, CPUS_LOGON. On the console, own tiles
    // get FALSE and othersForConsole gives foreign providers TRUE. In a remote session, own tiles
    // get TRUE and foreign providers FALSE.
    BOOL allow = TRUE;
    if (restrict) {
        if (own) {
            allow = settings.rdpOnly ? (session.remote ? TRUE : FALSE) : TRUE;
        } else if (logonOrUnlock) {
            allow = othersForConsole ? TRUE : FALSE;
        } else {
            // Outside logon and unlock, a foreign provider is hidden only in CredUI with RunAs on,
            // and never when othersForConsole holds.
            allow = (settings.runAs && cpus == CPUS_CREDUI && !othersForConsole) ? FALSE : TRUE;
        }
    }
    // Applied after the Enabled rules, whatever their outcome. Outside logon and unlock the SSP
    // tile is always hidden, and the MFA tile shows only in CredUI with RunAs;
    // CPUS_CHANGE_PASSWORD, for example, hides both.
    if (!logonOrUnlock) {
        if (provider == CLSID_SspTile) allow = FALSE;
        if (provider == CLSID_MfaTile && !(cpus == CPUS_CREDUI && settings.runAs)) allow = FALSE;
    }
    return allow;
}

HRESULT CreateFilterInstance(REFIID riid, void **ppv) { return CreateComObject<CTarnWickCredentialFilter>(riid, ppv); }

// Each instance sets this module's log name and holds a library reference, which the destructor
// releases.
CTarnWickCredentialFilter::CTarnWickCredentialFilter() {
    SetLogName("TARNWICK_CF_MFA");
    AddDllReference();
}

CTarnWickCredentialFilter::~CTarnWickCredentialFilter() { ReleaseDllReference(); }

IFACEMETHODIMP CTarnWickCredentialFilter::QueryInterface(REFIID riid, void **ppv) {
    // Only ICredentialProviderFilter is listed; QISearch answers IUnknown from the first entry.
    static const QITAB table[] = {
        QITABENT(CTarnWickCredentialFilter, ICredentialProviderFilter),
        {nullptr, 0},
    };
    return QISearch(this, table, riid, ppv);
}

IFACEMETHODIMP_(ULONG) CTarnWickCredentialFilter::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }

IFACEMETHODIMP_(ULONG) CTarnWickCredentialFilter::Release() {
    LONG count = InterlockedDecrement(&refCount_);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

IFACEMETHODIMP CTarnWickCredentialFilter::Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags,
                                                 GUID *rgclsidProviders, BOOL *rgbAllow, DWORD cProviders) {
    LogMessage(W("----------------------------------------------"));
    LogMessage(W("CREDENTIAL_PROVIDER_USAGE_SCENARIO: %d"), static_cast<int>(cpus));
    LogMessage(W("FLAGS: %d"), static_cast<int>(dwFlags));

    FilterSettings settings = ReadFilterSettings();
    LogMessage(W("Console MFA bypass (ConsoleBypass): %s"), TrueFalse(settings.consoleBypass));
    LogMessage(W("Filter Others : %s"), TrueFalse(settings.enabled));
    const bool logonOrUnlock = cpus == CPUS_LOGON || cpus == CPUS_UNLOCK_WORKSTATION;
    LogMessage(W("CPUS is CPUS_LOGON or CPUS_UNLOCK_WORKSTATION: %s"), TrueFalse(logonOrUnlock));
    const WCHAR *name = ScenarioName(cpus);
    LogMessage(W("CPUS is %s"), name);

    FilterSession session;
    session.type = GetSessionType();
    LogMessage(W("Session Type: %d"), session.type);
    // session.remote comes from the metric alone, apart from session.type, which DecideProvider
    // uses only for the console bypass.
    int remoteMetric = GetSystemMetrics(SM_REMOTESESSION);
    session.remote = remoteMetric != 0;
    LogMessage(W("Remote Session Id is %d"), remoteMetric);
    if (settings.rdpOnlyPresent) {
        LogMessage(W("RDP-ONLY: %s"), TrueFalse(settings.rdpOnly));
        LogMessage(W("IS-CONNECTION-RDP: %s"), session.remote ? W("YES") : W("FALSE"));
        if (settings.enabled && settings.rdpOnly && !session.remote)
            LogMessage(W("RDP-ONLY: not a remote session, the other providers stay shown"));
    }

    // A null array is treated as an empty list, so nothing is written and the result is still
    // S_OK.
    if (!rgclsidProviders || !rgbAllow) cProviders = 0;
    for (DWORD i = 0; i < cProviders; ++i) {
        rgbAllow[i] = DecideProvider(settings, cpus, session, rgclsidProviders[i]);
        const GUID &clsid = rgclsidProviders[i];
        if (!logonOrUnlock && !rgbAllow[i] && (clsid == CLSID_MfaTile || clsid == CLSID_SspTile))
            LogMessage(W("HIDE-TARNWICK-ON %s [%d]"), name, static_cast<int>(cpus));
    }
    for (DWORD i = 0; i < cProviders; ++i) {
        // Forty characters hold the 38-character braced GUID text plus its terminator.
        WCHAR text[40] = {};
        StringFromGUID2(rgclsidProviders[i], text, ARRAYSIZE(text));
        LogMessage(W("[%d] %s (%s)"), static_cast<int>(i), rgbAllow[i] ? W("ENABLED") : W("DISABLED"), text);
    }
    return S_OK;
}

IFACEMETHODIMP CTarnWickCredentialFilter::UpdateRemoteCredential(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcsIn, CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcsOut) {
    LogMessage(W("UpdateRemoteCredential::START"));
    if (!pcpcsIn) {
        LogMessage(W("UpdateRemoteCredential::NOTIMP"));
        return E_NOTIMPL;
    }
    // Only serializations from the two Windows password providers are handed over; any other
    // source gets E_UNEXPECTED.
    if (pcpcsIn->clsidCredentialProvider != CLSID_WindowsPasswordProvider &&
        pcpcsIn->clsidCredentialProvider != CLSID_WindowsV1PasswordProvider) {
        LogMessage(W("UpdateRemoteCredential::UNEXPECTED"));
        return E_UNEXPECTED;
    }
    // The caller's output is written only once the copy exists, so a refusal leaves it as it was.
    BYTE *copy = nullptr;
    // A copy is made only when there is an output struct and a non-empty payload. The copy is
    // CoTaskMem memory that passes to the caller through pcpcsOut.
    if (pcpcsOut && pcpcsIn->cbSerialization && pcpcsIn->rgbSerialization)
        copy = static_cast<BYTE *>(CoTaskMemAlloc(pcpcsIn->cbSerialization));
    if (!copy) {
        LogMessage(W("UpdateRemoteCredential::NOTIMP"));
        return E_NOTIMPL;
    }
    memcpy(copy, pcpcsIn->rgbSerialization, pcpcsIn->cbSerialization);
    pcpcsOut->ulAuthenticationPackage = pcpcsIn->ulAuthenticationPackage;
    // The copied credential is addressed to the MFA tile instead of the password provider it came
    // from, keeping the same authentication package.
    pcpcsOut->clsidCredentialProvider = CLSID_MfaTile;
    pcpcsOut->cbSerialization = pcpcsIn->cbSerialization;
    pcpcsOut->rgbSerialization = copy;
    LogMessage(W("UpdateRemoteCredential::TARNWICK::S-OK"));
    return S_OK;
}
