// The certificate road: a domain user signs in with the logon certificate in a key container on the machine's
// TPM virtual smart card. Enrols when there is no container, renews an expired or nearly expired certificate,
// checks the CSP information and the key, tries one recovery enrolment, and packs a certificate-unlock logon.
#include "CertificateLogon.h"

#include <windows.h>
#include <ntsecapi.h>
#include <shlwapi.h>

#include <cwctype>
#include <string>

#include "CContainer.h"
#include "CContainerHolderFactory.h"
#include "CardSecrets.h"
#include "CertificateChecks.h"
#include "CspContainers.h"
#include "Credential.h"
#include "Package.h"
#include "Provider.h"
#include "Tracing.h"
#include "account_lookup.h"
#include "audit_queue.h"
#include "codecs.h"
#include "device_registration.h"
#include "language_cache.h"
#include "logon_packing.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// Days before expiry at which a certificate counts as close to expiring. Both close-to-expiration
// checks take this value, and the near-expiry log lines spell out the same number of days in their
// text.
constexpr int kExpiryThresholdDays = 10;
// Hours given to both per-user clocks: the near-expiry check and the renewal attempt. A value
// recorded less than this many hours ago holds the next attempt back.
constexpr int kThrottleHours = 24;
// The name under which this road's TARNWICK_TRACE_AS lines are traced.
constexpr const char *kGetSerialization = "CWinCredential::GetSerialization";

// Gives the %s log lines a visible marker in place of a null pointer. It is used for the unpacked
// provider and container names and for the split domain part.
LPCWSTR OrNull(LPCWSTR text) { return text ? text : W("(null)"); }

// Localized text looked up by key, with the English line as its fallback. It is shown when an
// enrolment or renewal fails, and Stop uses it first.
WString UnableToEnrollText() {
    return GetProviderText("Sentrel.Qr.Error.UnableToEnroll",
                           W("Unable to Enroll User Certificate for Passwordless Login. Please contact with your System ")
                               W("Administrator."));
}

// Common end of every stop that is not an HRESULT failure. LogonUI is told there is no credential
// and the tile is not finished, so the tile stays up. The text is duplicated with SHStrDupW into
// the caller's out pointer, which is freed with CoTaskMemFree. S_FALSE is returned rather than an
// error.
HRESULT StatusEnd(const WString &text, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr, LPWSTR *ppszText,
                  CREDENTIAL_PROVIDER_STATUS_ICON *pIcon) {
    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    // The status text and icon are set only when LogonUI passed the optional out pointers.
    if (ppszText) SHStrDupW(text.c_str(), ppszText);
    if (pIcon) *pIcon = CPSI_ERROR;
    return S_FALSE;
}

// Fixes the provider as "QR" and the mode as "online" for every audit event this road reports.
void Report(const char *type, const std::string &user, const char *reason, const std::string &description,
            const std::string &extra) {
    ReportAuditEvent(type, user, "QR", "online", reason, description, extra, true);
}

// Both the description and the JSON extra embed the reason as given, and the callers pass the
// plain words "initial" or "renewal". For example, completed=true and reason "initial" give the
// type CP_ENROLLMENT_COMPLETED and the extra {"provider":"QR","reason":"initial"}.
void AppendEnrollmentAudit(bool completed, const std::string &user, const char *reason) {
    std::string description = std::string(completed ? "Smart card enrollment completed for " : "Smart card enrollment failed for ") +
                              user + ". Reason: " + reason;
    AppendAuditRecord(completed ? "CP_ENROLLMENT_COMPLETED" : "CP_ENROLLMENT_FAILED", user, description,
                      std::string(R"({"provider":"QR","reason":")") + reason + "\"}");
}

// Lower-cases each UTF-16 unit of a copy with towlower, so the result follows the C runtime's
// locale.
WString LowerCase(WString text) {
    for (auto &c : text) c = WCHAR(std::towlower(wint_t(c)));
    return text;
}

// Owns what one call builds; frees it on every path.
class CertificateRoad {
public:
    // Keeps LogonUI's out pointers for the end helpers. It stores the tile's user name in the
    // state and keeps a UTF-8 copy for every audit record.
    CertificateRoad(CWinCredential *credential, const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs, LPWSTR *ppszText, CREDENTIAL_PROVIDER_STATUS_ICON *pIcon)
        : credential_(credential), pcpgsr_(pcpgsr), pcpcs_(pcpcs), ppszText_(ppszText), pIcon_(pIcon) {
        state_.userName = user;
        auditUser_ = WideToUtf8(user);
    }
    // Runs on every return from Run. CSP information still held is freed here; the packing step
    // frees its own and sets the pointer to null first. The protected PIN is wiped over its
    // terminated length before it is freed.
    ~CertificateRoad() {
        CContainer::FreeCSPInfo(state_.cspInfo);
        if (protectedPin_) {
            SecureZeroMemory(protectedPin_, wcslen(protectedPin_) * sizeof(WCHAR));
            CoTaskMemFree(protectedPin_);
        }
    }
    // Copying is deleted because two copies would free the same CSP information and PIN twice.
    CertificateRoad(const CertificateRoad &) = delete;
    CertificateRoad &operator=(const CertificateRoad &) = delete;

    HRESULT Run();

private:
    HRESULT FailureEnd(HRESULT hr);
    HRESULT Stop(const WString &reason);
    bool RefreshCspInfo();
    bool CspValid() const { return IsCspInfoValid(state_); }
    // Enrols with the typed user name and the stored session id; a return of 0 means success.
    int Enroll() { return EnrollThroughOperationService(state_.userName, state_.sessionId); }
    std::string Sid() const { return WideToUtf8(state_.sid); }
    // False without a container. The container's own check is tried first; when it fails, the CSP
    // information is checked under the user's SID and lower-cased account name, provided that
    // information is there.
    bool CertificateValidNow() {
        return state_.container && (IsCertificateValidFromContainer(state_.container) ||
                                    (state_.cspInfo && IsCertificateValid(state_.cspInfo, state_.sid.c_str(),
                                                                          state_.accountName.c_str())));
    }
    // Needs cspInfo to be set; the only caller checks it first.
    bool KeyOpens() { return CanOpenCspUserKey(state_.cspInfo, state_.sid.c_str(), state_.accountName.c_str()); }

    CWinCredential *credential_;
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr_;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs_;
    LPWSTR *ppszText_;
    CREDENTIAL_PROVIDER_STATUS_ICON *pIcon_;
    CertLogonState state_;
    // The user name as typed, in UTF-8, used in every audit description and user field.
    std::string auditUser_;
    // Filled by ProtectIfNecessaryAndCopyPassword and referenced by the unlock logon through to
    // packing, so it must outlive the logon structure's use.
    PWSTR protectedPin_ = nullptr;
};

// End for HRESULT failures: the hr is traced, audited and returned unchanged, so LogonUI sees the
// failure itself. pcpgsr is not set here.
HRESULT CertificateRoad::FailureEnd(HRESULT hr) {
    TARNWICK_TRACE_AS(kGetSerialization, 3, W("not SUCCEEDED hr=0x%08x"), unsigned(hr));
    // 16 bytes hold "0x", eight hex digits and the terminator, e.g. 0x80070005.
    char hrText[16];
    snprintf(hrText, sizeof hrText, "0x%08X", unsigned(hr));
    Report("USER_LOGIN_ERROR", auditUser_, "serialization_failed",
           "Windows logon stopped after QR Code Passwordless Login: the smart card logon could not be prepared. User: " + auditUser_,
           std::string(R"({"stage":"serialization","hr":")") + hrText + "\"}");
    LogMessage(W("Returning HR Result is %s"), W("FAIL"));
    return hr;
}

// Ends the logon with a re-enrolment request. The reason goes to the log and into the audit
// description, and the tile shows the enrol-failure text.
HRESULT CertificateRoad::Stop(const WString &reason) {
    LogMessage(W("GetSerialization: logon stopped, re-enrollment required for '%s'. Reason: %s"), state_.userName.c_str(),
               reason.c_str());
    Report("USER_LOGIN_ERROR", auditUser_, "reenroll_required",
           "Windows logon stopped after QR Code Passwordless Login: smart card certificate must be re-enrolled (" +
               WideToUtf8(reason) + "). User: " + auditUser_,
           R"({"stage":"serialization"})");
    WString text = UnableToEnrollText();
    // Falls back to a fixed line when the localized lookup returns an empty string.
    if (text.empty()) text = W("Smart card key container not found. Please re-enroll your certificate.");
    return StatusEnd(text, pcpgsr_, ppszText_, pIcon_);
}

// Frees the old information before fetching from the same container, so nothing leaks. It returns
// false with no container, or with cspInfo left null when the container gives none.
bool CertificateRoad::RefreshCspInfo() {
    if (!state_.container) return false;
    CContainer::FreeCSPInfo(state_.cspInfo);
    state_.cspInfo = state_.container->GetCSPInfo();
    if (!state_.cspInfo) return false;
    LPCWSTR provider = nullptr, container = nullptr;
    // The unpack only feeds the log line below; its result is not checked.
    UnpackCspInfo(state_.cspInfo, CspInfoSize(state_.cspInfo), &provider, &container, nullptr);
    LogMessage(W("Serialization CSP pack (refreshed): container='%s' provider='%s'"), OrNull(container), OrNull(provider));
    return true;
}

HRESULT CertificateRoad::Run() {
    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = credential_->UsageScenario();
    // The card PIN is read as UTF-8 bytes of a given length and widened for the copy routine.
    CardSecret pin(CardSecretKind::Pin);
    WString pinText = Utf8ToWide(std::string(pin.Text(), pin.Length()));
    HRESULT hr = ProtectIfNecessaryAndCopyPassword(pinText.c_str(), cpus, &protectedPin_);
    // The wide temporary is wiped as soon as the protected copy exists, whether or not protection
    // succeeded.
    SecureZeroMemory(pinText.data(), pinText.size() * sizeof(WCHAR));
    if (FAILED(hr)) {
        TARNWICK_TRACE_AS(kGetSerialization, 3, W("ProtectIfNecessaryAndCopyPassword not SUCCEEDED hr=0x%08x"), unsigned(hr));
        return FailureEnd(hr);
    }
    // Domain for the unlock logon: the DNS domain name truncated to 259 units. If that is empty,
    // the computer name is used; if that call fails, the domain stays empty.
    WString domain = GetDnsDomainName();
    if (domain.size() > 259) domain.resize(259);
    if (domain.empty()) {
        WCHAR computer[256] = {};
        // In and out, the count in characters; on success it is the name's length.
        DWORD size = 256;
        if (GetComputerNameW(computer, &size)) domain = computer;
    }
    KERB_CERTIFICATE_UNLOCK_LOGON logon = {};
    // The logon structure holds the domain, the typed user name and the protected PIN until it is
    // packed with the CSP information.
    hr = TARNWICKUnlockLogonInit(domain.c_str(), state_.userName.c_str(), protectedPin_, cpus, &logon);
    if (FAILED(hr)) {
        TARNWICK_TRACE_AS(kGetSerialization, 3, W("TARNWICKUnlockLogonInit not SUCCEEDED hr=0x%08x"), unsigned(hr));
        return FailureEnd(hr);
    }

    LogMessage(W("Splitting Domain and Username"));
    LPWSTR domainPart = nullptr, userPart = nullptr;
    // The account name is the user part when the split succeeds and gives a non-empty part, and
    // otherwise the whole typed name, then lower-cased. For example, "CORP\Ann" becomes "ann".
    state_.accountName = state_.userName;
    if (SUCCEEDED(SplitQualifiedUserName(state_.userName.c_str(), &domainPart, &userPart)) && userPart && *userPart)
        state_.accountName = userPart;
    state_.accountName = LowerCase(state_.accountName);
    LogMessage(W("Domain: %s, Username: %s"), OrNull(domainPart), state_.accountName.c_str());
    // Both parts are freed on every path; they may be null when the split failed.
    CoTaskMemFree(domainPart);
    CoTaskMemFree(userPart);
    // The SID keys every per-user value and clock below through its UTF-8 form.
    state_.sid = GetUserSid(state_.accountName, domain);
    const std::string sid = Sid();
    LogMessage(W("Fetching UPN for Domain %s and Username %s."), domain.c_str(), state_.accountName.c_str());

    LPWSTR value = nullptr;
    // An empty stored UPN is as good as none: the directory may know it now.
    if (SUCCEEDED(GetUserValue(sid, W("UPN"), &value)) && value && *value) {
        state_.upn = value;
        LogMessage(W("UPN found in registry: %s"), state_.upn.c_str());
    } else {
        LogMessage(W("UPN not found in registry. Fetching from AD."));
        state_.upn = GetUserPrincipalName(state_.accountName);
        LogMessage(W("User UPN: %s"), state_.upn.c_str());
    }
    CoTaskMemFree(value);
    value = nullptr;
    // Without a UPN no container can be looked up, so the logon stops before any enrolment.
    if (state_.upn.empty()) {
        LogMessage(W("UPN not found for user %s"), state_.accountName.c_str());
        Report("USER_LOGIN_ERROR", auditUser_, "upn_not_found",
               "Windows logon stopped after QR Code Passwordless Login: the user's UPN was not found (enrollment required). User: " +
                   auditUser_,
               R"({"stage":"serialization"})");
        return StatusEnd(GetProviderText("Sentrel.Qr.Error.UserEnrollmentRequired",
                                         W("User Enrollment Required. Please connect your corparate network and try it again. If ")
                                             W("you are not in the corparate network area, you may need to connect to the VPN.")),
                         pcpgsr_, ppszText_, pIcon_);
    }
    // The UPN found, whether from the registry or the directory, is stored under the SID so the
    // next logon reads it locally.
    SetUserValue(sid, "UPN", WideToUtf8(state_.upn));
    state_.container = GetContainer(state_.upn.c_str());
    // Unlike the UPN, an empty stored session id is accepted here; it then counts as no session in
    // the checks below.
    if (SUCCEEDED(GetUserValue(sid, W("SessionId"), &value)) && value) {
        state_.sessionId = value;
        LogMessage(W("SessionId found in registry (length %u)."), unsigned(state_.sessionId.size()));
    } else {
        LogMessage(W("SessionId not found in registry."));
    }
    CoTaskMemFree(value);

    // No container: an initial enrolment is tried, and it requires a session.
    if (!state_.container) {
        if (state_.sessionId.empty()) {
            Report("CP_ENROLLMENT_FAILED", auditUser_, "session_missing",
                   "Smart card enrollment failed for " + auditUser_ + ". Reason: initial (no Tarnwick session to authorise enrollment)",
                   R"({"enrollment":"initial"})");
            return StatusEnd(GetProviderText("Sentrel.Qr.Error.UserSessionInvalid", W("User Session is not found or invalid.")),
                             pcpgsr_, ppszText_, pIcon_);
        }
        LogMessage(W("Certificate enrollment started. Reason: Initial enrollment (no existing certificate). Trigger: Login-time check."));
        int code = Enroll();
        if (code != 0) {
            LogMessage(W("EnrollUser is failed. enroll_user_certificate_socks returned %d for '%s'. The enrollment failure reason ")
                           W("is in the Operation service log (KELVARO_ID_OPR_*.log)."),
                       code, state_.userName.c_str());
            AppendEnrollmentAudit(false, auditUser_, "initial");
            return StatusEnd(UnableToEnrollText(), pcpgsr_, ppszText_, pIcon_);
        }
        LogMessage(W("Certificate enrolled successfully. Reason: Initial enrollment (no existing certificate). Trigger: Login-time check."));
        // Looked up again after a reported success. A still-missing container is only logged, and
        // the later checks turn it into a Stop.
        state_.container = GetContainer(state_.upn.c_str());
        if (!state_.container)
            LogMessage(W("GetSerialization: enrollment reported success but GetContainer('%s') still found no usable container ")
                           W("(see the container/validation lines above)."),
                       state_.upn.c_str());
        // The completed record is written even when the lookup above found no container.
        AppendEnrollmentAudit(true, auditUser_, "initial");
    } else if (!IsCertificateValidFromContainer(state_.container)) {
        LogMessage(W("Certificate is expired. Considering renewal. Reason: Only expired container available. Trigger: Login-time check."));
        const char *reason = nullptr;
        if (state_.sessionId.empty()) {
            LogMessage(W("SessionId is empty, cannot attempt expired certificate renewal."));
            reason = "session_missing";
        } else if (!ShouldAttemptCertificateRenewal(sid, kThrottleHours)) {
            LogMessage(W("Renewal attempt is throttled; skipping expired certificate renewal."));
            reason = "renewal_throttled";
        }
        if (reason) {
            Report("CP_ENROLLMENT_FAILED", auditUser_, reason,
                   "Smart card enrollment failed for " + auditUser_ + ". Reason: renewal (certificate expired, renewal could not run)",
                   R"({"enrollment":"renewal"})");
            return StatusEnd(UnableToEnrollText(), pcpgsr_, ppszText_, pIcon_);
        }
        LogMessage(W("Certificate renewal started. Reason: Expired certificate. Trigger: Login-time check."));
        int code = Enroll();
        // Recorded whatever the outcome, so a failed renewal also waits kThrottleHours before the
        // next try.
        RecordCertificateRenewalAttempt(sid);
        if (code != 0) {
            LogMessage(W("Expired certificate renewal failed. enroll_user_certificate_socks returned %d for '%s'. The enrollment ")
                           W("failure reason is in the Operation service log (KELVARO_ID_OPR_*.log)."),
                       code, state_.userName.c_str());
            AppendEnrollmentAudit(false, auditUser_, "renewal");
            return StatusEnd(UnableToEnrollText(), pcpgsr_, ppszText_, pIcon_);
        }
        LogMessage(W("Certificate renewed successfully. Reason: Expired certificate. Trigger: Login-time check."));
        state_.container = GetContainer(state_.upn.c_str());
        if (!state_.container)
            LogMessage(W("GetSerialization: renewal reported success but GetContainer('%s') still found no usable container."),
                       state_.upn.c_str());
        AppendEnrollmentAudit(true, auditUser_, "renewal");
    }

    // First fetch of the CSP information; it stays null with no container.
    if (state_.container) state_.cspInfo = state_.container->GetCSPInfo();
    if (state_.cspInfo) {
        LPCWSTR provider = nullptr, container = nullptr;
        UnpackCspInfo(state_.cspInfo, CspInfoSize(state_.cspInfo), &provider, &container, nullptr);
        LogMessage(W("Serialization CSP pack: container='%s' provider='%s'"), OrNull(container), OrNull(provider));
    }

    // At most one near-expiry check per kThrottleHours per SID. The time is recorded before the
    // check, so the wait starts whether or not the certificate turns out to be close.
    if (state_.container && ShouldCheckCertificateExpiry(sid, kThrottleHours)) {
        RecordCertificateExpiryCheck(sid);
        bool close = IsContainerCertificateCloseToExpiration(state_.container, kExpiryThresholdDays) ||
                     (state_.cspInfo && IsCertificateCloseToExpiration(state_.cspInfo, kExpiryThresholdDays, state_.sid.c_str(),
                                                                       state_.accountName.c_str()));
        if (close) {
            LogMessage(W("Certificate is close to expiration. Considering renewal. Reason: Within 10 days of expiration. Trigger: ")
                           W("Login-time check."));
            // Near expiry never stops the logon. A missing session, a throttled clock or a failed
            // renewal all continue with the existing certificate.
            if (state_.sessionId.empty()) {
                LogMessage(W("SessionId is empty, cannot attempt certificate renewal."));
            } else if (!ShouldAttemptCertificateRenewal(sid, kThrottleHours)) {
                LogMessage(W("Renewal attempt is throttled; skipping certificate renewal."));
            } else {
                LogMessage(W("Certificate renewal started. Reason: Within 10 days of expiration. Trigger: Login-time check."));
                int code = Enroll();
                RecordCertificateRenewalAttempt(sid);
                if (code == 0) {
                    LogMessage(W("Certificate renewed successfully. Reason: Within 10 days of expiration. Trigger: Login-time check."));
                    // The old information is freed and nulled before the new lookup, so a missing
                    // container leaves cspInfo null rather than stale.
                    CContainer::FreeCSPInfo(state_.cspInfo);
                    state_.cspInfo = nullptr;
                    state_.container = GetContainer(state_.upn.c_str());
                    if (state_.container)
                        state_.cspInfo = state_.container->GetCSPInfo();
                    else
                        LogMessage(W("GetSerialization: renewal reported success but GetContainer('%s') found no usable container ")
                                       W("afterwards."),
                                   state_.upn.c_str());
                } else {
                    LogMessage(W("Certificate renewal failed (enroll_user_certificate_socks returned %d). Continuing with existing ")
                                   W("certificate. The enrollment failure reason is in the Operation service log (KELVARO_ID_OPR_*.log)."),
                               code);
                    // The enrolment code goes into the extra as a number; code 5, for example,
                    // gives {"enrollment":"renewal_near_expiry","result":5}.
                    Report("CP_ENROLLMENT_FAILED", auditUser_, "renewal_failed",
                           "Smart card enrollment failed for " + auditUser_ +
                               ". Reason: renewal (certificate close to expiry; existing certificate kept)",
                           R"({"enrollment":"renewal_near_expiry","result":)" + std::to_string(code) + "}");
                }
            }
        }
    }

    // The CSP checks, then the recovery ladder: refresh, re-enumerate, one recovery enrolment.
    {
        // The ladder runs only when both a container and CSP information exist but fail the
        // structural check.
        if (state_.container && state_.cspInfo && !CspValid()) {
            LogMessage(W("CSP pack failed structural validation. Refreshing from container."));
            RefreshCspInfo();
            if (!CspValid()) {
                LogMessage(W("CSP pack still invalid after same-container refresh. Re-enumerating card containers."));
                CContainer::FreeCSPInfo(state_.cspInfo);
                state_.cspInfo = nullptr;
                state_.container = GetContainer(state_.upn.c_str());
                // With a null container this returns false and cspInfo stays null from the line
                // above.
                RefreshCspInfo();
                if (state_.container && state_.cspInfo && CspValid()) {
                    LogMessage(W("CSP pack valid after re-enumeration. No recovery enrollment needed."));
                } else {
                    // The first missing piece is named: the container, then the information, then
                    // validity.
                    LPCWSTR why = !state_.container ? W("no container found for the UPN")
                                  : !state_.cspInfo ? W("no CSP info from container")
                                                    : W("CSP pack still fails structural validation");
                    LogMessage(W("Re-enumeration also failed (%s). Trying recovery enrollment."), why);
                    // TryRecoveryEnrollment enrols at most once per serialization, so a failure
                    // here ends the logon.
                    if (!TryRecoveryEnrollment(state_))
                        return Stop(W("CSP pack invalid after refresh and re-enumeration, and recovery enrollment did not produce a ")
                                        W("usable container"));
                }
            }
        }
    }

    bool certValid = CertificateValidNow();
    // Short-circuits, so KeyOpens is reached only with a container, CSP information and a valid
    // certificate.
    bool keyOpen = state_.container && state_.cspInfo && certValid && KeyOpens();
    // With no container left, CSP information is null too, so the cspInfo check below stops the
    // logon.
    if (!state_.container) {
        LogMessage(W("GetSerialization: no usable certificate container for UPN '%s'; recovery enrollment is not attempted on this ")
                       W("path."),
                   state_.upn.c_str());
    } else if (!keyOpen) {
        // The keyOpen value reads "no" only when the key test actually ran, and "not checked"
        // otherwise.
        LogMessage(W("CSP info is missing/invalid or key preflight failed before serialization (cspInfo=%s certificateValid=%s ")
                       W("keyOpen=%s). Trying recovery enrollment."),
                   state_.cspInfo ? W("present") : W("missing"), certValid ? W("yes") : W("no"),
                   state_.cspInfo && certValid ? W("no") : W("not checked"));
        // If the ladder above already used the serialization's one enrolment, this call cannot
        // enrol again.
        if (!TryRecoveryEnrollment(state_))
            return Stop(W("pre-serialization check failed and recovery enrollment did not produce a usable container"));
    }
    if (!state_.cspInfo) {
        TARNWICK_TRACE_AS(kGetSerialization, 3, W("pCspInfo NULL"));
        return Stop(state_.container ? W("key container has no CSP info") : W("no smart card key container for this user"));
    }
    LogMessage(W("pCspInfo found for user %s"), state_.userName.c_str());
    // Returns an empty string to go on; any other value is the reason the logon stops.
    const WString stop = FinalCspChecks(state_);
    if (!stop.empty()) return Stop(stop);

    // The unlock logon and the CSP information are packed into LogonUI's serialization buffer. The
    // information is freed right after and set to null so the destructor does not free it twice.
    hr = TARNWICKUnlockLogonPackEx(logon, state_.cspInfo, CspInfoSize(state_.cspInfo), &pcpcs_->rgbSerialization,
                                   &pcpcs_->cbSerialization);
    CContainer::FreeCSPInfo(state_.cspInfo);
    state_.cspInfo = nullptr;
    if (FAILED(hr)) {
        TARNWICK_TRACE_AS(kGetSerialization, 3, W("TARNWICKUnlockLogonPack not SUCCEEDED hr=0x%08x"), unsigned(hr));
        return FailureEnd(hr);
    }
    ULONG package = 0;
    // A fresh DNS domain lookup chooses the package, not the domain variable, which may hold the
    // computer name. No DNS domain uses the serialization package; otherwise Negotiate is used.
    hr = GetDnsDomainName().empty() ? RetrieveSerializationAuthPackage(&package) : RetrieveNegotiateAuthPackage(&package);
    if (FAILED(hr)) {
        TARNWICK_TRACE_AS(kGetSerialization, 3, W("RetrieveNegotiateAuthPackage not SUCCEEDED hr=0x%08x"), unsigned(hr));
        // The packed buffer holds the PIN, so it is wiped, freed and its fields cleared, leaving
        // LogonUI nothing half-built.
        SecureZeroMemory(pcpcs_->rgbSerialization, pcpcs_->cbSerialization);
        CoTaskMemFree(pcpcs_->rgbSerialization);
        pcpcs_->rgbSerialization = nullptr;
        pcpcs_->cbSerialization = 0;
        return FailureEnd(hr);
    }
    pcpcs_->ulAuthenticationPackage = package;
    pcpcs_->clsidCredentialProvider = CLSID_QrProvider;
    LogMessage(W("Authenticated with id %d"), int(package));
    *pcpgsr_ = CPGSR_RETURN_CREDENTIAL_FINISHED;
    // Runs only after a credential is returned, keyed by the user's SID.
    ApplyDefaultOfflineLimit(sid);
    TARNWICK_TRACE_AS(kGetSerialization, 3, W("OK"));
    LogMessage(W("Returning HR Result is %s"), W("OK"));
    return S_OK;
}

}  // namespace

// The road lives on the stack, so its destructor frees the CSP information and the PIN on every
// return path.
HRESULT CertificateLogon(CWinCredential *credential, const WString &user, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs, LPWSTR *ppszOptionalStatusText,
                         CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) {
    CertificateRoad road(credential, user, pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    return road.Run();
}
