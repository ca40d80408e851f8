// What a certificate is good for and when: CertGetEnhancedKeyUsage, CertVerifyTimeValidity, CertFindExtension.
#include <string.h>

#include <algorithm>
#include <optional>

#include "certs/cert.h"
#include "certs/codec.h"
#include "internal/time.h"

using namespace pal::certs;

// Returns the first extension whose identifier equals oid. A null oid or array, or no match, gives
// NULL with CRYPT_E_NOT_FOUND.
PALAPI PCERT_EXTENSION CertFindExtension(LPCSTR oid, DWORD count, CERT_EXTENSION exts[]) {
    if (oid && exts) {
        for (DWORD i = 0; i < count; ++i)
            if (exts[i].pszObjId && strcmp(exts[i].pszObjId, oid) == 0) return &exts[i];
    }
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}

// Returns -1 before NotBefore and 1 after NotAfter; both bounds count as valid. A null when means
// now, and a null info gives 0.
PALAPI LONG CertVerifyTimeValidity(LPFILETIME when, PCERT_INFO info) {
    if (!info) return 0;
    ULONGLONG t = when ? pal::from_filetime(*when) : pal::now_filetime();
    if (t < pal::from_filetime(info->NotBefore)) return -1;
    if (t > pal::from_filetime(info->NotAfter)) return 1;
    return 0;
}

PALAPI BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT ctx, DWORD flags, PCERT_ENHKEY_USAGE out, DWORD *pcb) {
    if (!ctx || !ctx->pCertInfo || !pcb) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // An empty optional means that source was absent or skipped, which is not the same as a
    // present but empty list.
    std::optional<std::vector<std::string>> from_ext, from_prop;
    try {
        if (!(flags & CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG)) {
            const CERT_INFO &info = *ctx->pCertInfo;
            PCERT_EXTENSION e = nullptr;
            for (DWORD i = 0; i < info.cExtension && !e; ++i)
                if (strcmp(info.rgExtension[i].pszObjId, szOID_ENHANCED_KEY_USAGE) == 0) e = &info.rgExtension[i];
            if (e) from_ext = decode_usages(std::string_view(reinterpret_cast<const char *>(e->Value.pbData), e->Value.cbData));
        }
        if (!(flags & CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG)) {
            // The size query can change the last error when the property is missing; restoring it
            // leaves the final error to this function's own outcome.
            DWORD cb = 0, saved = GetLastError();
            if (CertGetCertificateContextProperty(ctx, CERT_ENHKEY_USAGE_PROP_ID, nullptr, &cb)) {
                std::string bytes(cb, '\0');
                CertGetCertificateContextProperty(ctx, CERT_ENHKEY_USAGE_PROP_ID, bytes.data(), &cb);
                from_prop = decode_usages(bytes);
            }
            SetLastError(saved);
        }
    } catch (const pal::der::Error &e) {
        SetLastError(static_cast<DWORD>(e.code));
        return FALSE;
    }
    std::vector<std::string> usages;
    // With both sources, only uses found in both are kept, in the extension's order.
    if (from_ext && from_prop) {
        for (const std::string &u : *from_ext)
            if (std::find(from_prop->begin(), from_prop->end(), u) != from_prop->end()) usages.push_back(u);
    } else if (from_ext) {
        usages = *from_ext;
    } else if (from_prop) {
        usages = *from_prop;
    }
    BOOL ok = give(Out{out, pcb}, [&](Flat &f) { lay_usages(f, usages); });
    // Without identifiers the last error tells "every use" (nothing restricts it) from "no use".
    if (ok && usages.empty()) SetLastError(from_ext || from_prop ? 0 : static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return ok;
}
