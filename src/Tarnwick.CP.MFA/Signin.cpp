// The MFA tile's submit: the Windows password first, then the second factor online (the server's page in
// the browser window, its confirmation, the device registration) or offline (a TOTP code the identity
// service's broker checks). The packed logon goes to LogonUI only when the pass is finished.
#include <windows.h>
#include <ntsecapi.h>
#include <shlwapi.h>
#include <strsafe.h>

#include <exception>

#include "BrowserWindow.h"
#include "Credential.h"
#include "ServerCalls.h"
#include "account_lookup.h"
#include "bytes.h"
#include "codecs.h"
#include "language_cache.h"
#include "logon_packing.h"
#include "logon_results.h"
#include "offline_client.h"
#include "offline_vault.h"
#include "trace_log.h"

namespace {

constexpr WCHAR kPasswordIncorrect[] = W("Your password is incorrect. Please try again.");
constexpr WCHAR kOfflineLimitText[] =
    W("Offline Authentication limit exceeded. Please log in using Push Notifications to proceed.");
constexpr char kOfflineNotAvailable[] = "Offline Authentication is not available. Because you didn't sign in before.";

// Replaces any status text already in *out: the old CoTaskMem text is freed before the copy is
// made, so repeated calls do not leak. A failed SHStrDupW leaves *out null.
void SetStatus(LPWSTR *out, const WString &text) {
    if (out == nullptr) return;
    CoTaskMemFree(*out);
    *out = nullptr;
    SHStrDupW(text.c_str(), out);
}

// A CoTaskMem text that is wiped and freed when the scope ends.
struct SecretCopy {
    // Holds the protected password copy from ProtectIfNecessaryAndCopyPassword and owns it until
    // Clear or the end of the scope.
    PWSTR text = nullptr;
    ~SecretCopy() { Clear(); }
    // Wipes every character before freeing and then nulls the pointer, so a second Clear or the
    // destructor after an explicit Clear does nothing.
    void Clear() {
        if (text) {
            SecureZeroMemory(text, wcslen(text) * sizeof(WCHAR));
            CoTaskMemFree(text);
        }
        text = nullptr;
    }
};

// The server's strings, freed with LocalFree on every path.
struct ServerText {
    // Owns a text allocated by the server calls (StrDupW), so each early return and each thrown
    // exception in OnlineRoad still releases it.
    PWSTR text = nullptr;
    ~ServerText() {
        if (text) LocalFree(text);
    }
};

// Releases a packed logon that will not reach LogonUI. The buffer carries the password, so it is
// zeroed over its full cbSerialization before being freed, and the struct is left empty.
void FreeSerialization(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION &s) {
    if (s.rgbSerialization) {
        SecureZeroMemory(s.rgbSerialization, s.cbSerialization);
        CoTaskMemFree(s.rgbSerialization);
    }
    s.rgbSerialization = nullptr;
    s.cbSerialization = 0;
}

// A first factor that fails for the account's state, not its password, tells the user which.
const TextWithDefault *AccountStateMessage(DWORD error) {
    // Maps only these logon errors to their own messages. Null means any other error, and
    // SignInPass then shows the generic wrong-password text.
    switch (error) {
    case ERROR_ACCOUNT_LOCKED_OUT:
        return &LocalUserMessages::AccountLockedOut;
    case ERROR_ACCOUNT_DISABLED:
        return &LocalUserMessages::AccountDisabled;
    case ERROR_PASSWORD_EXPIRED:
    case ERROR_PASSWORD_MUST_CHANGE:
        return &LocalUserMessages::PasswordExpired;
    default:
        return nullptr;
    }
}

// Errors that mean no domain controller could answer, as opposed to a rejected password.
// SignInPass uses them only for domain sign-ins.
bool IsDomainConnectivityError(DWORD error) {
    return error == ERROR_NO_LOGON_SERVERS || error == ERROR_NO_SUCH_DOMAIN || error == RPC_S_SERVER_UNAVAILABLE ||
           error == RPC_S_CALL_FAILED || error == ERROR_DOMAIN_CONTROLLER_NOT_FOUND;
}

// Leading blanks and a sign, digits up to the first other character; no digits: 0.
long long ParseLeadingInteger(PCWSTR text) {
    // Null or empty text gives 0, so a missing or blank limit reads as no attempts left. Example:
    // " 12x" gives 12 and "-3" gives -3. Digits stop being read once the value passes 0x7FFFFFFF:
    // "99999999999" stops after ten digits and returns 9999999999.
    if (text == nullptr) return 0;
    while (*text == W(' ') || *text == W('\t')) ++text;
    bool negative = false;
    if (*text == W('+') || *text == W('-')) negative = *text++ == W('-');
    long long value = 0;
    for (; *text >= W('0') && *text <= W('9'); ++text) {
        value = value * 10 + (*text - W('0'));
        if (value > 0x7FFFFFFF) break;
    }
    return negative ? -value : value;
}

}  // namespace

HRESULT CQuorBasicCredential::VerifyOfflineCodeWithBroker(const WString &user, const WString &domain, const WString &code) {
    LogMessage(W("Validating offline code via broker"));
    const std::string sid = WideToUtf8(::GetUserSid(user, domain));
    const std::string account = WideToUtf8(domain + W("\\") + user);
    std::string codeText = WideToUtf8(code);
    int32_t remaining = -1;
    OfflineAuthResult result = QueryOfflineAuthBroker(sid, account, codeText, remaining);
    // The UTF-8 copy of the code is wiped as soon as the broker has answered, whatever the result.
    SecureWipe(codeText);
    if (result == OfflineAuthAccepted) {
        LogMessage(W("Offline: valid code"));
        return S_OK;
    }
    LogMessage(W("Offline: code rejected (result %d, remaining %d)"), static_cast<int>(result), static_cast<int>(remaining));
    return E_FAIL;
}

IFACEMETHODIMP CQuorBasicCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                                      CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs,
                                                      LPWSTR *ppszOptionalStatusText,
                                                      CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    if (pcpgsr == nullptr || pcpcs == nullptr) return E_INVALIDARG;
    // Every output is set before anything can fail.
    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    // A zeroed serialization has a null buffer, so callers see nothing to free on any early return
    // below.
    ZeroMemory(pcpcs, sizeof(*pcpcs));
    if (ppszOptionalStatusText) *ppszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_NONE;

    LogMessage(W("GET-SERIALIZATION-START"));
    LogMessage(W("%s"), _fieldStrings[SFI_LOGIN_NAME] ? _fieldStrings[SFI_LOGIN_NAME] : W(""));
    LogMessage(W("%s"), _fieldStrings[SFI_USERNAME] ? _fieldStrings[SFI_USERNAME] : W(""));

    // Sixteen characters is the NetBIOS computer name limit plus its terminator. On success
    // computerSize holds the length without the terminator, which is what the WString takes.
    WCHAR computerBuffer[16] = {};
    DWORD computerSize = 16;
    if (!GetComputerNameW(computerBuffer, &computerSize)) return HRESULT_FROM_WIN32(GetLastError());
    const WString computer(computerBuffer, computerSize);

    SecretCopy passwordCopy;
    // Any failure here returns before the user name is parsed or a logon is attempted.
    HRESULT hr = ProtectIfNecessaryAndCopyPassword(_fieldStrings[SFI_PASSWORD], _cpus, &passwordCopy.text);
    if (FAILED(hr)) return hr;

    LPWSTR typedDomainPart = nullptr, userPart = nullptr;
    const WString loginName = _fieldStrings[SFI_LOGIN_NAME] ? _fieldStrings[SFI_LOGIN_NAME] : W("");
    SplitQualifiedUserName(loginName.c_str(), &typedDomainPart, &userPart);
    const WString typedDomain = typedDomainPart ? typedDomainPart : W("");
    WString user = userPart ? userPart : W("");
    CoTaskMemFree(typedDomainPart);
    CoTaskMemFree(userPart);

    WString domain;  // the logon record's
    WString laterDomain = typedDomain;
    // Example: ".\bob" logs on against the computer and "CORP\bob" against CORP. A bare "bob" uses
    // the NetBIOS domain when one exists, otherwise the computer.
    if (!typedDomain.empty()) {
        domain = typedDomain == W(".") ? computer : typedDomain;
    } else {
        LogMessage(W("User did not enter anything. Get NetBIOS Domain Name."));
        const std::string netbios = GetNetBiosDomainName();
        domain = netbios.empty() ? computer : Utf8ToWide(netbios);
        // laterDomain becomes the NetBIOS name only when one was found. Otherwise it stays empty
        // and is turned into the computer name when SignInPass is called.
        if (!netbios.empty()) laterDomain = domain;
    }

    // The packed logon stays here until the pass is finished; otherwise it is wiped and freed.
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION packed = {};
    KERB_INTERACTIVE_UNLOCK_LOGON logon = {};
    // The packed logon is built from the protected copy, not the typed field, so LogonUI receives
    // the form this usage scenario needs.
    hr = KerbInteractiveUnlockLogonInit(domain.c_str(), user.c_str(), passwordCopy.text, _cpus, &logon);
    if (FAILED(hr)) {
        LogMessage(W("KerbInteractiveUnlockLogonInit Unable to login user %s"), user.c_str());
        return hr;
    }
    hr = KerbInteractiveUnlockLogonPack(logon, &packed.rgbSerialization, &packed.cbSerialization);
    // The unpacked struct on the stack is zeroed once packing has been tried, before its result is
    // checked.
    SecureZeroMemory(&logon, sizeof(logon));
    if (FAILED(hr)) return hr;
    ULONG package = 0;
    hr = RetrieveNegotiateAuthPackage(&package);
    if (FAILED(hr)) {
        LogMessage(W("Unable to KerbInteractiveUnlockLogonPack for %s"), user.c_str());
        // On this failure the password field is cleared and the already packed buffer is wiped, so
        // neither outlives the attempt.
        ChangeFieldString(SFI_PASSWORD, W(""));
        FreeSerialization(packed);
        return hr;
    }
    packed.ulAuthenticationPackage = package;
    // Marks the serialization as coming from this provider's tile.
    packed.clsidCredentialProvider = CLSID_MfaProvider;

    // An empty parsed user falls back to the whole typed name. An empty or "." domain is checked
    // as the computer, which makes SignInPass treat it as a local sign-in.
    hr = SignInPass(user.empty() ? loginName : user, laterDomain.empty() || laterDomain == W(".") ? computer : laterDomain,
                    computer, pcpgsr, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    // The protected copy is wiped before any return, since the packed buffer already holds what
    // LogonUI needs.
    passwordCopy.Clear();
    // Ownership of the packed buffer passes to the caller only on a finished response. Every other
    // outcome, including errors from SignInPass, wipes and frees it here.
    if (*pcpgsr == CPGSR_RETURN_CREDENTIAL_FINISHED) {
        *pcpcs = packed;
        LogMessage(W("GET-SERIALIZATION-END Returned S_OK"));
    } else {
        FreeSerialization(packed);
    }
    return hr;
}

HRESULT CQuorBasicCredential::SignInPass(const WString &user, const WString &domain, const WString &computer,
                                         CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                         LPWSTR *ppszOptionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    // A sign-in is local when the domain equals the computer name, compared without regard to
    // case.
    const bool localSignin = _wcsicmp(domain.c_str(), computer.c_str()) == 0;
    LogMessage(localSignin ? W("THIS IS LOCAL LOGIN PROCESS") : W("THIS IS DOMAIN LOGIN PROCESS"));

    if (_cpus == CPUS_CREDUI) {
        LogMessage(W("Skipping LogonUser validation for CPUS_CREDUI scenario"));
    } else {
        // The typed password itself is checked; the protected copy is only for LogonUI.
        PCWSTR password = _fieldStrings[SFI_PASSWORD] ? _fieldStrings[SFI_PASSWORD] : W("");
        HANDLE token = nullptr;
        // A network logon is tried first. An interactive one is tried only when the account lacks
        // the network logon right.
        DWORD logonType = LOGON32_LOGON_NETWORK;
        BOOL ok = LogonUserW(user.c_str(), domain.c_str(), password, logonType, LOGON32_PROVIDER_DEFAULT, &token);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && error == ERROR_LOGON_TYPE_NOT_GRANTED) {
            LogMessage(W("NETWORK logon denied (0x%08X); retrying with INTERACTIVE logon type"), static_cast<unsigned>(error));
            logonType = LOGON32_LOGON_INTERACTIVE;
            ok = LogonUserW(user.c_str(), domain.c_str(), password, logonType, LOGON32_PROVIDER_DEFAULT, &token);
            error = ok ? ERROR_SUCCESS : GetLastError();
        }
        // Only domain sign-ins get this fallback. A local account's failure is final.
        if (!ok && !localSignin && IsDomainConnectivityError(error)) {
            LogMessage(W("Domain connectivity issue detected (0x%08X), proceeding with cached credential validation"),
                       static_cast<unsigned>(error));
            // Without a controller nothing has checked the password yet: only an interactive logon, which the
            // machine's cached logon of the account answers, does. Until then no server hears of the user and no
            // offline attempt is spent.
            if (logonType != LOGON32_LOGON_INTERACTIVE) {
                ok = LogonUserW(user.c_str(), domain.c_str(), password, LOGON32_LOGON_INTERACTIVE,
                                LOGON32_PROVIDER_DEFAULT, &token);
                error = ok ? ERROR_SUCCESS : GetLastError();
            }
        }
        // The token is needed only as proof that the password was accepted, so it is closed at
        // once.
        if (ok) {
            CloseHandle(token);
        } else {
            LogMessage(W("LOGON FAIL - Error Code: 0x%08X"), static_cast<unsigned>(error));
            WCHAR details[512] = {};
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, details,
                           ARRAYSIZE(details), nullptr);
            LogMessage(W("Error Details: %s"), details);
            const TextWithDefault *state = AccountStateMessage(error);
            // Account-state errors show a localized text, looked up by key with a built-in
            // default. Every other failure says the password is wrong.
            SetStatus(ppszOptionalStatusText, state ? GetProviderText(state->key, state->text) : WString(kPasswordIncorrect));
            *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
            if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_ERROR;
            // S_FALSE with a not-finished response keeps the tile open for another try; nothing
            // reaches LogonUI.
            return S_FALSE;
        }
    }

    const WString sidWide = ::GetUserSid(user, domain);
    const std::string sid = WideToUtf8(sidWide);
    LogMessage(W("UserSID: %S"), sid.c_str());

    // Once _mfaDisabled is TRUE, both registry switches are skipped on later submits and a
    // verified password alone finishes the sign-in.
    if (!_mfaDisabled && IsMfaProviderSwitchOn(W("DisableMFA"))) {
        _mfaDisabled = TRUE;
        LogMessage(W("MFA is Disabled on Registry for All Users"));
    }
    if (!_mfaDisabled && IsMfaUserSwitchOn(sid, W("Disabled"))) {
        _mfaDisabled = TRUE;
        LogMessage(W("MFA is Disabled on Registry for user %s\\%s (%S)"), domain.c_str(), user.c_str(), sid.c_str());
    }
    if (_mfaDisabled) {
        LogMessage(W("MFA is Disabled and allow access because logon is success."));
        *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
        if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_SUCCESS;
        return S_OK;
    }

    LogMessage(W("MFA is Enabled. Check Internet Connection."));
    // The OfflineOnly switch forces offline mode only for a user whose offline secret exists.
    // Without one the network state decides.
    bool online = IsNetworkConnectedNow();
    BOOL advised = FALSE;
    if (IsMfaProviderSwitchOn(W("OfflineOnly"))) {
        if (IsOfflineAvailable(sid)) {
            online = false;
            advised = TRUE;
            LogMessage(W("OfflineSecret is OK Set Internet Available to false for Offline Mode."));
        } else {
            LogMessage(W("OfflineSecret is not available. Internet Connection is required."));
        }
    }
    // Checked before either road, so even an offline submit fails with E_UNEXPECTED when the
    // events sink is missing.
    if (_events == nullptr) {
        LogMessage(W("Credential Events are null"));
        return E_UNEXPECTED;
    }
    if (online) return OnlineRoad(user, domain, localSignin, sidWide, pcpgsr, pcpsiOptionalStatusIcon);
    // Once the offline stage is showing, a submit checks the typed code. Before that, a submit
    // without a network only shows the stage or the not-available error.
    if (_offlineStage) return OfflineCheck(user, domain, sid, pcpgsr, ppszOptionalStatusText, pcpsiOptionalStatusIcon);

    LogMessage(W("Internet is not available move to Offline Mode."));
    // advised is TRUE only when the OfflineOnly switch, rather than a missing network, chose
    // offline mode.
    if (IsOfflineAvailable(sid)) ShowOfflineStage(advised);
    else ShowErrorMessage(kOfflineNotAvailable, "");
    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_ERROR;
    return S_FALSE;
}

HRESULT CQuorBasicCredential::OnlineRoad(const WString &user, const WString &domain, bool localSignin, const WString &sid,
                                         CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                         CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    LogMessage(W("Internet Connection is Success. UserName and Password is correct. Redirecting to MFA"));
    HWND owner = nullptr;
    // The owner window from LogonUI parents the browser window shown below.
    HRESULT hr = _events->OnCreatingWindow(&owner);
    if (FAILED(hr)) {
        LogMessage(W("Unable to create Window Handle."));
        return hr;
    }
    ServerText redirectUrl, authRequestId, serverUserId, serverSessionId;
    // Every failure of the online road leaves the tile unfinished with an error icon and returns
    // whatever ShowErrorMessage returns.
    auto failed = [&](const std::string &message, const std::string &detail) {
        *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_ERROR;
        return ShowErrorMessage(message, detail);
    };
    try {
        std::string message, detail;
        // A local sign-in sends an empty domain instead of the computer name. The SID goes along
        // for the server's records.
        hr = GetMfaRedirectUrl(localSignin ? W("") : domain.c_str(), user.c_str(), sid, &redirectUrl.text,
                               &authRequestId.text, message, detail);
        if (FAILED(hr)) {
            LogMessage(W("Unable to get redirect url."));
            return failed(message, detail);
        }
        // The server answers S_OK with no address for a user it does not know, so an empty address
        // still fails, with the server's own message.
        if (redirectUrl.text == nullptr || *redirectUrl.text == 0) {
            LogMessage(W("Redirect URL is Empty."));
            return failed(message, detail);
        }
        if (authRequestId.text == nullptr || *authRequestId.text == 0) {
            LogMessage(W("Unable to get Auth Request Id."));
            return failed("Unable to get Auth Request Id.", "");
        }
        WCHAR title[256] = {};
        StringCchPrintfW(title, ARRAYSIZE(title), W("Kelvaro Identity - %s"), user.c_str());
        MfaWindowResult shown = MFA_WINDOW_FAILED;
        try {
            shown = QuorShowMFAWindow(owner, redirectUrl.text, title, nullptr);
        } catch (const std::exception &) {
            LogMessage(W("Exception is happened while creating QuorShowMFAWindow."));
            return failed("Process canceled before complete.", "");
        }
        // Only a negative result stops the pass. Any other result goes on to ask the server
        // whether the request was approved.
        if (shown < 0) {
            LogMessage(W("Unable to handle MFA Process. It will break the login process."));
            return failed("Process canceled before complete.", "");
        }
        // ValidateAuthRequest takes a pointer to the pointer, so a local copy is passed and the
        // ServerText keeps ownership.
        PCWSTR requestId = authRequestId.text;
        hr = ValidateAuthRequest(&requestId, &serverUserId.text, &serverSessionId.text, message, detail);
        if (FAILED(hr)) {
            LogMessage(W("Unable to validate Auth Request"));
            return failed("Unable to get Auth Request Id.", "");
        }
        PCWSTR userId = serverUserId.text, sessionId = serverSessionId.text, userName = user.c_str(),
               domainName = domain.c_str();
        // The device is registered with the server's user and session ids plus the typed user and
        // logon domain. A refusal fails the sign-in even though the second factor was approved.
        if (FAILED(RegisterDevice(&userId, &sessionId, sid, &userName, &domainName)))
            return failed("Unable to register device.", "");
        // Records that this user last finished online. The offline road writes "OFFLINE" here
        // instead.
        SetMfaUserValue(WideToUtf8(sid), "Connection", "ONLINE");
        *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
        if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_SUCCESS;
        return S_OK;
    } catch (...) {
        LogMessage(W("Exception is happened while creating QuorShowMFAWindow."));
        return failed("Internal Process Error.", "");
    }
}

HRESULT CQuorBasicCredential::OfflineCheck(const WString &user, const WString &domain, const std::string &sid,
                                           CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                           LPWSTR *ppszOptionalStatusText,
                                           CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    auto limitReached = [&] {
        SetStatus(ppszOptionalStatusText, kOfflineLimitText);
        *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_ERROR;
        return S_FALSE;
    };
    LogMessage(W("Getting Offline Limit"));
    PWSTR limitText = nullptr;
    // A missing or unreadable OfflineLimit value allows no offline attempt.
    if (FAILED(GetMfaUserValue(sid, W("OfflineLimit"), &limitText))) {
        LogMessage(W("Unable to get Offline Limit. Key not found."));
        return limitReached();
    }
    const long long limit = ParseLeadingInteger(limitText);
    CoTaskMemFree(limitText);
    // Example: OfflineLimit "3" allows this attempt and stores 2. "0", a negative number or an
    // empty value stops before the broker is asked.
    if (limit <= 0) return limitReached();
    const long long remaining = limit - 1;

    // The typed code is copied, wiped after the broker check and cleared from the field, so a
    // retry starts from an empty box.
    WString code = _fieldStrings[SFI_TOTP_CODE] ? _fieldStrings[SFI_TOTP_CODE] : W("");
    const bool accepted = SUCCEEDED(VerifyOfflineCodeWithBroker(user, domain, code));
    SecureWipe(code);
    ChangeFieldString(SFI_TOTP_CODE, W(""));
    if (accepted) {
        *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
    } else {
        *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        if (pcpsiOptionalStatusIcon) *pcpsiOptionalStatusIcon = CPSI_ERROR;
        LogMessage(W("Invalid TOTP Code. Please try again. Remaining: %d"), static_cast<int>(remaining));
    }
    // The lowered count is stored whether or not the code was accepted, so each submit that
    // reaches the broker spends one attempt. Example: "1" becomes "0" and the next submit hits the
    // limit.
    SetMfaUserValue(sid, "OfflineLimit", std::to_string(remaining));
    LogMessage(W("Offline Limit Decreesed to the %d."), static_cast<int>(remaining));
    if (accepted) {
        SetMfaUserValue(sid, "Connection", "OFFLINE");
        return S_OK;
    }
    // Example: a rejected code with 2 left shows "Remaining: 2". At 0 the limit text is shown
    // instead.
    if (remaining > 0)
        SetStatus(ppszOptionalStatusText, W("Invalid TOTP Code. Please try again. Remaining: ") + Utf8ToWide(std::to_string(remaining)));
    else
        SetStatus(ppszOptionalStatusText, kOfflineLimitText);
    return S_FALSE;
}
