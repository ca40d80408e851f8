// What the installer's exports do: the installation's configuration in the security ini file, the machine's virtual
// smart card, and on a machine outside a domain a root certificate of the machine, the user's certificate on that
// card signed by it and the stored credential of the product's authentication package.
#include "Installer.h"

#include <windows.h>
#include <objbase.h>
#include <strsafe.h>

#include <mutex>
#include <string>

#include "CertificateEnrollment.h"
#include "CertificateUtilities.h"
#include "Package.h"
#include "Tracing.h"
#include "account_lookup.h"
#include "offline_vault.h"
#include "trace_log.h"
#include "trace_writer.h"
#include "wide_string.h"

namespace {

#define ROOT_SUBJECT_CHARS 19   // "CN=" and a computer name of at most 15 characters
#define USER_SUBJECT_CHARS 256  // "CN=" and the user name, at most 255 characters
#define VALIDITY_YEARS 10

// An ANSI argument as wide text (the thread's code page); an absent one stays absent. Wiped when it goes, as it
// may hold a password.
class WideArgument {
public:
    explicit WideArgument(LPCSTR text) : absent_(text == nullptr) {
        if (absent_) return;
        int chars = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
        if (chars <= 0) return;
        text_.resize(size_t(chars));
        MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, text_.data(), chars);
        text_.resize(size_t(chars - 1));
    }
    WideArgument(const WideArgument &) = delete;
    WideArgument &operator=(const WideArgument &) = delete;
    ~WideArgument() {
        if (!text_.empty()) SecureZeroMemory(text_.data(), text_.size() * sizeof(WCHAR));
    }
    LPCWSTR get() const { return absent_ ? nullptr : text_.c_str(); }

private:
    bool absent_;
    WString text_;
};

// The latest root certificate stays referenced for the life of the process.
std::mutex g_rootLock;
PCCERT_CONTEXT g_root = nullptr;

void KeepRoot(PCCERT_CONTEXT root) {
    std::lock_guard<std::mutex> lock(g_rootLock);
    if (g_root) CertFreeCertificateContext(g_root);
    g_root = root;
}

// From now (UTC) to the same time ten years later; 29 February becomes the 28th in a year that has none.
void TenYears(SYSTEMTIME *start, SYSTEMTIME *end) {
    GetSystemTime(start);
    *end = *start;
    end->wYear = WORD(end->wYear + VALIDITY_YEARS);
    if (end->wMonth == 2 && end->wDay == 29) {
        WORD y = end->wYear;
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        if (!leap) end->wDay = 28;
    }
}

// The installer's [e-mail] userName, when the e-mail can name a section.
void WriteUserSection(LPCWSTR email, LPCWSTR user, LPCWSTR ini) {
    if (!email || !IsValidIniSectionName(email)) {
        LogMessage(W("The e-mail cannot name a section of the security ini file; userName not written."));
        return;
    }
    WritePrivateProfileStringW(email, W("userName"), user, ini);
}

// A secret as the ini file keeps it: machine-scope protected; absent when it is absent or cannot be protected.
void WriteProtected(LPCSTR valueName, LPCSTR plain, LPCWSTR ini) {
    WString key = Utf8ToWide(valueName);
    if (!plain) {
        WritePrivateProfileStringW(W("Settings"), key.c_str(), nullptr, ini);
        return;
    }
    std::string secret(plain);
    std::string stored;
    bool protectedOk = ProtectVaultValue("Machine", valueName, secret, stored);
    SecureZeroMemory(secret.data(), secret.size());
    if (!protectedOk) {
        LogMessage(W("save_user_details: %S could not be protected; not written."), valueName);
        return;
    }
    WritePrivateProfileStringW(W("Settings"), key.c_str(), Utf8ToWide(stored).c_str(), ini);
}

}  // namespace

DWORD CreateUserCertificates(LPCWSTR szUserName, LPCWSTR szPassword) {
    WCHAR reader[256] = {};
    WCHAR card[256] = {};
    if (!AskForCard(reader, ARRAYSIZE(reader), card)) return 0;

    // The request's CoUninitialize balances this initialisation; without one of our own it is not made, so the
    // caller's COM stays as it was.
    HRESULT init = CoInitialize(nullptr);
    if (SUCCEEDED(init)) SetPromptForUser(szUserName);

    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = ARRAYSIZE(computer);
    GetComputerNameW(computer, &size);
    WCHAR rootSubject[ROOT_SUBJECT_CHARS];
    StringCchPrintfW(rootSubject, ROOT_SUBJECT_CHARS, W("CN=%s"), computer);
    UI_CERTIFICATE_INFO root = {};
    root.Subject = rootSubject;
    root.dwSaveon = UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE;
    root.dwKeyType = AT_SIGNATURE;
    root.bIsSelfSigned = TRUE;
    root.bHasSmartCardAuthentication = TRUE;
    root.bIsCA = TRUE;
    root.fReturnCerticateContext = TRUE;
    TenYears(&root.StartTime, &root.EndTime);
    if (!CreateCertificate(&root)) {
        DWORD error = GetLastError();
        TARNWICK_TRACE_AS("CreateRootCertificate", TARNWICK_LEVEL_WARNING, W("CreateCertificate 0x%08X"), error);
        SetLastError(error);
        return 0;
    }
    TARNWICK_TRACE_AS("CreateRootCertificate", TARNWICK_LEVEL_WARNING, W("OK"));
    KeepRoot(root.pNewCertificate);

    WCHAR userSubject[USER_SUBJECT_CHARS];
    DWORD outcome;
    if (FAILED(StringCchPrintfW(userSubject, USER_SUBJECT_CHARS, W("CN=%s"), szUserName ? szUserName : W("")))) {
        // A cut name would name another user.
        outcome = ERROR_BUFFER_OVERFLOW;
        TARNWICK_TRACE_AS("CreateSmartCardCertificate", TARNWICK_LEVEL_WARNING, W("CreateCertificate 0x%08X"), outcome);
        SetLastError(outcome);
        return 0;
    }
    UI_CERTIFICATE_INFO user = {};
    user.Subject = userSubject;
    user.pRootCertificate = root.pNewCertificate;
    user.dwSaveon = UI_CERTIFICATE_INFO_SAVEON_SMARTCARD;
    user.szReader = reader;
    user.szCard = card;
    user.dwKeyType = AT_KEYEXCHANGE;
    user.bHasSmartCardAuthentication = TRUE;
    user.fReturnCerticateContext = TRUE;
    TenYears(&user.StartTime, &user.EndTime);
    if (CreateCertificate(&user)) {
        outcome = LsaTARNWICKCreateStoredCredential(szUserName, szPassword, user.pNewCertificate, 1) ? ERROR_SUCCESS
                                                                                                    : GetLastError();
        CertFreeCertificateContext(user.pNewCertificate);
        TARNWICK_TRACE_AS("CreateSmartCardCertificate", TARNWICK_LEVEL_WARNING, W("OK"));
    } else {
        outcome = GetLastError();
        TARNWICK_TRACE_AS("CreateSmartCardCertificate", TARNWICK_LEVEL_WARNING, W("CreateCertificate 0x%08X"), outcome);
    }
    SetLastError(outcome);
    return 0;
}

int SaveUserDetails(const VirtualSmartCardBuild &card, LPCSTR userName, LPCSTR email, LPCSTR appId, LPCSTR tenantUrl,
                    LPCSTR password, LPCSTR secKey, LPCSTR clientId, LPCSTR clientSecret, LPCSTR authMode) {
    try {
        WString ini = GetSecurityIniPath();
        WideArgument user(userName), mail(email), app(appId), tenant(tenantUrl), secret(password), client(clientId),
            mode(authMode);

        EnsureVirtualSmartCard(card);

        if (GetDnsDomainName().size() < 2) {  // not in a domain
            CreateUserCertificates(user.get(), secret.get());
            WriteUserSection(mail.get(), user.get(), ini.c_str());
        }

        WritePrivateProfileStringW(W("Settings"), W("username"), user.get(), ini.c_str());
        WritePrivateProfileStringW(W("Settings"), W("email"), mail.get(), ini.c_str());
        WritePrivateProfileStringW(W("Settings"), W("appid"), app.get(), ini.c_str());
        WritePrivateProfileStringW(W("Settings"), W("active"), W("true"), ini.c_str());
        WritePrivateProfileStringW(W("Settings"), W("tenantURL"), tenant.get(), ini.c_str());
        WriteProtected("secKey", secKey, ini.c_str());
        WritePrivateProfileStringW(W("Settings"), W("clientID"), client.get(), ini.c_str());
        WriteProtected("clientSecret", clientSecret, ini.c_str());
        WritePrivateProfileStringW(W("Settings"), W("authMode"), mode.get(), ini.c_str());
        WritePrivateProfileStringW(W("Settings"), W("debugMode"), W("true"), ini.c_str());
        return 1;
    } catch (...) {
        return 0;
    }
}

int SaveLocalUserDetails(LPCSTR userName, LPCSTR email, LPCSTR password) {
    try {
        WString ini = GetSecurityIniPath();
        WideArgument user(userName), mail(email), secret(password);
        CreateUserCertificates(user.get(), secret.get());
        WriteUserSection(mail.get(), user.get(), ini.c_str());
        return 1;
    } catch (...) {
        return 0;
    }
}

int ValidateLocalPassword(LPCSTR userName, LPCSTR password) {
    WideArgument user(userName), secret(password);
    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = ARRAYSIZE(computer);
    GetComputerNameW(computer, &size);
    HANDLE token = nullptr;
    if (!LogonUserW(user.get(), computer, secret.get(), LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token))
        return 0;
    CloseHandle(token);
    return 1;
}
