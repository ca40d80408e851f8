// The certificate dialogs: recorded under $PAL_ROOT/ui and answered by the machine, with the mechanism MessageBoxW
// uses (internal/dialogs.h).
#include "pal/cryptui.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/dialogs.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

// Upper-case hex SHA-1 of the certificate; empty when it cannot be had.
WString Thumbprint(PCCERT_CONTEXT cert) {
    // SHA-1 digests are 20 bytes, and the property is accepted only when it fills the buffer
    // exactly.
    BYTE hash[20];
    DWORD cb = sizeof hash;
    // The property lookup may fail and set its own error, so the caller's last error is put back
    // on both outcomes and callers never see a stray failure from here.
    DWORD saved = GetLastError();
    bool ok = CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &cb) && cb == sizeof hash;
    SetLastError(saved);
    if (!ok) return WString();
    static const char16_t kHex[] = u"0123456789ABCDEF";
    WString out;
    // Each byte becomes two upper-case digits, high nibble first, so 0x3C gives "3C" and the whole
    // digest gives 40 characters.
    for (BYTE b : hash) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Only ASCII a-z are folded to upper case and every other unit must match exactly, so "Cancel"
// equals "cancel" and strings of different lengths never match.
bool EqualNoCase(WStringView a, WStringView b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = char16_t(x - u'a' + u'A');
        if (y >= u'a' && y <= u'z') y = char16_t(y - u'a' + u'A');
        if (x != y) return false;
    }
    return true;
}

// The trailing space keeps the fields apart when several are joined into one record header; for
// example, 5 gives "0x00000005 ".
std::string Hex32(DWORD v) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X ", v);
    return text;
}

// The handle is printed as 16 hex digits and a space whatever its width, so a null owner gives
// "0x0000000000000000 ".
std::string Owner(HWND owner) {
    char text[24];
    snprintf(text, sizeof text, "0x%016llX ", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(owner)));
    return text;
}

// A null pointer gives an empty view instead of being dereferenced.
WStringView Text(LPCWSTR s) { return s ? pal::wview(s) : WStringView(); }

}  // namespace

PALAPI BOOL CryptUIDlgViewCertificateW(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW info, BOOL *pfPropertiesChanged) {
    // This is cleared before any check, so the caller sees FALSE on every return path, including
    // errors.
    if (pfPropertiesChanged) *pfPropertiesChanged = FALSE;
    // dwSize must cover every field read below, up to and including cPurposes.
    constexpr DWORD kNeeded = offsetof(CRYPTUI_VIEWCERTIFICATE_STRUCTW, cPurposes) + sizeof(DWORD);
    if (!info || info->dwSize < kNeeded || !info->pCertContext) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    WString purposes;
    // A null array gives an empty list, and a null entry becomes an empty item that still gets its
    // comma, so {"a", null} gives "a,".
    for (DWORD i = 0; info->rgszPurposes && i < info->cPurposes; ++i) {
        if (i) purposes += u',';
        purposes += pal::utf8_to_utf16(info->rgszPurposes[i] ? info->rgszPurposes[i] : "");
    }
    pal::dialogs::record("certificate-view.log", Hex32(info->dwFlags) + Owner(info->hwndParent),
                         {Text(info->szTitle), Thumbprint(info->pCertContext), purposes});
    WString given;
    // Only an answer of "cancel", in any case, cancels. No answer or any other text counts as the
    // dialog being viewed and closed, which returns TRUE.
    if (pal::dialogs::answer("ViewCertificate", &given) && EqualNoCase(given, u"cancel")) {
        SetLastError(ERROR_CANCELLED);
        return FALSE;
    }
    return TRUE;
}

PALAPI PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND hwnd, LPCWSTR pwszTitle,
                                                          LPCWSTR pwszDisplayString, DWORD dwDontUseColumn,
                                                          DWORD dwFlags, void *) {
    if (!hCertStore) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    WString given;
    // The answer is read once before enumerating, so every certificate is compared with the same
    // text.
    bool answered = pal::dialogs::answer("SelectCertificate", &given);
    WString offered;
    PCCERT_CONTEXT chosen = nullptr;
    // Passing the previous context back to CertEnumCertificatesInStore frees it, and the loop only
    // stops at null, so no enumeration context is left open.
    for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(hCertStore, cert)) != nullptr;) {
        WString thumbprint = Thumbprint(cert);
        if (!offered.empty()) offered += u',';
        offered += thumbprint;
        // Only the first match is taken, and it is duplicated so it outlives the enumeration; the
        // caller owns it. A certificate without a thumbprint never matches, even when the answer
        // is empty.
        if (!chosen && answered && !thumbprint.empty() && EqualNoCase(given, thumbprint))
            chosen = CertDuplicateCertificateContext(cert);
    }
    // An answer naming no certificate in the store is recorded and returned the same way as
    // "cancel".
    WString outcome = chosen ? Thumbprint(chosen) : WString(u"cancel");
    pal::dialogs::record("certificate-select.log", Hex32(dwFlags) + Owner(hwnd) + Hex32(dwDontUseColumn),
                         {Text(pwszTitle), Text(pwszDisplayString), offered, outcome});
    if (!chosen) SetLastError(ERROR_CANCELLED);
    return chosen;
}
