// Card and certificate tools: the card's reader, creating a key and its certificate, provider names, importing a PFX
// file onto a card, clearing a card, finding certificates by hash, and the certificate dialogs.
#include "CertificateUtilities.h"

#include <aclapi.h>
#include <cryptuiapi.h>
#include <rpc.h>
#include <strsafe.h>
#include <wtsapi32.h>

#include <memory>
#include <vector>

#include "CContainer.h"
#include "CertificateDiagnostics.h"
#include "CspContainers.h"
#include "GPO.h"
#include "Package.h"
#include "SmartCardApi.h"
#include "Tracing.h"
#include "account_lookup.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

// "\\.\<reader>\<container>" into a buffer; false when the reader is empty or the name does not fit.
bool ReaderContainerName(LPCWSTR reader, LPCWSTR container, WCHAR *out, size_t chars) {
    // ReaderQualifiedName's empty result means there is no usable reader. StringCchCopyW fails
    // rather than cutting a name that is too long, so the caller gets false instead of a shortened
    // path.
    WString name = ReaderQualifiedName(reader, container);
    return !name.empty() && SUCCEEDED(StringCchCopyW(out, chars, name.c_str()));
}

}  // namespace

// Traces the process path, process id, session and the file of the module that holds AskForCard,
// together with the build stamp, under the given tag. It is called on entry to AskForCard.
void LogAskForCardDiagnosticContext(LPCWSTR tag) {
    LastErrorGuard guard;
    WCHAR process[MAX_PATH] = W("(unknown)"), module[MAX_PATH] = W("(unknown)");
    // A failed lookup writes the placeholder again, so the trace never shows part of a path.
    if (!GetModuleFileNameW(nullptr, process, ARRAYSIZE(process)))
        StringCchCopyW(process, ARRAYSIZE(process), W("(unknown)"));
    HMODULE self = nullptr;
    // Finds the module from the address of AskForCard itself, which may differ from the process
    // image. No reference is added, so no FreeLibrary is needed.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&AskForCard), &self) ||
        !GetModuleFileNameW(self, module, ARRAYSIZE(module)))
        StringCchCopyW(module, ARRAYSIZE(module), W("(unknown)"));
    DWORD session = 0;
    // Session 0 is traced when the lookup fails.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
    TARNWICK_TRACE_AS("AskForCard", TARNWICK_LEVEL_WARNING,
                      W("AskForCard[%s]: process='%s' pid=%lu sessionId=%lu module='%s' moduleBuilt=%S %S"),
                      tag ? tag : W(""), process, GetCurrentProcessId(), session, module, __DATE__, __TIME__);
}

// Finds the reader through the device instance id in the "sdinstance" setting of the security ini
// file. It copies only the first reader's name, and the fixed TPM card name, into the caller's
// buffers. TRUE only then. The last error is ERROR_SUCCESS on success, otherwise the reason.
// szCard must have room for TPM_CARD_NAME with its terminator.
BOOL AskForCard(LPWSTR szReader, DWORD dwReaderSize, LPWSTR szCard) {
    const char *fn = "AskForCard";
    LogAskForCardDiagnosticContext(W("enter"));
    SCARDCONTEXT context = 0;
    // A user-scope context. Every path below releases it before returning.
    LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (r != SCARD_S_SUCCESS) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("AskForCard: SCardEstablishContext failed 0x%08X"),
                          static_cast<DWORD>(r));
        SetLastError(static_cast<DWORD>(r));
        return FALSE;
    }
    WString ini = GetSecurityIniPath();
    WCHAR instance[260] = {};
    // A missing file or key leaves the empty default, which the next branch reports without asking
    // the smart-card service.
    GetPrivateProfileStringW(W("Settings"), W("sdinstance"), W(""), instance, ARRAYSIZE(instance), ini.c_str());
    TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("AskForCard: ini='%s' sdinstance='%s'"), ini.c_str(), instance);
    DWORD error = ERROR_SUCCESS;
    BOOL found = FALSE;
    LPWSTR readers = nullptr;
    if (!instance[0]) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                          W("AskForCard: sdinstance is empty in '%s'. Cannot look up reader."), ini.c_str());
    } else {
        // With SCARD_AUTOALLOCATE the service allocates the multi-string itself and stores its
        // pointer through the cast address. It is freed with SCardFreeMemory on the same context
        // below.
        DWORD chars = SCARD_AUTOALLOCATE;
        r = SCardListReadersWithDeviceInstanceIdW(context, instance, reinterpret_cast<LPWSTR>(&readers), &chars);
        if (r != SCARD_S_SUCCESS || !readers) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING,
                              W("AskForCard: SCardListReadersWithDeviceInstanceId failed 0x%08X for sdinstance='%s'"),
                              static_cast<DWORD>(r), instance);
            // A call that succeeds but returns no list still becomes an error code, so a FALSE
            // return never carries ERROR_SUCCESS.
            error = r != SCARD_S_SUCCESS ? static_cast<DWORD>(r) : static_cast<DWORD>(SCARD_E_NO_READERS_AVAILABLE);
        } else if (!szReader || !szCard || wcslen(readers) >= dwReaderSize) {
            // The caller's buffer is the limit: a name that does not fit is refused, not cut.
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("AskForCard: reader '%s' does not fit %lu characters"),
                              readers, dwReaderSize);
            // Also taken when either output pointer is null.
            error = ERROR_INSUFFICIENT_BUFFER;
        } else {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("AskForCard: reader found '%s'"), readers);
            // The list is a multi-string, for example "Reader A\0Reader B\0\0". Only "Reader A" is
            // copied. The wcslen check above measured the same first name, so this copy always
            // fits.
            StringCchCopyW(szReader, dwReaderSize, readers);
            // The card name does not depend on the reader; it is always the TPM card name.
            memcpy(szCard, TPM_CARD_NAME, sizeof(TPM_CARD_NAME));
            found = TRUE;
        }
    }
    // The list must be freed before the context that allocated it is released.
    if (readers) SCardFreeMemory(context, readers);
    SCardReleaseContext(context);
    SetLastError(error);
    return found;
}

// Encodes with X509_ASN_ENCODING in two passes: the size first, then the bytes into a
// TARNWICK_ALLOC block that the caller frees with TARNWICK_FREE. pdwSize may be null. nullptr on
// failure.
BYTE *AllocateAndEncodeObject(LPVOID pvStruct, LPCSTR lpszStructType, DWORD *pdwSize) {
    DWORD cb = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING, lpszStructType, pvStruct, nullptr, &cb)) return nullptr;
    auto block = static_cast<BYTE *>(TARNWICK_ALLOC(cb));
    if (!block) return nullptr;
    // The second pass may lower cb to the length actually written, and that length is what the
    // caller receives.
    if (!CryptEncodeObject(X509_ASN_ENCODING, lpszStructType, pvStruct, block, &cb)) {
        DWORD error = GetLastError();
        TARNWICK_FREE(block);
        // TARNWICK_FREE may change the last error, so the encoder's code is put back.
        SetLastError(error);
        return nullptr;
    }
    if (pdwSize) *pdwSize = cb;
    return block;
}

// A new UUID as text, to be freed with RpcStringFreeW. RPC_S_UUID_LOCAL_ONLY is accepted: such an
// id is unique only on this computer, which is enough for a key-container name.
RPC_WSTR GetUniqueIDString() {
    const char *fn = "GetUniqueIDString";
    UUID uuid;
    RPC_STATUS status = UuidCreate(&uuid);
    if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("UuidCreate 0x%08x"), static_cast<DWORD>(status));
        SetLastError(static_cast<DWORD>(status));
        return nullptr;
    }
    RPC_WSTR text = nullptr;
    status = UuidToStringW(&uuid, &text);
    if (status != RPC_S_OK) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("UuidToString 0x%08x"), static_cast<DWORD>(status));
        SetLastError(static_cast<DWORD>(status));
        return nullptr;
    }
    return text;
}

namespace {

// The function name under which every CreateCertificate step traces.
const char kCreate[] = "CreateCertificate";

// Traces the failing call and keeps its code as the last error.
BOOL CreateFailed(LPCWSTR call) {
    // A failing call that left no error gets E_FAIL, so CreateCertificate never returns FALSE with
    // ERROR_SUCCESS. The result is always FALSE, so callers can write `return CreateFailed(...)`.
    DWORD error = GetLastError();
    if (error == ERROR_SUCCESS) error = static_cast<DWORD>(E_FAIL);
    TARNWICKDebugPrint(__FILE__, __LINE__, kCreate, TARNWICK_LEVEL_ERROR, W("%s 0x%08X"), call, error);
    SetLastError(error);
    return FALSE;
}

// The blocks, contexts and the new key set of one CreateCertificate call, released on every exit.
class CertificateJob {
public:
    // info_ is not owned; the caller's structure must outlive the job.
    explicit CertificateJob(PUI_CERTIFICATE_INFO info) : info_(info) {}
    // The last error is saved first because every release below may change it. A handle still zero
    // was never acquired and is skipped. The issuer key is released only when
    // CryptAcquireCertificatePrivateKey said the caller must free it.
    ~CertificateJob() {
        DWORD error = GetLastError();
        for (BYTE *block : blocks_) TARNWICK_FREE(block);
        if (acl_) LocalFree(acl_);
        if (system_) FreeSid(system_);
        if (admins_) FreeSid(admins_);
        if (certificate_) CertFreeCertificateContext(certificate_);
        if (issuerProv_ && freeIssuer_) CryptReleaseContext(issuerProv_, 0);
        if (key_) CryptDestroyKey(key_);
        if (prov_) CryptReleaseContext(prov_, 0);
        if (uuid_) RpcStringFreeW(&uuid_);
        // The new key set is deleted when the job failed. For the file target it is deleted even
        // after success, so that container does not outlive the call.
        if (created_ && (!succeeded_ || info_->dwSaveon == UI_CERTIFICATE_INFO_SAVEON_FILE)) {
            HCRYPTPROV gone = 0;
            // The key set is removed by keySet_, the name a later context opens, with the same
            // provider and machine flag. CRYPT_DELETEKEYSET leaves no context to release.
            CryptAcquireContextW(&gone, keySet_.c_str(), provider_, PROV_RSA_FULL, keySetFlags_ | CRYPT_DELETEKEYSET);
        }
        if (!succeeded_)
            TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_INFO, W("Leaving with error 0x%08X"), error);
        // Callers see ERROR_SUCCESS after success, otherwise the error saved at the start of the
        // destructor.
        SetLastError(succeeded_ ? ERROR_SUCCESS : error);
    }
    CertificateJob(const CertificateJob &) = delete;
    CertificateJob &operator=(const CertificateJob &) = delete;

    BOOL Run();

private:
    // Registers a block for freeing in the destructor. A null block passes through so the caller
    // can test it.
    BYTE *Keep(BYTE *block) {
        if (block) blocks_.push_back(block);
        return block;
    }
    // An allocation failure sets ERROR_NOT_ENOUGH_MEMORY, so CreateFailed traces a real code.
    BYTE *Allocate(DWORD cb) {
        BYTE *block = Keep(static_cast<BYTE *>(TARNWICK_ALLOC(cb)));
        if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return block;
    }
    BOOL OpenKeySet();
    BOOL AddExtension(LPCSTR oid, LPVOID structure, LPCSTR type);
    BOOL SubjectKeyIdentifier(const CERT_PUBLIC_KEY_INFO &key);
    BOOL SignWithIssuer(CERT_NAME_BLOB &subject);
    BOOL ProtectMachineKeySet();
    BOOL AddToStore(DWORD location, LPCWSTR name);

    PUI_CERTIFICATE_INFO info_;
    std::vector<BYTE *> blocks_;
    RPC_WSTR uuid_ = nullptr;
    WString container_;  // as the key-provider information names it
    WString keySet_;     // as a later context opens it
    // Replaced by the smart-card provider for the card target. The same name serves the
    // key-provider property and the deletion in the destructor.
    LPCWSTR provider_ = MS_ENHANCED_PROV_W;
    // CRYPT_MACHINE_KEYSET for the system store and the card, otherwise 0. It is reused when the
    // key set is deleted.
    DWORD keySetFlags_ = 0;
    // created_ turns true once the new key set exists. succeeded_ turns true only at the very end
    // of Run. Together they decide whether the destructor deletes the key set.
    bool created_ = false, succeeded_ = false;
    HCRYPTPROV prov_ = 0;
    HCRYPTKEY key_ = 0;
    // Filled by CryptAcquireCertificatePrivateKey for a certificate signed by the caller's root.
    // freeIssuer_ records whether this job must release it.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE issuerProv_ = 0;
    BOOL freeIssuer_ = FALSE;
    PCCERT_CONTEXT certificate_ = nullptr;
    // Four slots: key usage, basic constraints, the optional enhanced key usage, and the subject
    // key identifier added only when an issuer signs. AddExtension does not check the count, so
    // any further extension needs a larger array.
    CERT_EXTENSION extensions_[4] = {};
    DWORD extensionCount_ = 0;
    // Filled by ProtectMachineKeySet and freed in the destructor.
    PSID system_ = nullptr, admins_ = nullptr;
    PACL acl_ = nullptr;
};

// Picks the container name and provider, then creates the key set. For the card the name is the
// reader alone, so the card chooses the container. For every other target it is a fresh UUID.
BOOL CertificateJob::OpenKeySet() {
    if (info_->dwSaveon == UI_CERTIFICATE_INFO_SAVEON_SMARTCARD) {
        TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_INFO, W("UI_CERTIFICATE_INFO_SAVEON_SMARTCARD"));
        // An empty result (no reader) fails as ERROR_INVALID_PARAMETER, traced under the
        // CryptAcquireContext name.
        container_ = ReaderQualifiedName(info_->szReader, nullptr);
        if (container_.empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return CreateFailed(W("CryptAcquireContext"));
        }
        provider_ = MS_SCARD_PROV_W;
    } else {
        uuid_ = GetUniqueIDString();
        if (!uuid_) return CreateFailed(W("GetUniqueIDString"));
        container_ = reinterpret_cast<LPCWSTR>(uuid_);
    }
    TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_INFO, W("szContainerName = %s"), container_.c_str());
    // The user store, SYSTEMSTORE_MY and the file targets keep the key in the user's key sets.
    if (info_->dwSaveon == UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE ||
        info_->dwSaveon == UI_CERTIFICATE_INFO_SAVEON_SMARTCARD)
        keySetFlags_ = CRYPT_MACHINE_KEYSET;
    // CRYPT_NEWKEYSET fails when the container already exists. prov_ is zeroed so the destructor
    // does not release a handle that was never opened.
    if (!CryptAcquireContextW(&prov_, container_.c_str(), provider_, PROV_RSA_FULL, keySetFlags_ | CRYPT_NEWKEYSET)) {
        prov_ = 0;
        return CreateFailed(W("CryptAcquireContext"));
    }
    // From here on, a failure in any later step makes the destructor delete this key set.
    created_ = true;
    keySet_ = container_;
    if (info_->dwSaveon == UI_CERTIFICATE_INFO_SAVEON_SMARTCARD) {
        // The card names the new container itself; the reader's bare name would reach its default container, which
        // may be another one, so removing it again goes by the new name.
        char name[64] = {};
        // One byte is held back, so the zero-filled buffer stays terminated even when the provider
        // fills the rest.
        DWORD cb = sizeof name - 1;
        if (!CryptGetProvParam(prov_, PP_CONTAINER, reinterpret_cast<BYTE *>(name), &cb, 0)) {
            // created_ is cleared because without the real name the destructor has no name to
            // delete by.
            created_ = false;
            return CreateFailed(W("CryptGetProvParam"));
        }
        WCHAR wide[64] = {};
        // At most 63 wide characters are written, so the last element of the zeroed buffer stays
        // the terminator.
        MultiByteToWideChar(CP_ACP, 0, name, -1, wide, ARRAYSIZE(wide) - 1);
        // keySet_ becomes the reader-qualified path of the container the card chose, while
        // container_ keeps the reader-only name.
        keySet_ = ReaderQualifiedName(info_->szReader, wide);
    }
    return TRUE;
}

// Encodes one structure, keeps the encoding for the destructor and appends it as a non-critical
// extension. Only the OID pointer is stored, so it must outlive the job; every caller passes a
// constant.
BOOL CertificateJob::AddExtension(LPCSTR oid, LPVOID structure, LPCSTR type) {
    DWORD cb = 0;
    BYTE *encoded = Keep(AllocateAndEncodeObject(structure, type, &cb));
    if (!encoded) return CreateFailed(W("AllocateAndEncodeObject"));
    // See extensions_ for the maximum number of slots.
    CERT_EXTENSION &e = extensions_[extensionCount_++];
    e.pszObjId = const_cast<LPSTR>(oid);
    e.fCritical = FALSE;
    e.Value.cbData = cb;
    e.Value.pbData = encoded;
    return TRUE;
}

// The SHA-1 of the public key's bits.
BOOL CertificateJob::SubjectKeyIdentifier(const CERT_PUBLIC_KEY_INFO &key) {
    HCRYPTHASH hash = 0;
    // The hash object comes from the new key set's own provider.
    if (!CryptCreateHash(prov_, CALG_SHA1, 0, 0, &hash)) return CreateFailed(W("CryptCreateHash"));
    BYTE digest[20];
    DWORD cb = sizeof digest;
    // Only the content of the key's bit string is hashed, not its algorithm identifier. That
    // yields a 20-byte digest.
    BOOL ok = CryptHashData(hash, key.PublicKey.pbData, key.PublicKey.cbData, 0);
    if (!ok) {
        CreateFailed(W("CryptHashData"));
    } else if (!(ok = CryptGetHashParam(hash, HP_HASHVAL, digest, &cb, 0))) {
        CreateFailed(W("CryptGetHashParam"));
    }
    // Destroying the hash may change the last error, so the code of the failing call is kept
    // around it.
    DWORD error = GetLastError();
    CryptDestroyHash(hash);
    SetLastError(error);
    if (!ok) return FALSE;
    // The digest lives on the stack. AddExtension encodes it at once, so nothing keeps a pointer
    // to it.
    CRYPT_DATA_BLOB identifier{cb, digest};
    return AddExtension(szOID_SUBJECT_KEY_IDENTIFIER, &identifier, X509_OCTET_STRING);
}

// Builds a version 3 certificate for the new key and signs it with the private key of the caller's
// pRootCertificate, using sha1RSA. The resulting context goes to certificate_.
BOOL CertificateJob::SignWithIssuer(CERT_NAME_BLOB &subject) {
    PCCERT_CONTEXT issuer = info_->pRootCertificate;
    BYTE serial[8];
    // The 8-byte serial number is drawn from the new key set's provider.
    if (!CryptGenRandom(prov_, sizeof serial, serial)) return CreateFailed(W("CryptGenRandom"));
    serial[sizeof serial - 1] &= 0x7F;  // little-endian: keeps the number positive
    DWORD cb = 0;
    // The public key is exported in two passes. The block is kept until the destructor, because
    // tbs points into it until the certificate is signed.
    if (!CryptExportPublicKeyInfo(prov_, info_->dwKeyType, X509_ASN_ENCODING, nullptr, &cb))
        return CreateFailed(W("CryptExportPublicKeyInfo"));
    auto key = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(Allocate(cb));
    if (!key) return CreateFailed(W("TARNWICKAlloc"));
    if (!CryptExportPublicKeyInfo(prov_, info_->dwKeyType, X509_ASN_ENCODING, key, &cb))
        return CreateFailed(W("CryptExportPublicKeyInfo"));
    // The identifier must be added before tbs reads extensionCount_. Added later, it would be
    // missing from the certificate.
    if (!SubjectKeyIdentifier(*key)) return FALSE;

    CERT_INFO tbs{};
    tbs.dwVersion = CERT_V3;
    tbs.SerialNumber.cbData = sizeof serial;
    tbs.SerialNumber.pbData = serial;
    tbs.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(szOID_OIWSEC_sha1RSASign);
    // The issuer name is the root's subject, so the chain links by name. These blobs point into
    // the caller's context, which must stay valid until signing.
    tbs.Issuer = issuer->pCertInfo->Subject;
    tbs.IssuerUniqueId = issuer->pCertInfo->SubjectUniqueId;
    // Both times are converted exactly as given, with no time-zone shift.
    if (!SystemTimeToFileTime(&info_->StartTime, &tbs.NotBefore) ||
        !SystemTimeToFileTime(&info_->EndTime, &tbs.NotAfter))
        return CreateFailed(W("SystemTimeToFileTime"));
    tbs.Subject = subject;
    tbs.SubjectPublicKeyInfo = *key;
    tbs.cExtension = extensionCount_;
    tbs.rgExtension = extensions_;

    DWORD issuerSpec = 0;
    // Flags 0 ask for the root's key through its key-provider property. A failure leaves
    // issuerProv_ at zero, so the destructor releases nothing.
    if (!CryptAcquireCertificatePrivateKey(issuer, 0, nullptr, &issuerProv_, &issuerSpec, &freeIssuer_)) {
        issuerProv_ = 0;
        return CreateFailed(W("CryptAcquireCertificatePrivateKey"));
    }
    CRYPT_ALGORITHM_IDENTIFIER algorithm{};
    algorithm.pszObjId = const_cast<LPSTR>(szOID_OIWSEC_sha1RSASign);
    cb = 0;
    // Signing also takes two passes: the size first, then the encoding into a kept block.
    if (!CryptSignAndEncodeCertificate(issuerProv_, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &tbs,
                                       &algorithm, nullptr, nullptr, &cb))
        return CreateFailed(W("CryptSignAndEncodeCertificate"));
    BYTE *signed_ = Allocate(cb);
    if (!signed_) return CreateFailed(W("TARNWICKAlloc"));
    if (!CryptSignAndEncodeCertificate(issuerProv_, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &tbs,
                                       &algorithm, nullptr, signed_, &cb))
        return CreateFailed(W("CryptSignAndEncodeCertificate"));
    // The signed encoding becomes certificate_, which the destructor frees.
    certificate_ = CertCreateCertificateContext(X509_ASN_ENCODING, signed_, cb);
    if (!certificate_) return CreateFailed(W("CertCreateCertificateContext"));
    return TRUE;
}

// Local System and the administrators may use the machine key set; the administrators own it.
BOOL CertificateJob::ProtectMachineKeySet() {
    // Two well-known SIDs, Local System and the built-in Administrators. They are kept in the job,
    // since the ACL and the descriptor refer to them until the provider call.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system_)) {
        system_ = nullptr;
        return CreateFailed(W("AllocateAndInitializeSid"));
    }
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins_)) {
        admins_ = nullptr;
        return CreateFailed(W("AllocateAndInitializeSid"));
    }
    // SET_ACCESS with no old ACL gives a DACL that holds only these two GENERIC_ALL entries,
    // neither inherited.
    EXPLICIT_ACCESS_W access[2] = {};
    PSID sids[2] = {system_, admins_};
    for (int i = 0; i < 2; ++i) {
        access[i].grfAccessPermissions = GENERIC_ALL;
        access[i].grfAccessMode = SET_ACCESS;
        access[i].grfInheritance = NO_INHERITANCE;
        access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_GROUP;
        access[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    // SetEntriesInAcl returns its status instead of setting the last error, so the status is set
    // by hand before tracing.
    DWORD status = SetEntriesInAclW(2, access, nullptr, &acl_);
    if (status != ERROR_SUCCESS) {
        acl_ = nullptr;
        SetLastError(status);
        return CreateFailed(W("SetEntriesInAcl"));
    }
    // An absolute descriptor on the stack that points into acl_ and admins_. Both live until the
    // destructor.
    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION))
        return CreateFailed(W("InitializeSecurityDescriptor"));
    if (!SetSecurityDescriptorDacl(&sd, TRUE, acl_, FALSE)) return CreateFailed(W("SetSecurityDescriptorDacl"));
    if (!SetSecurityDescriptorOwner(&sd, admins_, FALSE)) return CreateFailed(W("SetSecurityDescriptorOwner"));
    if (!SetSecurityDescriptorGroup(&sd, admins_, FALSE)) return CreateFailed(W("SetSecurityDescriptorGroup"));
    // Only DACL_SECURITY_INFORMATION is passed to the provider for this key set.
    if (!CryptSetProvParam(prov_, PP_KEYSET_SEC_DESCR, reinterpret_cast<const BYTE *>(&sd),
                           DACL_SECURITY_INFORMATION))
        return CreateFailed(W("CryptSetProvParam"));
    return TRUE;
}

// CERT_STORE_ADD_ALWAYS adds the certificate even when an equal one is already there. The store is
// closed either way, with the add's error kept across the close.
BOOL CertificateJob::AddToStore(DWORD location, LPCWSTR name) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, name);
    if (!store) return CreateFailed(W("CertOpenStore"));
    BOOL added = CertAddCertificateContextToStore(store, certificate_, CERT_STORE_ADD_ALWAYS, nullptr);
    DWORD error = GetLastError();
    CertCloseStore(store, 0);
    SetLastError(error);
    return added ? TRUE : CreateFailed(W("CertAddCertificateContextToStore"));
}

// Fixed order: check the description, create the key set and key, encode the subject, build the
// extensions, sign (self or by the root), attach the key-provider property, place the certificate
// by target, and optionally return a duplicate.
BOOL CertificateJob::Run() {
    const DWORD target = info_->dwSaveon;
    // Targets above SMARTCARD are refused. A signed certificate needs a root with certificate
    // info. The size must fit 16 bits because it goes into the upper half of the CryptGenKey
    // flags.
    if (target > UI_CERTIFICATE_INFO_SAVEON_SMARTCARD ||
        (info_->dwKeyType != AT_KEYEXCHANGE && info_->dwKeyType != AT_SIGNATURE) ||
        (!info_->bIsSelfSigned && (!info_->pRootCertificate || !info_->pRootCertificate->pCertInfo)) ||
        info_->dwKeySizeInBits > 0xFFFF) {
        TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_ERROR, W("Invalid certificate description"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!OpenKeySet()) return FALSE;

    // For example, 2048 bits become 0x08000000. A size of 0 leaves the provider's default.
    DWORD keyFlags = info_->dwKeySizeInBits << 16;
    // Keys for the user store, the system store and the file may be exported. Card and
    // SYSTEMSTORE_MY keys may not.
    if (target == UI_CERTIFICATE_INFO_SAVEON_USERSTORE || target == UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE ||
        target == UI_CERTIFICATE_INFO_SAVEON_FILE)
        keyFlags |= CRYPT_EXPORTABLE;
    if (!CryptGenKey(prov_, info_->dwKeyType, keyFlags, &key_)) {
        key_ = 0;
        return CreateFailed(W("CryptGenKey"));
    }

    CERT_NAME_BLOB subject{};
    // Two passes of CertStrToNameW turn an X.500 string such as "CN=Host, O=Org" into the encoded
    // name. The encoding is kept until the destructor.
    if (!CertStrToNameW(X509_ASN_ENCODING, info_->Subject, CERT_X500_NAME_STR, nullptr, nullptr, &subject.cbData,
                        nullptr))
        return CreateFailed(W("CertStrToName"));
    subject.pbData = Allocate(subject.cbData);
    if (!subject.pbData) return CreateFailed(W("TARNWICKAlloc"));
    if (!CertStrToNameW(X509_ASN_ENCODING, info_->Subject, CERT_X500_NAME_STR, nullptr, subject.pbData,
                        &subject.cbData, nullptr))
        return CreateFailed(W("CertStrToName"));

    // One key-usage byte fixed by key type, with no unused bits declared.
    BYTE usageBits = info_->dwKeyType == AT_SIGNATURE ? 0xC6 : 0xB8;
    CRYPT_BIT_BLOB usage{1, &usageBits, 0};
    if (!AddExtension(szOID_KEY_USAGE, &usage, X509_KEY_USAGE)) return FALSE;
    CERT_BASIC_CONSTRAINTS2_INFO constraints{};
    // A self-signed certificate is always a CA limited to one level below it. Otherwise bIsCA
    // decides, with no path length.
    if (info_->bIsSelfSigned) {
        TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_ERROR, W("SelfSigned"));
        constraints.fCA = TRUE;
        constraints.fPathLenConstraint = TRUE;
        constraints.dwPathLenConstraint = 1;
    } else {
        constraints.fCA = info_->bIsCA ? TRUE : FALSE;
    }
    if (!AddExtension(szOID_BASIC_CONSTRAINTS2, &constraints, X509_BASIC_CONSTRAINTS2)) return FALSE;
    // Each flag set adds one purpose, at most four. With none set, the certificate carries no
    // enhanced-key-usage extension.
    LPSTR purposes[4];
    DWORD purposeCount = 0;
    if (info_->bHasClientAuthentication) purposes[purposeCount++] = const_cast<LPSTR>(szOID_PKIX_KP_CLIENT_AUTH);
    if (info_->bHasServerAuthentication) purposes[purposeCount++] = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    if (info_->bHasSmartCardAuthentication) purposes[purposeCount++] = const_cast<LPSTR>(szOID_KP_SMARTCARD_LOGON);
    if (info_->bHasEFSEncryption) purposes[purposeCount++] = const_cast<LPSTR>(szOID_KP_EFS);
    CERT_ENHKEY_USAGE enhanced{purposeCount, purposes};
    if (purposeCount && !AddExtension(szOID_ENHANCED_KEY_USAGE, &enhanced, X509_ENHANCED_KEY_USAGE)) return FALSE;

    if (info_->bIsSelfSigned) {
        // The self-signed path receives the three (or two) extensions built so far. It never gets
        // a subject key identifier.
        CERT_EXTENSIONS extensions{extensionCount_, extensions_};
        certificate_ = CertCreateSelfSignCertificate(prov_, &subject, 0, nullptr, nullptr, &info_->StartTime,
                                                     &info_->EndTime, &extensions);
        if (!certificate_) return CreateFailed(W("CertCreateSelfSignCertificate"));
    } else if (!SignWithIssuer(subject)) {
        return FALSE;
    }

    // A card certificate gets no key-provider property here; the card path writes it onto the card
    // key instead.
    if (target != UI_CERTIFICATE_INFO_SAVEON_SMARTCARD) {
        CRYPT_KEY_PROV_INFO keyInfo{};
        keyInfo.pwszContainerName = const_cast<LPWSTR>(container_.c_str());
        keyInfo.pwszProvName = const_cast<LPWSTR>(provider_);
        keyInfo.dwProvType = PROV_RSA_FULL;
        // Only the system-store target is marked as a machine key set in the property, matching
        // keySetFlags_ for that target.
        keyInfo.dwFlags = target == UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE ? CRYPT_MACHINE_KEYSET : 0;
        keyInfo.dwKeySpec = info_->dwKeyType;
        if (!CertSetCertificateContextProperty(certificate_, CERT_KEY_PROV_INFO_PROP_ID, 0, &keyInfo))
            return CreateFailed(W("CertSetCertificateContextProperty"));
        TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_INFO, W("certificate generated"));
    }
    switch (target) {
    case UI_CERTIFICATE_INFO_SAVEON_USERSTORE:
        TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_INFO, W("UI_CERTIFICATE_INFO_SAVEON_USERSTORE"));
        if (!AddToStore(CERT_SYSTEM_STORE_CURRENT_USER, W("My"))) return FALSE;
        break;
    case UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE:
        TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_INFO, W("UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE"));
        // For the system store, the key set's DACL is set first, then the certificate goes into
        // the local machine's Root store.
        if (!ProtectMachineKeySet() || !AddToStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("Root"))) return FALSE;
        break;
    case UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE_MY:
        TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_INFO, W("UI_CERTIFICATE_INFO_SAVEON_SYSTEMSTORE_MY"));
        if (!AddToStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("My"))) return FALSE;
        break;
    case UI_CERTIFICATE_INFO_SAVEON_FILE:
        TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_INFO, W("UI_CERTIFICATE_INFO_SAVEON_FILE"));
        break;
    default:
        // The card target comes here. The encoded certificate is written onto the new card key.
        if (!CryptSetKeyParam(key_, KP_CERTIFICATE, certificate_->pbCertEncoded, 0))
            return CreateFailed(W("CryptSetKeyParam"));
        break;
    }
    // The caller owns the duplicate and frees it. It stays null on any failure, because
    // CreateCertificate clears it first.
    if (info_->fReturnCerticateContext) info_->pNewCertificate = CertDuplicateCertificateContext(certificate_);
    TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_INFO, W("Success"));
    // Only from here on does the destructor keep the key set, except for the file target.
    succeeded_ = true;
    return TRUE;
}

}  // namespace

// Checks the pointer, clears pNewCertificate and runs one CertificateJob. The job's destructor,
// which runs after Run, sets the final last error and deletes a key set left over from a failure.
BOOL CreateCertificate(PUI_CERTIFICATE_INFO pCertificateInfo) {
    TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_INFO, W("Enter"));
    if (!pCertificateInfo) {
        TARNWICK_TRACE_AS(kCreate, TARNWICK_LEVEL_ERROR, W("pCertificateInfo NULL"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pCertificateInfo->pNewCertificate = nullptr;
    CertificateJob job(pCertificateInfo);
    return job.Run();
}

// Looks up the CSP name registered for a card type. *pdwProviderNameLen is in characters, the
// buffer size going in and the length coming out. The last error is the smart-card code on
// failure.
BOOL SchGetProviderNameFromCardName(LPCWSTR szCardName, LPWSTR szProviderName, PDWORD pdwProviderNameLen) {
    const char *fn = "SchGetProviderNameFromCardName";
    SCARDCONTEXT context = 0;
    LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (r != SCARD_S_SUCCESS) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("SCardEstablishContext 0x%08x"), static_cast<DWORD>(r));
        SetLastError(static_cast<DWORD>(r));
        return FALSE;
    }
    r = SCardGetCardTypeProviderNameW(context, szCardName, SCARD_PROVIDER_CSP, szProviderName, pdwProviderNameLen);
    SCardReleaseContext(context);
    if (r != SCARD_S_SUCCESS) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("SCardGetCardTypeProviderName 0x%08x"), static_cast<DWORD>(r));
        SetLastError(static_cast<DWORD>(r));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Reads the header and RSA fields at the start of the private-key blob, then looks for the
// provider's entry for the blob's algorithm. The bit length must lie within that entry's minimum
// and maximum. For example, a 512-bit key against 1024..4096 fails with NTE_BAD_LEN. When the
// provider lists no such algorithm, the key is accepted.
BOOL CheckRSAKeyLength(LPCWSTR szContainerName, LPCWSTR szProviderName, const BYTE *pbPrivateKeyBlob) {
    const char *fn = "CheckRSAKeyLength";
    if (!pbPrivateKeyBlob || pbPrivateKeyBlob[0] != PRIVATEKEYBLOB) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("ERROR_INVALID_PARAMETER"));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BLOBHEADER header;
    RSAPUBKEY rsa;
    // Copied out so the fields are read without relying on the blob's alignment.
    memcpy(&header, pbPrivateKeyBlob, sizeof header);
    memcpy(&rsa, pbPrivateKeyBlob + sizeof header, sizeof rsa);
    HCRYPTPROV prov = 0;
    // A verify context is enough for listing algorithms; it opens no container.
    if (!CryptAcquireContextW(&prov, nullptr, szProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CryptAcquireContext 0x%08x"), GetLastError());
        return FALSE;
    }
    BOOL ok = TRUE;
    DWORD error = ERROR_SUCCESS;
    PROV_ENUMALGS_EX alg;
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD cb = sizeof alg;
        // The end of the list, or any other failure of the call, ends the search with ok still
        // TRUE.
        if (!CryptGetProvParam(prov, PP_ENUMALGS_EX, reinterpret_cast<BYTE *>(&alg), &cb, flags)) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_VERBOSE, W("no alg data found"));
            break;
        }
        flags = CRYPT_NEXT;
        if (alg.aiAlgid != header.aiKeyAlg) continue;
        if (rsa.bitlen < alg.dwMinLen || rsa.bitlen > alg.dwMaxLen) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("Invalid bitlen should be %d < %d < %d"),
                              static_cast<int>(alg.dwMinLen), static_cast<int>(rsa.bitlen),
                              static_cast<int>(alg.dwMaxLen));
            ok = FALSE;
            error = static_cast<DWORD>(NTE_BAD_LEN);
        }
        break;
    }
    (void)szContainerName;
    CryptReleaseContext(prov, 0);
    SetLastError(error);
    return ok;
}

// Deletes every container on the card in the reader. A verify context on the reader lists the
// names, and each is deleted by its reader-qualified path. It stops at the first failed deletion,
// with that error. Empty names and names that do not fit are skipped.
BOOL ClearCard(LPCWSTR szReaderName, LPCWSTR szCardName) {
    const char *fn = "ClearCard";
    WCHAR provider[1024];
    DWORD chars = ARRAYSIZE(provider);
    if (!SchGetProviderNameFromCardName(szCardName, provider, &chars)) return FALSE;
    WCHAR card[MAX_PATH];
    if (!ReaderContainerName(szReaderName, nullptr, card, ARRAYSIZE(card))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, card, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CryptAcquireContext 0x%08x"), GetLastError());
        return FALSE;
    }
    BOOL ok = TRUE;
    DWORD error = ERROR_SUCCESS;
    WString name;
    // first is true only for the first call, and name receives each container in turn.
    for (bool first = true; NextContainerName(prov, first, name); first = false) {
        WCHAR target[MAX_PATH];
        if (name.empty() || !ReaderContainerName(szReaderName, name.c_str(), target, ARRAYSIZE(target))) continue;
        TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_VERBOSE, W("Deleting %s with %s"), name.c_str(), provider);
        HCRYPTPROV gone = 0;
        if (!CryptAcquireContextW(&gone, target, provider, PROV_RSA_FULL, CRYPT_DELETEKEYSET)) {
            error = GetLastError();
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CRYPT_DELETEKEYSET 0x%08x"), error);
            ok = FALSE;
            break;
        }
    }
    CryptReleaseContext(prov, 0);
    SetLastError(error);
    return ok;
}

namespace {

const char kImport[] = "ImportFileToSmartCard";
const WCHAR kScardProviderKey[] =
    W("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Microsoft Base Smart Card Crypto Provider");

// Traces the failing call under the import's name and keeps its code. FALSE also reads as false
// where a bool is returned.
BOOL ImportFailed(LPCWSTR call) {
    DWORD error = GetLastError();
    TARNWICKDebugPrint(__FILE__, __LINE__, kImport, TARNWICK_LEVEL_WARNING, W("%s 0x%08x"), call, error);
    SetLastError(error);
    return FALSE;
}

// The whole file; false with the failing call traced.
bool ReadWholeFile(LPCWSTR path, std::vector<BYTE> &out) {
    // FILE_SHARE_READ lets others read the file, but not write it, while it is being read.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ImportFailed(W("CreateFile"));
    LARGE_INTEGER size{};
    bool ok = false;
    // Empty files, and files over 0x1000000 bytes (16 MiB), are refused with ERROR_INVALID_DATA
    // when the size call itself succeeded. The cap also keeps the DWORD length below exact.
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || size.QuadPart > 0x1000000) {
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INVALID_DATA);
        ImportFailed(W("GetFileSize"));
    } else {
        out.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        // One read must return the whole file; a short read counts as failure with
        // ERROR_HANDLE_EOF.
        ok = ReadFile(file, out.data(), static_cast<DWORD>(out.size()), &read, nullptr) && read == out.size();
        if (!ok) {
            if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_HANDLE_EOF);
            ImportFailed(W("ReadFile"));
        }
    }
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(ok ? ERROR_SUCCESS : error);
    return ok;
}

// Lets the smart-card provider take a private key for the length of one import, and turns that off again.
class PrivateKeyImportAllowance {
public:
    // Chooses the value by key spec. It opens or creates the provider's key under
    // HKEY_LOCAL_MACHINE. When the value is missing, not a DWORD, or 0, it writes 1 and remembers
    // that it did. If the key cannot be opened, nothing changes.
    explicit PrivateKeyImportAllowance(DWORD keySpec)
        : value_(keySpec == AT_SIGNATURE ? W("AllowPrivateSignatureKeyImport") : W("AllowPrivateExchangeKeyImport")) {
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kScardProviderKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                            nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        DWORD current = 0, type = 0, cb = sizeof current;
        if (RegQueryValueExW(key_, value_, nullptr, &type, reinterpret_cast<BYTE *>(&current), &cb) != ERROR_SUCCESS ||
            type != REG_DWORD || current == 0) {
            DWORD one = 1;
            changed_ = RegSetValueExW(key_, value_, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof one) ==
                       ERROR_SUCCESS;
        }
    }
    // Only a value this object set is turned back, to 0. A value that was missing before is left
    // at 0, not removed.
    ~PrivateKeyImportAllowance() {
        if (changed_) {
            DWORD zero = 0;
            RegSetValueExW(key_, value_, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&zero), sizeof zero);
        }
        if (key_) RegCloseKey(key_);
    }
    PrivateKeyImportAllowance(const PrivateKeyImportAllowance &) = delete;
    PrivateKeyImportAllowance &operator=(const PrivateKeyImportAllowance &) = delete;

private:
    LPCWSTR value_;
    HKEY key_ = nullptr;
    bool changed_ = false;
};

// Copies the certificate's private key and the certificate into a new container of the card.
BOOL CopyKeyToCard(PCCERT_CONTEXT cert, LPCWSTR container, LPCWSTR provider) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE source = 0;
    DWORD keySpec = 0;
    BOOL freeSource = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &source, &keySpec, &freeSource))
        return ImportFailed(W("CryptAcquireCertificatePrivateKey"));
    std::unique_ptr<PrivateKeyImportAllowance> allowance;
    // The registry allowance is taken only for the base smart-card provider, compared without
    // case.
    if (_wcsicmp(provider, MS_SCARD_PROV_W) == 0) allowance.reset(new PrivateKeyImportAllowance(keySpec));
    HCRYPTKEY key = 0, imported = 0;
    HCRYPTPROV card = 0;
    BYTE *blob = nullptr;
    DWORD cb = 0;
    BOOL ok = FALSE;
    // A one-pass loop: each failure breaks out to the single cleanup below.
    do {
        if (!CryptGetUserKey(source, keySpec, &key)) {
            key = 0;
            ImportFailed(W("CryptGetUserKey"));
            break;
        }
        // The export needs an exportable key, which is why the PFX is imported with
        // CRYPT_EXPORTABLE.
        if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &cb)) {
            ImportFailed(W("CryptExportKey"));
            break;
        }
        blob = static_cast<BYTE *>(TARNWICK_ALLOC(cb));
        if (!blob) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            ImportFailed(W("TARNWICKAlloc"));
            break;
        }
        if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob, &cb)) {
            ImportFailed(W("CryptExportKey"));
            break;
        }
        if (!CheckRSAKeyLength(container, provider, blob)) {
            ImportFailed(W("CheckRSAKeyLength"));
            break;
        }
        // A new user key set on the card. An existing container of the same name makes this fail.
        if (!CryptAcquireContextW(&card, container, provider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
            card = 0;
            ImportFailed(W("CryptAcquireContext"));
            break;
        }
        // Import flags 0: the key on the card is not marked exportable.
        if (!CryptImportKey(card, blob, cb, 0, 0, &imported)) {
            imported = 0;
            ImportFailed(W("CryptImportKey"));
            break;
        }
        if (!CryptSetKeyParam(imported, KP_CERTIFICATE, cert->pbCertEncoded, 0)) {
            ImportFailed(W("CryptSetKeyParam"));
            break;
        }
        TARNWICK_TRACE_AS(kImport, TARNWICK_LEVEL_WARNING, W("OK"));
        ok = TRUE;
    } while (false);
    // The failing step's code is saved before the releases below can change it.
    DWORD error = GetLastError();
    if (blob) {
        // SecureZeroMemory wipes the private-key bytes, and the compiler does not drop the call.
        SecureZeroMemory(blob, cb);
        TARNWICK_FREE(blob);
    }
    if (imported) CryptDestroyKey(imported);
    if (card) CryptReleaseContext(card, 0);
    if (key) CryptDestroyKey(key);
    if (freeSource) CryptReleaseContext(source, 0);
    // The registry value is turned back before the function returns.
    allowance.reset();
    SetLastError(ok ? ERROR_SUCCESS : error);
    return ok;
}

}  // namespace

// Reads the PFX file, imports it into a temporary store with the password, and copies the first
// certificate that has a private key, with that key, onto the card in the reader. A null file name
// gives ERROR_INVALID_PARAMETER.
BOOL ImportFileToSmartCard(LPCWSTR szFileName, LPCWSTR szPassword, LPCWSTR szReaderName, LPCWSTR szCardname) {
    TARNWICK_TRACE_AS(kImport, TARNWICK_LEVEL_VERBOSE, W("Importing %s"), szFileName ? szFileName : W("(null)"));
    std::vector<BYTE> pfx;
    if (!szFileName || !ReadWholeFile(szFileName, pfx)) {
        if (!szFileName) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CRYPT_DATA_BLOB data{static_cast<DWORD>(pfx.size()), pfx.data()};
    HCERTSTORE store = PFXImportCertStore(&data, szPassword, CRYPT_EXPORTABLE | CRYPT_USER_KEYSET);
    // The PFX bytes are wiped once the import has run, whether it succeeded or not.
    SecureZeroMemory(pfx.data(), pfx.size());
    if (!store) return ImportFailed(W("PFXImportCertStore"));
    BOOL ok = FALSE;
    DWORD error = ERROR_SUCCESS;
    WCHAR provider[1024];
    DWORD chars = ARRAYSIZE(provider);
    WCHAR container[MAX_PATH];
    if (!SchGetProviderNameFromCardName(szCardname, provider, &chars)) {
        error = GetLastError();
        ImportFailed(W("SchGetProviderNameFromCardName"));
    } else if (!ReaderContainerName(szReaderName, nullptr, container, ARRAYSIZE(container))) {
        error = ERROR_INVALID_PARAMETER;
    } else {
        PCCERT_CONTEXT cert = nullptr;
        // The first certificate with a key-provider property wins; other keys in the file are not
        // copied. Breaking out keeps the enumerated context, which is freed below.
        while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
            DWORD cb = 0;
            if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) break;
        }
        if (!cert) {
            TARNWICK_TRACE_AS(kImport, TARNWICK_LEVEL_WARNING, W("not found"));
        } else {
            ok = CopyKeyToCard(cert, container, provider);
            error = ok ? ERROR_SUCCESS : GetLastError();
            CertFreeCertificateContext(cert);
        }
    }
    CertCloseStore(store, 0);
    SetLastError(error);
    return ok;
}

// Looks for a certificate whose 20-byte SHA-1 thumbprint matches, among the certificates on the
// card's keys. It opens the reader silently and searches each container, trying the exchange key
// before the signature key. The match comes back with its key-provider property set, for the
// caller to free. On no match: null and CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT FindCertificateFromHashOnCard(PCRYPT_DATA_BLOB pCertInfo, LPCWSTR szReaderName, LPCWSTR szProviderName) {
    const char *fn = "FindCertificateFromHashOnCard";
    if (!pCertInfo || !pCertInfo->pbData || pCertInfo->cbData != 20) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WCHAR card[MAX_PATH];
    HCRYPTPROV prov = 0;
    if (!ReaderContainerName(szReaderName, nullptr, card, ARRAYSIZE(card)) ||
        !CryptAcquireContextW(&prov, card, szProviderName, PROV_RSA_FULL, CRYPT_SILENT)) {
        // If the reader path cannot be built or opened, the search falls back to the provider's
        // default context.
        if (!CryptAcquireContextW(&prov, nullptr, szProviderName, PROV_RSA_FULL, CRYPT_SILENT)) {
            TARNWICK_TRACE_AS(fn, TARNWICK_LEVEL_WARNING, W("CryptAcquireContext 0x%08x"), GetLastError());
            return nullptr;
        }
    }
    PCCERT_CONTEXT found = nullptr;
    WString name;
    for (bool first = true; !found && NextContainerName(prov, first, name); first = false) {
        WCHAR target[MAX_PATH];
        HCRYPTPROV container = 0;
        if (name.empty() || !ReaderContainerName(szReaderName, name.c_str(), target, ARRAYSIZE(target)) ||
            !CryptAcquireContextW(&container, target, szProviderName, PROV_RSA_FULL, CRYPT_SILENT))
            continue;
        for (DWORD keySpec : {DWORD(AT_KEYEXCHANGE), DWORD(AT_SIGNATURE)}) {
            HCRYPTKEY key = 0;
            if (!CryptGetUserKey(container, keySpec, &key)) continue;
            // A certificate longer than 4096 bytes cannot be read into this buffer, and that key
            // is skipped.
            BYTE der[4096];
            DWORD cb = sizeof der;
            BOOL read = CryptGetKeyParam(key, KP_CERTIFICATE, der, &cb, 0);
            CryptDestroyKey(key);
            if (!read) continue;
            PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, cb);
            if (!cert) continue;
            BYTE hash[20];
            DWORD cbHash = sizeof hash;
            if (CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &cbHash) &&
                cbHash == sizeof hash && memcmp(hash, pCertInfo->pbData, sizeof hash) == 0) {
                CRYPT_KEY_PROV_INFO info{};
                // The property names the container as listed, without the reader prefix.
                info.pwszContainerName = const_cast<LPWSTR>(name.c_str());
                info.pwszProvName = const_cast<LPWSTR>(szProviderName);
                info.dwProvType = PROV_RSA_FULL;
                info.dwKeySpec = keySpec;
                // If the property cannot be set, the certificate is freed and the search goes on.
                if (CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
                    found = cert;
                    break;
                }
            }
            CertFreeCertificateContext(cert);
        }
        CryptReleaseContext(container, 0);
    }
    CryptReleaseContext(prov, 0);
    SetLastError(found ? ERROR_SUCCESS : static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return found;
}

// Connects to the reader only to read the card's ATR. It maps the ATR to a card type and that type
// to its CSP, then disconnects before the container search. Null when there is no card, or the
// card type or its provider is unknown.
PCCERT_CONTEXT FindCertificateFromHashInReader(PCRYPT_DATA_BLOB pCertInfo, SCARDCONTEXT hSCardContext,
                                               LPCWSTR szReaderName) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnectW(hSCardContext, szReaderName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                      &protocol) != SCARD_S_SUCCESS)
        return nullptr;
    BYTE atr[SCARD_ATR_LENGTH];
    DWORD cbAtr = sizeof atr, state = 0, readerChars = 0;
    LONG r = SCardStatusW(card, nullptr, &readerChars, &state, &protocol, atr, &cbAtr);
    WCHAR cards[1024] = {}, provider[1024] = {};
    DWORD cardChars = ARRAYSIZE(cards), providerChars = ARRAYSIZE(provider);
    // cards is a multi-string, and only its first card-type name is used to look up the provider.
    bool named = r == SCARD_S_SUCCESS &&
                 SCardListCardsW(hSCardContext, atr, nullptr, 0, cards, &cardChars) == SCARD_S_SUCCESS && cards[0] &&
                 SCardGetCardTypeProviderNameW(hSCardContext, cards, SCARD_PROVIDER_CSP, provider, &providerChars) ==
                     SCARD_S_SUCCESS;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return named ? FindCertificateFromHashOnCard(pCertInfo, szReaderName, provider) : nullptr;
}

// Searches the current user's MY store first, then every reader in turn until one yields a match.
// The caller frees the result.
PCCERT_CONTEXT FindCertificateFromHash(PCRYPT_DATA_BLOB pCertInfo) {
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, W("MY"));
    if (my) {
        PCCERT_CONTEXT cert =
            CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, pCertInfo, nullptr);
        // The found context is returned after the store is closed, because the context keeps the
        // store alive.
        CertCloseStore(my, 0);
        if (cert) return cert;
    }
    PCCERT_CONTEXT found = nullptr;
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
        LPWSTR readers = nullptr;
        DWORD chars = SCARD_AUTOALLOCATE;
        // The reader multi-string is walked name by name. Each step skips a name and its
        // terminator, and the empty name at the end stops the walk.
        if (SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(&readers), &chars) == SCARD_S_SUCCESS &&
            readers)
            for (LPCWSTR r = readers; *r && !found; r += wcslen(r) + 1)
                found = FindCertificateFromHashInReader(pCertInfo, context, r);
        if (readers) SCardFreeMemory(context, readers);
        SCardReleaseContext(context);
    }
    if (!found) {
        TARNWICK_TRACE_AS("FindCertificateFromHash", TARNWICK_LEVEL_WARNING, W("Not Found"));
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    }
    return found;
}

// Among the current user's Root certificates that have a key-provider property, returns the one
// whose simple display name equals the computer name. Without such a match it returns the last one
// seen. For example, with A (key) and B (key, "PC1") on computer PC1, B is returned. The caller
// frees it.
PCCERT_CONTEXT FindComputerRootCertificate() {
    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = ARRAYSIZE(computer);
    // Without a computer name nothing matches, so the last candidate is returned.
    if (!GetComputerNameW(computer, &chars)) computer[0] = 0;
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, W("Root"));
    if (!root) return nullptr;
    PCCERT_CONTEXT chosen = nullptr;
    for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(root, cert)) != nullptr;) {
        DWORD cb = 0;
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) continue;
        // Each new candidate replaces the one before, whose duplicate is released.
        if (chosen) CertFreeCertificateContext(chosen);
        chosen = CertDuplicateCertificateContext(cert);
        WCHAR name[256] = {};
        CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, ARRAYSIZE(name));
        if (computer[0] && wcscmp(name, computer) == 0) {
            // The loop stops before the next enumeration call would release the current context,
            // so it is freed here.
            CertFreeCertificateContext(cert);
            break;
        }
    }
    CertCloseStore(root, 0);
    return chosen;
}

// ---- dialogs ----

BOOL CContainer::ViewCertificate(HWND hWnd) {
    // Shows _CertContext in a dialog with editing, adding to a store, export and the web link
    // turned off.
    LPCSTR purposes[] = {szOID_KP_SMARTCARD_LOGON};
    CRYPTUI_VIEWCERTIFICATE_STRUCTW view = {};
    view.dwSize = sizeof view;
    view.hwndParent = hWnd;
    view.dwFlags = CRYPTUI_DISABLE_EDITPROPERTIES | CRYPTUI_DISABLE_ADDTOSTORE | CRYPTUI_DISABLE_EXPORT |
                   CRYPTUI_DISABLE_HTMLLINK;
    view.szTitle = W("Info");
    view.pCertContext = _CertContext;
    // When the policy value is 0, the dialog judges the certificate for smart-card logon only.
    if (GetPolicyValue(AllowCertificatesWithNoEKU) == 0) {
        LogMessage(W("AllowCertificatesWithNoEKU is false"));
        view.rgszPurposes = purposes;
        view.cPurposes = ARRAYSIZE(purposes);
    }
    BOOL changed = FALSE;
    return CryptUIDlgViewCertificateW(&view, &changed);
}

// Offers the current user's Root certificates that have a key-provider property in a selection
// dialog. With none, it shows a warning and returns null with CRYPT_E_NOT_FOUND. The caller frees
// the chosen certificate.
PCCERT_CONTEXT SelectTrustedRootCertificate(HWND hWnd) {
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, W("Root"));
    if (!root) return nullptr;
    HCERTSTORE offered = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!offered) {
        DWORD error = GetLastError();
        CertCloseStore(root, 0);
        SetLastError(error);
        return nullptr;
    }
    DWORD count = 0;
    for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(root, cert)) != nullptr;) {
        DWORD cb = 0;
        // Only certificates actually added are counted, so the dialog never opens over an empty
        // store.
        if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb) &&
            CertAddCertificateContextToStore(offered, cert, CERT_STORE_ADD_ALWAYS, nullptr))
            ++count;
    }
    PCCERT_CONTEXT chosen = nullptr;
    DWORD error = ERROR_SUCCESS;
    if (count) {
        chosen = CryptUIDlgSelectCertificateFromStore(offered, hWnd, nullptr, nullptr, CRYPTUI_SELECT_LOCATION_COLUMN,
                                                      0, nullptr);
        // A cancelled or failed dialog returns null, with the dialog's last error.
        if (!chosen) error = GetLastError();
    } else {
        MessageBoxW(hWnd, W("No Trusted certificate found"), W("Warning"), MB_OK);
        error = static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    }
    // The chosen context keeps the memory store alive.
    CertCloseStore(offered, 0);
    CertCloseStore(root, 0);
    SetLastError(error);
    return chosen;
}
