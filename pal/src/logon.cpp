// LogonUserW over the accounts facility's password check, and the untrusted LSA connection with its package table:
// LsaLogonUser with the packed interactive records, package calls, and packages loaded from the machine's list.
#include <stddef.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/accounts.h"
#include "internal/logon.h"
#include "internal/object.h"
#include "internal/utf.h"
#include "pal/credentials.h"
#include "pal/csp.h"
#include "pal/certs.h"
#include "pal/certencode.h"
#include "pal/certstore.h"
#include "pal/certchain.h"
#include "pal/certkeys.h"
#include "pal/dpapi.h"  // SecureZeroMemory
#include "pal/module.h"
#include "pal/registry.h"
#include "pal/security.h"
#include "pal/sysinfo.h"
#include "pal/time.h"
#include "wide_string.h"

namespace {

class LsaConnection final : public pal::Object {
public:
    const char *type_name() const override { return "LsaConnection"; }
};

// Sets the last error and returns FALSE, so a BOOL entry point can fail in one statement.
BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// Only these LOGON32 types pass; any other value, 0 included, makes LogonUserW fail with
// ERROR_INVALID_PARAMETER before the password is checked.
bool valid_logon_type(DWORD t) {
    switch (t) {
    case LOGON32_LOGON_INTERACTIVE:
    case LOGON32_LOGON_NETWORK:
    case LOGON32_LOGON_BATCH:
    case LOGON32_LOGON_SERVICE:
    case LOGON32_LOGON_UNLOCK:
    case LOGON32_LOGON_NETWORK_CLEARTEXT:
    case LOGON32_LOGON_NEW_CREDENTIALS: return true;
    default: return false;
    }
}

// The package table: the built-in packages first, then the registered ones.
struct Packages {
    // Guards list; find_package, pal::auth_package and PalRegisterAuthenticationPackageEx each
    // take it around every read or change.
    std::mutex mu;
    // The built-ins hold ids 0, 1 and 2 and the builtin flag. Registration gives a new name the
    // last entry's id plus one, so with only these three the first registered package gets id 3.
    std::vector<pal::AuthPackage> list{{NEGOSSP_NAME_A, 0, nullptr, {}, true},
                                       {MICROSOFT_KERBEROS_NAME_A, 1, nullptr, {}, true},
                                       {MSV1_0_PACKAGE_NAME, 2, nullptr, {}, true}};
};

// A function-local static, built on first use, so the table exists before any caller reaches it,
// even from another file's static initialisation.
Packages &packages() {
    static Packages p;
    return p;
}

// Ignores case for ASCII A-Z only; any other byte, such as part of a UTF-8 sequence, must match
// exactly. "Kerberos" matches "KERBEROS"; strings of different lengths never match.
bool same_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The longest name, in bytes, that lookup and registration take; a longer one gives
// STATUS_NAME_TOO_LONG.
constexpr size_t kMaxPackageName = 127;

// Finds a package by name under the table's lock.
bool find_package(std::string_view want, ULONG *id) {
    Packages &p = packages();
    std::lock_guard<std::mutex> g(p.mu);
    // The first entry that matches wins. Registration compares names the same way, so the table
    // never holds two names that differ only in ASCII case.
    for (const pal::AuthPackage &a : p.list)
        if (same_ascii(a.name, want)) {
            *id = a.id;
            return true;
        }
    return false;
}

// ---- packages the machine lists (lsass loads them at start; we load them on the first unknown name) ----

struct Loader {
    // mu serialises loading. loaded records that the machine's list was tried, whatever came of
    // it, so a name still unknown afterwards costs no second scan.
    std::mutex mu;
    bool loaded = false;
};

Loader &loader() {
    static Loader l;
    return l;
}

// A pal::on_reset callback clears loaded, so the next unknown name reads the list again. The comma
// expression yields true so the registration can run as this constant's initialiser.
[[maybe_unused]] const bool g_reset_registered = (pal::on_reset([] {
                                                      Loader &l = loader();
                                                      std::lock_guard<std::mutex> g(l.mu);
                                                      l.loaded = false;
                                                  }),
                                                  true);

// Set on this thread while the initialisers run. A lookup from inside one returns at once instead
// of locking l.mu, which this thread already holds and which is not recursive.
thread_local bool t_loading = false;  // a package's initialisation may look packages up itself

std::vector<WString> listed_packages() {
    std::vector<WString> names;
    DWORD cb = 0;
    // The first call asks only for the size in bytes; a missing value, or one shorter than one
    // character, gives no names.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, PAL_LSA_KEY, PAL_LSA_PACKAGES_VALUE, RRF_RT_REG_MULTI_SZ, nullptr, nullptr,
                     &cb) != ERROR_SUCCESS ||
        cb < sizeof(WCHAR))
        return names;
    // Two extra zeroed characters, so the list still ends in NULs when the stored value lacks its
    // own terminators.
    std::vector<WCHAR> data(cb / sizeof(WCHAR) + 2, 0);
    DWORD got = cb;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, PAL_LSA_KEY, PAL_LSA_PACKAGES_VALUE, RRF_RT_REG_MULTI_SZ, nullptr,
                     data.data(), &got) != ERROR_SUCCESS)
        return names;
    // got is the byte count of the second read. The loop splits at each NUL and skips empty
    // pieces: "ab\0cd\0\0" (7 characters) gives "ab" and "cd".
    size_t n = got / sizeof(WCHAR), at = 0;
    while (at < n) {
        size_t end = at;
        while (end < n && data[end]) ++end;
        if (end > at) names.emplace_back(data.data() + at, end - at);
        at = end + 1;
    }
    return names;
}

// Modules whose packages are already in the table as built-ins, named with or without ".dll" and
// in any ASCII case; they are never loaded as libraries.
bool is_builtin_module(WStringView name) {
    std::string n = pal::utf16_to_utf8(name);
    return same_ascii(n, "msv1_0") || same_ascii(n, "msv1_0.dll") || same_ascii(n, "kerberos") ||
           same_ascii(n, "kerberos.dll") || same_ascii(n, "negoexts") || same_ascii(n, "negoexts.dll");
}

void load_listed_packages() {
    if (t_loading) return;
    Loader &l = loader();
    std::lock_guard<std::mutex> g(l.mu);
    // loaded is set before any module loads, so a module that fails is not retried, and a thread
    // that was waiting on l.mu returns without loading anything.
    if (l.loaded) return;
    l.loaded = true;
    // LoadLibraryW, GetProcAddress and the registry reads can change the last error; the caller
    // gets back the one it had.
    DWORD saved = GetLastError();
    t_loading = true;
    for (const WString &name : listed_packages()) {
        if (is_builtin_module(name)) continue;
        HMODULE module = LoadLibraryW(name.c_str());
        // A module that does not load, or that has no initialise export, is skipped and the other
        // names are still tried.
        if (!module) continue;
        auto init = reinterpret_cast<PPAL_AUTH_PACKAGE_INITIALIZE>(GetProcAddress(module, PAL_AUTH_PACKAGE_INITIALIZE));
        if (!init) {
            FreeLibrary(module);
            continue;
        }
        // The module stays loaded: the package's functions now sit in the table.
        init();
    }
    t_loading = false;
    SetLastError(saved);
}

// ---- logon records ----

// Text that held a password: wiped before its memory goes.
struct SecretText {
    // Copying is deleted so the secret lives in this one object; the destructor wipes its
    // characters in place.
    WString text;
    SecretText() = default;
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    ~SecretText() {
        if (!text.empty()) SecureZeroMemory(text.data(), text.size() * sizeof(WCHAR));
    }
};

// Assembles n bytes, lowest first, without alignment or host byte order mattering; n is at most 8.
// The bytes 34 12 with n = 2 give 0x1234.
uint64_t get_le(const BYTE *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// One UNICODE_STRING of a packed record at field offset `at`: its Buffer is an offset from the record's start
// (or an address inside the record). The text must lie behind the header and inside the record.
bool read_packed_string(const BYTE *rec, ULONG cb, size_t header, size_t at, WString *out) {
    // The x64 UNICODE_STRING: Length at +0, MaximumLength at +2, padding, then Buffer at +8.
    uint64_t len = get_le(rec + at, 2), max = get_le(rec + at + 2, 2), ptr = get_le(rec + at + 8, 8);
    out->clear();
    // An odd length (half a WCHAR) or one past MaximumLength is refused; a zero length is an empty
    // string, whatever Buffer holds.
    if (len % 2 || len > max) return false;
    if (!len) return true;
    uint64_t base = reinterpret_cast<uintptr_t>(rec), off = ptr;
    // A Buffer holding an address inside the record becomes an offset; any other value is taken as
    // an offset already. With the record at 0x1000 and cb 200, Buffer 0x1060 gives offset 96, and
    // Buffer 96 also gives 96.
    if (ptr >= base && ptr - base < cb) off = ptr - base;
    // The text must begin at or behind the header and end inside the record. With cb 200 and
    // offset 96, a length of up to 104 passes; testing against cb - off keeps off + len from
    // overflowing.
    if (off < header || off > cb || len > cb - off) return false;
    out->resize(len / sizeof(WCHAR));
    memcpy(out->data(), rec + off, len);
    return true;
}

// LsaLogonUser's logon type as LogonUser's (the password check's), or 0 for one we do not take.
DWORD logon32_type(SECURITY_LOGON_TYPE type) {
    switch (type) {
    case Interactive:
    case CachedInteractive: return LOGON32_LOGON_INTERACTIVE;
    case Network: return LOGON32_LOGON_NETWORK;
    case Batch: return LOGON32_LOGON_BATCH;
    case Service: return LOGON32_LOGON_SERVICE;
    case Unlock:
    case CachedUnlock: return LOGON32_LOGON_UNLOCK;
    case NetworkCleartext: return LOGON32_LOGON_NETWORK_CLEARTEXT;
    case NewCredentials: return LOGON32_LOGON_NEW_CREDENTIALS;
    case RemoteInteractive:
    case CachedRemoteInteractive: return 10;  // remote interactive
    default: return 0;
    }
}

// The password check's Win32 errors as a logon's status and sub-status.
struct LogonFailure {
    // error is the password check's Win32 error; status and sub are what LsaLogonUser reports for
    // it.
    DWORD error;
    NTSTATUS status, sub;
};
// A sub of STATUS_SUCCESS means that failure carries no sub-status.
constexpr LogonFailure kLogonFailures[] = {
    {ERROR_LOGON_FAILURE, STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD},  // sub for a known account
    {ERROR_ACCOUNT_DISABLED, STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED},
    {ERROR_INVALID_LOGON_HOURS, STATUS_ACCOUNT_RESTRICTION, STATUS_INVALID_LOGON_HOURS},
    {ERROR_INVALID_WORKSTATION, STATUS_ACCOUNT_RESTRICTION, STATUS_INVALID_WORKSTATION},
    {ERROR_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_RESTRICTION, STATUS_SUCCESS},
    {ERROR_ACCOUNT_LOCKED_OUT, STATUS_ACCOUNT_LOCKED_OUT, STATUS_SUCCESS},
    {ERROR_PASSWORD_EXPIRED, STATUS_PASSWORD_EXPIRED, STATUS_SUCCESS},
    {ERROR_PASSWORD_MUST_CHANGE, STATUS_PASSWORD_MUST_CHANGE, STATUS_SUCCESS},
    {ERROR_ACCOUNT_EXPIRED, STATUS_ACCOUNT_EXPIRED, STATUS_SUCCESS},
    {ERROR_LOGON_TYPE_NOT_GRANTED, STATUS_LOGON_TYPE_NOT_GRANTED, STATUS_SUCCESS},
    {ERROR_NO_LOGON_SERVERS, STATUS_NO_LOGON_SERVERS, STATUS_SUCCESS},
    {ERROR_NO_SUCH_DOMAIN, STATUS_NO_SUCH_DOMAIN, STATUS_SUCCESS},
};

// Takes the status and sub of the first matching row. ERROR_LOGON_FAILURE for an account the check
// could not name gets STATUS_NO_SUCH_USER as its sub instead; an error not in the table gives
// STATUS_LOGON_FAILURE with no sub-status.
NTSTATUS logon_status(DWORD error, bool account_known, NTSTATUS *sub) {
    *sub = STATUS_SUCCESS;
    for (const LogonFailure &f : kLogonFailures)
        if (f.error == error) {
            *sub = f.sub;
            if (error == ERROR_LOGON_FAILURE && !account_known) *sub = STATUS_NO_SUCH_USER;
            return f.status;
        }
    return STATUS_LOGON_FAILURE;
}

// A password in CredProtectW's form, opened; other text as it is. False when protected text does not open.
bool open_password(SecretText *password) {
    if (password->text.empty()) return true;
    CRED_PROTECTION_TYPE kind = CredUnprotected;
    // Text that CredIsProtectedW does not call protected is kept as it is, an empty password
    // included.
    if (!CredIsProtectedW(password->text.data(), &kind) || kind == CredUnprotected) return true;
    SecretText plain;
    DWORD cch = 0;
    // The length counts the terminator that WString keeps after its characters.
    DWORD len = static_cast<DWORD>(password->text.size() + 1);
    // Called once with no buffer to learn the size: only ERROR_INSUFFICIENT_BUFFER with a nonzero
    // count lets the second call go ahead.
    CredUnprotectW(FALSE, password->text.data(), len, nullptr, &cch);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || !cch) return false;
    plain.text.assign(cch, u'\0');
    if (!CredUnprotectW(FALSE, password->text.data(), len, plain.text.data(), &cch)) return false;
    // cch counts the terminator the second call wrote, which is dropped.
    plain.text.resize(cch ? cch - 1 : 0);
    // After the swap, password holds the plain text, and plain holds the protected text, which its
    // destructor wipes.
    password->text.swap(plain.text);
    return true;
}


// ---- certificate logons ----

// KERB_CERTIFICATE_LOGON in the x64 layout: strings at 8, 24 and 40, Flags 56, CspDataLength 60, CspData 64;
// the unlock record adds the LogonId (80 bytes).
constexpr size_t kCertLogonHeader = 72, kCertUnlockHeader = 80;
constexpr size_t kCspHeader = 40;  // dwCspInfoLen .. nCSPNameOffset, then bBuffer

// A NUL-terminated name at `chars` characters into the CSP block's bBuffer; false when it leaves the block.
bool csp_name(const BYTE *csp, size_t cb, uint64_t chars, WString *out) {
    out->clear();
    // Checked before multiplying, so a huge offset cannot wrap. The caller makes cb at least
    // kCspHeader plus one character, so the subtraction does not wrap either.
    if (chars > (cb - kCspHeader) / sizeof(WCHAR)) return false;
    for (size_t at = kCspHeader + size_t(chars) * sizeof(WCHAR); at + sizeof(WCHAR) <= cb; at += sizeof(WCHAR)) {
        WCHAR c = WCHAR(get_le(csp + at, 2));
        if (!c) return true;
        out->push_back(c);
    }
    return false;
}

// What LsaLogonUser reports for a card error met while opening the container.
NTSTATUS card_status(DWORD error) {
    // Any error not listed here, whatever the call that failed, is reported as a missing key
    // container.
    switch (error) {
    case DWORD(SCARD_W_WRONG_CHV): return STATUS_SMARTCARD_WRONG_PIN;
    case DWORD(SCARD_W_CHV_BLOCKED): return STATUS_SMARTCARD_CARD_BLOCKED;
    case DWORD(SCARD_E_NO_SMARTCARD):
    case DWORD(SCARD_W_REMOVED_CARD):
    case DWORD(SCARD_E_UNKNOWN_READER): return STATUS_SMARTCARD_NO_CARD;
    default: return STATUS_SMARTCARD_NO_KEY_CONTAINER;
    }
}

// The user principal name of the certificate's subject alternative name; empty when there is none.
WString certificate_upn(PCCERT_CONTEXT cert) {
    // The subject alternative name is decoded twice: once for its size, once into buf.
    PCERT_EXTENSION ext =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (!ext) return {};
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD cb = 0;
    if (!CryptDecodeObject(enc, szOID_SUBJECT_ALT_NAME2, ext->Value.pbData, ext->Value.cbData, 0, nullptr, &cb)) return {};
    std::vector<BYTE> buf(cb);
    if (!CryptDecodeObject(enc, szOID_SUBJECT_ALT_NAME2, ext->Value.pbData, ext->Value.cbData, 0, buf.data(), &cb))
        return {};
    auto *names = reinterpret_cast<PCERT_ALT_NAME_INFO>(buf.data());
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY &e = names->rgAltEntry[i];
        // Only an otherName entry whose OID is the NT principal name counts; the first such entry
        // whose value decodes is returned.
        if (e.dwAltNameChoice != CERT_ALT_NAME_OTHER_NAME || !e.pOtherName || !e.pOtherName->pszObjId ||
            strcmp(e.pOtherName->pszObjId, szOID_NT_PRINCIPAL_NAME) != 0)
            continue;
        DWORD cv = 0;
        const CRYPT_OBJID_BLOB &v = e.pOtherName->Value;
        if (!CryptDecodeObject(enc, X509_UNICODE_ANY_STRING, v.pbData, v.cbData, 0, nullptr, &cv)) continue;
        std::vector<BYTE> text(cv);
        if (!CryptDecodeObject(enc, X509_UNICODE_ANY_STRING, v.pbData, v.cbData, 0, text.data(), &cv)) continue;
        auto *value = reinterpret_cast<PCERT_NAME_VALUE>(text.data());
        // The decoded string's length comes from cbData, in bytes, so 20 bytes give 10 characters.
        return WString(reinterpret_cast<const WCHAR *>(value->Value.pbData), value->Value.cbData / sizeof(WCHAR));
    }
    return {};
}

bool has_smartcard_logon_eku(PCCERT_CONTEXT cert) {
    DWORD cb = 0;
    // Only the extension is read, not extended properties: a certificate without the extension
    // never qualifies.
    if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &cb) || !cb) return false;
    std::vector<BYTE> buf(cb);
    auto *usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
    if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &cb)) return false;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
        if (strcmp(usage->rgpszUsageIdentifier[i], szOID_KP_SMARTCARD_LOGON) == 0) return true;
    return false;
}

// True when the machine's NTAuth store holds the certificate.
bool in_ntauth(PCCERT_CONTEXT cert) {
    // The local machine's NTAuth system store, opened read-only; if it does not open, nothing is
    // trusted for logon.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, u"NTAuth");
    if (!store) return false;
    // CERT_FIND_EXISTING matches this exact certificate, not just one with the same subject.
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    bool ok = found != nullptr;
    if (found) CertFreeCertificateContext(found);
    CertCloseStore(store, 0);
    return ok;
}

// The domain controller's checks of a logon certificate: time, a chain to a trusted root whose CA the domain
// trusts for logons (NTAuth), the smart-card logon usage; then the account its UPN names.
NTSTATUS domain_certificate_account(PCCERT_CONTEXT cert, DWORD type32, pal::LogonAccount *who, NTSTATUS *sub) {
    // The checks run in this order and the first failure decides the status: time, chain trust,
    // NTAuth, usage, UPN. CertVerifyTimeValidity gives 0 only when now lies inside the validity
    // period.
    if (CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0) return STATUS_SMARTCARD_CERT_EXPIRED;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, cert, nullptr, nullptr, &para, 0, nullptr, &chain) || !chain)
        return STATUS_ISSUING_CA_UNTRUSTED;
    // Any error bit anywhere in the chain makes it untrusted.
    bool trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR && chain->cChain > 0;
    bool ntauth = false;
    if (trusted) {
        const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
        // Starts at element 1: the leaf itself being in NTAuth does not count, only one of its
        // issuers up to the root.
        for (DWORD i = 1; i < simple->cElement && !ntauth; ++i) ntauth = in_ntauth(simple->rgpElement[i]->pCertContext);
    }
    CertFreeCertificateChain(chain);
    if (!trusted || !ntauth) return STATUS_ISSUING_CA_UNTRUSTED;
    if (!has_smartcard_logon_eku(cert)) {
        *sub = STATUS_PKINIT_FAILURE;
        return STATUS_LOGON_FAILURE;
    }
    WString upn = certificate_upn(cert);
    // A name without '@' is not taken as a UPN, and the account is reported unknown.
    if (upn.empty() || upn.find(u'@') == WString::npos) {
        *sub = STATUS_NO_SUCH_USER;
        return STATUS_LOGON_FAILURE;
    }
    // The UPN goes to check_account as the user name, with an empty domain.
    DWORD err = pal::check_account(u"", upn, type32, who);
    if (err) return logon_status(err, !who->name.empty(), sub);
    return STATUS_SUCCESS;
}

// Starts at the low 20 bits of the pid, shifted up 24 bits, plus 0x10000. Pid 0x1234 gives
// 0x1234010000, so processes whose pids differ in those bits start in different ranges.
std::atomic<uint64_t> g_next_luid{(uint64_t(getpid() & 0xFFFFF) << 24) | 0x10000};

LUID new_luid() {
    // The low 32 bits become LowPart and the rest HighPart: 0x1234010000 gives LowPart 0x34010000
    // and HighPart 0x12.
    uint64_t v = g_next_luid.fetch_add(1);
    return LUID{static_cast<DWORD>(v), static_cast<LONG>(v >> 32)};
}

// A KERB_INTERACTIVE_PROFILE with its logon server's name, in one LocalAlloc'd block.
void *make_profile(ULONG *size) {
    // Room for 64 characters; if GetComputerNameW fails, LogonServer is empty.
    WCHAR server[64] = {};
    DWORD cch = 64;
    if (!GetComputerNameW(server, &cch)) cch = 0;
    // The profile and its text share one block, so one LsaFreeReturnBuffer frees both.
    size_t bytes = sizeof(KERB_INTERACTIVE_PROFILE) + (cch + 1) * sizeof(WCHAR);
    auto *p = static_cast<KERB_INTERACTIVE_PROFILE *>(LocalAlloc(LMEM_ZEROINIT, bytes));
    if (!p) return nullptr;
    p->MessageType = KerbInteractiveProfile;
    p->LogonCount = 1;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    p->LogonTime.QuadPart = LONGLONG((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    // The largest LONGLONG: logoff, kick-off and the password change never fall due.
    p->LogoffTime.QuadPart = p->KickOffTime.QuadPart = p->PasswordMustChange.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
    auto *text = reinterpret_cast<WCHAR *>(p + 1);
    memcpy(text, server, cch * sizeof(WCHAR));
    // Length leaves out the terminator and MaximumLength includes it; Buffer points just behind
    // the profile, into the same block.
    p->LogonServer = UNICODE_STRING{USHORT(cch * sizeof(WCHAR)), USHORT((cch + 1) * sizeof(WCHAR)), text};
    *size = static_cast<ULONG>(bytes);
    return p;
}

}  // namespace

namespace pal {

// Copies the entry out under the lock, so the caller uses it unlocked while registration changes
// the table. A null out only asks whether the id exists.
bool auth_package(ULONG id, AuthPackage *out) {
    Packages &p = packages();
    std::lock_guard<std::mutex> g(p.mu);
    for (const AuthPackage &a : p.list)
        if (a.id == id) {
            if (out) *out = a;
            return true;
        }
    return false;
}

}  // namespace pal

PALAPI BOOL LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD type, DWORD provider, PHANDLE token) {
    // token is cleared before any other check, so every later failure leaves it null.
    if (!token) return fail(ERROR_INVALID_PARAMETER);
    *token = nullptr;
    if (!user || !valid_logon_type(type) || provider > LOGON32_PROVIDER_VIRTUAL) return fail(ERROR_INVALID_PARAMETER);
    pal::LogonAccount who;
    DWORD err = pal::check_password(pal::wview(domain), pal::wview(user), pal::wview(password), type, &who);
    if (err) return fail(err);
    // After a successful check, the account, the password and the logon type go to remember_logon.
    pal::remember_logon(who, pal::wview(password), type);
    // The token names the account as the check gave it back ("DOMAIN\\name"), not as the caller
    // spelled it.
    WString account = who.domain + u"\\" + who.name;
    *token = pal::token_open(std::move(account), TOKEN_ALL_ACCESS);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

PALAPI NTSTATUS LsaConnectUntrusted(PHANDLE handle) {
    if (!handle) return STATUS_INVALID_PARAMETER;
    *handle = pal::handle_insert(new LsaConnection());
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS LsaLookupAuthenticationPackage(HANDLE handle, PLSA_STRING name, PULONG id) {
    if (!pal::handle_get<LsaConnection>(handle)) return STATUS_INVALID_HANDLE;
    // The name is Length bytes and is not NUL-terminated; a nonzero Length needs a Buffer, and
    // Length may not exceed MaximumLength.
    if (!name || !id || (name->Length && !name->Buffer) || name->Length > name->MaximumLength)
        return STATUS_INVALID_PARAMETER;
    if (name->Length > kMaxPackageName) return STATUS_NAME_TOO_LONG;
    std::string_view want(name->Buffer ? name->Buffer : "", name->Length);
    if (find_package(want, id)) return STATUS_SUCCESS;
    // Only a name the table lacks loads the machine's listed packages, and then the table is
    // searched again.
    load_listed_packages();
    return find_package(want, id) ? STATUS_SUCCESS : STATUS_NO_SUCH_PACKAGE;
}

PALAPI NTSTATUS LsaDeregisterLogonProcess(HANDLE handle) {
    // The handle is checked to be an LSA connection before it is closed.
    if (!pal::handle_get<LsaConnection>(handle)) return STATUS_INVALID_HANDLE;
    CloseHandle(handle);
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS LsaFreeReturnBuffer(PVOID buffer) {
    // The buffers handed out here (profiles, certificates, names, package replies) are LocalAlloc
    // blocks; null is accepted.
    if (buffer) LocalFree(buffer);
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS PalRegisterAuthenticationPackageEx(LPCSTR name, const PAL_AUTH_PACKAGE_FUNCTIONS *functions,
                                                   PVOID context, PULONG id) {
    // A null or empty name, or no id pointer, is refused before the table is locked.
    if (!name || !*name || !id) return STATUS_INVALID_PARAMETER;
    std::string_view n(name);
    if (n.size() > kMaxPackageName) return STATUS_NAME_TOO_LONG;
    // Without functions, the package has an all-null table: it can be looked up, but LsaLogonUser
    // and LsaCallAuthenticationPackage answer STATUS_NOT_SUPPORTED for it.
    PAL_AUTH_PACKAGE_FUNCTIONS fns = functions ? *functions : PAL_AUTH_PACKAGE_FUNCTIONS{};
    Packages &p = packages();
    std::lock_guard<std::mutex> g(p.mu);
    for (pal::AuthPackage &a : p.list) {
        if (!same_ascii(a.name, n)) continue;
        // A built-in name cannot be taken over. Registering a name already registered replaces its
        // context and functions and keeps its id.
        if (a.builtin) return STATUS_OBJECT_NAME_COLLISION;
        a.context = context;
        a.functions = fns;
        *id = a.id;
        return STATUS_SUCCESS;
    }
    ULONG next = p.list.back().id + 1;
    p.list.push_back({std::string(n), next, context, fns, false});
    *id = next;
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS PalRegisterAuthenticationPackage(LPCSTR name, PVOID context, PULONG id) {
    return PalRegisterAuthenticationPackageEx(name, nullptr, context, id);
}

PALAPI NTSTATUS PalLsaReadCertificateLogon(PVOID info, ULONG cb, PBYTE *certificate, PDWORD certificate_length,
                                           PWSTR *domain_out, PWSTR *user_out, PNTSTATUS sub) {
    // Every output is cleared first, so a failure leaves nothing to free.
    if (certificate) *certificate = nullptr;
    if (certificate_length) *certificate_length = 0;
    if (domain_out) *domain_out = nullptr;
    if (user_out) *user_out = nullptr;
    if (sub) *sub = STATUS_SUCCESS;
    if (!info || !certificate || !certificate_length || !sub || cb < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    const BYTE *rec = static_cast<const BYTE *>(info);
    size_t header;
    // The record's first ULONG is its message type, and it decides the header size the strings
    // must lie behind.
    switch (get_le(rec, 4)) {
    case KerbCertificateLogon: header = kCertLogonHeader; break;
    case KerbCertificateUnlockLogon: header = kCertUnlockHeader; break;
    default: return STATUS_INVALID_PARAMETER;
    }
    if (cb < header) return STATUS_INVALID_PARAMETER;
    WString domain, user;
    SecretText pin;
    // Domain, user and PIN are the UNICODE_STRINGs at 8, 24 and 40; the PIN sits in a SecretText
    // so it is wiped on every return.
    if (!read_packed_string(rec, cb, header, 8, &domain) || !read_packed_string(rec, cb, header, 24, &user) ||
        !read_packed_string(rec, cb, header, 40, &pin.text))
        return STATUS_INVALID_PARAMETER;
    // The CSP block: inside the record, behind the header, its own length the one the record gives.
    uint64_t csp_len = get_le(rec + 60, 4), csp_ptr = get_le(rec + 64, 8);
    uint64_t base = reinterpret_cast<uintptr_t>(rec), csp_off = csp_ptr;
    if (csp_ptr >= base && csp_ptr - base < cb) csp_off = csp_ptr - base;
    // The block must hold its 40-byte header and at least one character, lie behind the record
    // header, and fit inside cb.
    if (csp_len < kCspHeader + sizeof(WCHAR) || csp_off < header || csp_off > cb || csp_len > cb - csp_off)
        return STATUS_INVALID_PARAMETER;
    const BYTE *csp = rec + csp_off;
    // dwCspInfoLen, the block's first DWORD, must equal the length the record gives.
    if (get_le(csp, 4) != csp_len) return STATUS_INVALID_PARAMETER;
    // The key spec at +20, then the character offsets of the four names at +24, +28, +32 and +36.
    DWORD key_spec = DWORD(get_le(csp + 20, 4));
    WString card, reader, container, provider;
    if (!csp_name(csp, csp_len, get_le(csp + 24, 4), &card) || !csp_name(csp, csp_len, get_le(csp + 28, 4), &reader) ||
        !csp_name(csp, csp_len, get_le(csp + 32, 4), &container) ||
        !csp_name(csp, csp_len, get_le(csp + 36, 4), &provider) || provider.empty() || container.empty() ||
        (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE))
        return STATUS_INVALID_PARAMETER;
    // A protected PIN that does not open is a malformed record here, whereas
    // PalLsaInteractiveLogon reports a bad password as a wrong password.
    if (!open_password(&pin)) return STATUS_INVALID_PARAMETER;

    HCRYPTPROV prov = 0;
    // CRYPT_SILENT: the provider may not show any UI, and a failure becomes a card status.
    if (!CryptAcquireContextW(&prov, container.c_str(), provider.c_str(), PROV_RSA_FULL, CRYPT_SILENT))
        return card_status(GetLastError());
    // The PIN goes to the provider as NUL-terminated UTF-8, and that copy is wiped right after the
    // call.
    std::string pin_ascii = pal::utf16_to_utf8(pin.text);
    BOOL pin_ok = CryptSetProvParam(prov, key_spec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN,
                                    reinterpret_cast<const BYTE *>(pin_ascii.c_str()), 0);
    // The error is saved at once, before the wipe and later calls can touch the last error.
    DWORD pin_error = pin_ok ? 0 : GetLastError();
    if (!pin_ascii.empty()) SecureZeroMemory(pin_ascii.data(), pin_ascii.size());
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<BYTE> encoded;
    if (!pin_ok) {
        status = card_status(pin_error);
    } else {
        HCRYPTKEY key = 0;
        DWORD len = 0;
        if (!CryptGetUserKey(prov, key_spec, &key)) {
            status = card_status(GetLastError());
        } else {
            // Asked for its size first; a key without a certificate, or with a zero-length one,
            // gives STATUS_SMARTCARD_NO_CERTIFICATE.
            if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0) || !len) {
                status = STATUS_SMARTCARD_NO_CERTIFICATE;
            } else {
                encoded.resize(len);
                if (!CryptGetKeyParam(key, KP_CERTIFICATE, encoded.data(), &len, 0)) status = STATUS_SMARTCARD_NO_CERTIFICATE;
                // Trimmed to the length the second call reports.
                encoded.resize(len);
            }
            CryptDestroyKey(key);
        }
    }
    // The context is released on every path that acquired it, before any status is returned.
    CryptReleaseContext(prov, 0);
    if (status != STATUS_SUCCESS) return status;
    // A NUL-terminated LocalAlloc copy, or null when the allocation fails.
    auto dup = [](const WString &text) {
        auto *p = static_cast<PWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
        if (p) {
            memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        }
        return p;
    };
    auto *out = static_cast<PBYTE>(LocalAlloc(LMEM_FIXED, encoded.size()));
    PWSTR d = domain_out ? dup(domain) : nullptr, u = user_out ? dup(user) : nullptr;
    // All or nothing: if any allocation fails, all of them are freed and every output stays null.
    if (!out || (domain_out && !d) || (user_out && !u)) {
        LocalFree(out);
        LocalFree(d);
        LocalFree(u);
        return STATUS_NO_MEMORY;
    }
    memcpy(out, encoded.data(), encoded.size());
    *certificate = out;
    *certificate_length = DWORD(encoded.size());
    if (domain_out) *domain_out = d;
    if (user_out) *user_out = u;
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS PalLsaAccountLogon(SECURITY_LOGON_TYPE logon_type, LPCWSTR domain, LPCWSTR user, PHANDLE token,
                                   PNTSTATUS sub) {
    if (token) *token = nullptr;
    if (sub) *sub = STATUS_SUCCESS;
    // No password is involved: check_account judges only the account and the logon type.
    if (!token || !sub || !user) return STATUS_INVALID_PARAMETER;
    DWORD type32 = logon32_type(logon_type);
    if (!type32) return STATUS_INVALID_PARAMETER;
    pal::LogonAccount who;
    DWORD err = pal::check_account(pal::wview(domain), pal::wview(user), type32, &who);
    if (err) return logon_status(err, !who.name.empty(), sub);
    *token = pal::token_open(who.domain + u"\\" + who.name, TOKEN_ALL_ACCESS);
    return *token ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

// The built-in Negotiate package's certificate logon: the card, then the domain's checks of the certificate.
NTSTATUS negotiate_certificate_logon(DWORD type32, PVOID info, ULONG cb, PHANDLE token, PNTSTATUS sub) {
    PBYTE encoded = nullptr;
    DWORD len = 0;
    // No domain or user is asked for; the account comes from the certificate's UPN instead.
    NTSTATUS status = PalLsaReadCertificateLogon(info, cb, &encoded, &len, nullptr, nullptr, sub);
    if (status != STATUS_SUCCESS) return status;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, encoded, len);
    // CertCreateCertificateContext keeps its own copy of the bytes, so the buffer can go at once.
    LocalFree(encoded);
    if (!cert) return STATUS_SMARTCARD_NO_CERTIFICATE;
    pal::LogonAccount who;
    status = domain_certificate_account(cert, type32, &who, sub);
    CertFreeCertificateContext(cert);
    if (status != STATUS_SUCCESS) return status;
    *token = pal::token_open(who.domain + u"\\" + who.name, TOKEN_ALL_ACCESS);
    return *token ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

PALAPI NTSTATUS PalLsaInteractiveLogon(SECURITY_LOGON_TYPE logon_type, PVOID info, ULONG cb, PHANDLE token,
                                       PNTSTATUS sub) {
    if (token) *token = nullptr;
    if (sub) *sub = STATUS_SUCCESS;
    if (!token || !sub || !info || cb < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    DWORD type32 = logon32_type(logon_type);
    if (!type32) return STATUS_INVALID_PARAMETER;
    const BYTE *rec = static_cast<const BYTE *>(info);
    size_t header;
    switch (get_le(rec, 4)) {
    // A KERB_INTERACTIVE_UNLOCK_LOGON begins with a KERB_INTERACTIVE_LOGON, so both share the
    // string offsets below and differ only in header size.
    case KerbInteractiveLogon: header = sizeof(KERB_INTERACTIVE_LOGON); break;
    case KerbWorkstationUnlockLogon: header = sizeof(KERB_INTERACTIVE_UNLOCK_LOGON); break;
    // Card logons belong to packages that know the card (a registered package's LogonUser).
    case KerbSmartCardLogon:
    case KerbSmartCardUnlockLogon: return STATUS_NOT_SUPPORTED;
    case KerbCertificateLogon:
    case KerbCertificateUnlockLogon: return negotiate_certificate_logon(type32, info, cb, token, sub);
    default: return STATUS_INVALID_PARAMETER;
    }
    if (cb < header) return STATUS_INVALID_PARAMETER;
    WString domain, user;
    SecretText password;
    if (!read_packed_string(rec, cb, header, offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName), &domain) ||
        !read_packed_string(rec, cb, header, offsetof(KERB_INTERACTIVE_LOGON, UserName), &user) ||
        !read_packed_string(rec, cb, header, offsetof(KERB_INTERACTIVE_LOGON, Password), &password.text))
        return STATUS_INVALID_PARAMETER;
    // A protected password that does not open counts as a wrong password.
    if (!open_password(&password)) {
        *sub = STATUS_WRONG_PASSWORD;
        return STATUS_LOGON_FAILURE;
    }
    pal::LogonAccount who;
    DWORD err = pal::check_password(domain, user, password.text, type32, &who);
    if (err) return logon_status(err, !who.name.empty(), sub);
    pal::remember_logon(who, password.text, type32);
    *token = pal::token_open(who.domain + u"\\" + who.name, TOKEN_ALL_ACCESS);
    return *token ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

PALAPI NTSTATUS LsaLogonUser(HANDLE handle, PLSA_STRING origin, SECURITY_LOGON_TYPE logon_type, ULONG package,
                             PVOID info, ULONG cb, PTOKEN_GROUPS, PTOKEN_SOURCE, PVOID *profile,
                             PULONG profile_size, PLUID logon_id, PHANDLE token, PQUOTA_LIMITS quotas,
                             PNTSTATUS sub) {
    // Every output is cleared before validation, so a failure leaves none of them to free; quotas
    // stay zero on success too.
    if (profile) *profile = nullptr;
    if (profile_size) *profile_size = 0;
    if (logon_id) *logon_id = LUID{0, 0};
    if (token) *token = nullptr;
    if (quotas) memset(quotas, 0, sizeof *quotas);
    if (sub) *sub = STATUS_SUCCESS;
    // Checked in this order: the handle, the output pointers, origin, then the record. The groups
    // and token source are not used.
    if (!pal::handle_get<LsaConnection>(handle)) return STATUS_INVALID_HANDLE;
    if (!profile || !profile_size || !logon_id || !token || !quotas || !sub) return STATUS_INVALID_PARAMETER;
    if (!origin || (origin->Length && !origin->Buffer) || origin->Length > origin->MaximumLength)
        return STATUS_INVALID_PARAMETER;
    if (!info || !cb) return STATUS_INVALID_PARAMETER;
    pal::AuthPackage pkg;
    if (!pal::auth_package(package, &pkg)) return STATUS_NO_SUCH_PACKAGE;

    HANDLE user = nullptr;
    NTSTATUS why = STATUS_SUCCESS, status;
    // All three built-in packages take the same path; a registered package's LogonUser gets its
    // own context.
    if (pkg.builtin)
        status = PalLsaInteractiveLogon(logon_type, info, cb, &user, &why);
    else if (pkg.functions.LogonUser)
        status = pkg.functions.LogonUser(pkg.context, logon_type, info, cb, &user, &why);
    else
        status = STATUS_NOT_SUPPORTED;
    // A package that reports success without a token is treated as failing.
    if (status == STATUS_SUCCESS && !user) status = STATUS_INTERNAL_ERROR;
    if (status != STATUS_SUCCESS) {
        // Any token a failing package did produce is closed, and its sub-status goes back to the
        // caller.
        if (user) CloseHandle(user);
        *sub = why;
        return status;
    }
    ULONG size = 0;
    void *block = make_profile(&size);
    // If the profile cannot be made, the token is closed and no output is filled in.
    if (!block) {
        CloseHandle(user);
        return STATUS_NO_MEMORY;
    }
    *profile = block;
    *profile_size = size;
    *logon_id = new_luid();
    *token = user;
    return STATUS_SUCCESS;
}

PALAPI NTSTATUS LsaCallAuthenticationPackage(HANDLE handle, ULONG package, PVOID submit, ULONG submit_length,
                                             PVOID *reply, PULONG reply_length, PNTSTATUS protocol_status) {
    if (reply) *reply = nullptr;
    if (reply_length) *reply_length = 0;
    if (protocol_status) *protocol_status = STATUS_SUCCESS;
    if (!pal::handle_get<LsaConnection>(handle)) return STATUS_INVALID_HANDLE;
    pal::AuthPackage pkg;
    if (!pal::auth_package(package, &pkg)) return STATUS_NO_SUCH_PACKAGE;
    if (submit_length && !submit) return STATUS_INVALID_PARAMETER;
    // Built-in packages take no calls, and neither does a registered package without CallPackage.
    if (pkg.builtin || !pkg.functions.CallPackage) return STATUS_NOT_SUPPORTED;
    PVOID out = nullptr;
    ULONG out_length = 0;
    NTSTATUS answer = STATUS_SUCCESS;
    NTSTATUS status =
        pkg.functions.CallPackage(pkg.context, submit, submit, submit_length, &out, &out_length, &answer);
    // A reply is freed when the call fails or when the caller gave nowhere to put it; the protocol
    // status is passed on either way.
    if (status != STATUS_SUCCESS || !reply) {
        if (out) LocalFree(out);
        out = nullptr;
        out_length = 0;
    }
    if (reply) *reply = out;
    if (reply_length) *reply_length = out_length;
    if (protocol_status) *protocol_status = answer;
    return status;
}
