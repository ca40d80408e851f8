// The card secrets: read from the machine settings into wiped buffers, and the PIN presented to the card.
#include "CardSecrets.h"

#include <wincrypt.h>
#include <strsafe.h>

#include "trace_log.h"
#include "wide_string.h"

namespace {

const WCHAR kSettingsKey[] = W("SOFTWARE\\Kelvaro\\Sentrel");

struct SecretSetting {
    const WCHAR *name;
    const char *fallback;
};

// Maps each kind to its value name and built-in default; Pin and Puk have their own entries, and
// every other kind, AdminValue included, takes the admin entry.
const SecretSetting &SettingOf(CardSecretKind kind) {
    static const SecretSetting kPin{W("CardPin"), "30571948"};
    static const SecretSetting kPuk{W("CardPuk"), "72935067"};
    static const SecretSetting kAdmin{W("CardAdminValue"), "72935067"};
    switch (kind) {
    case CardSecretKind::Pin: return kPin;
    case CardSecretKind::Puk: return kPuk;
    default: return kAdmin;
    }
}

// The setting when it is a REG_SZ of exactly 8 ASCII digits; false otherwise (missing: *present false).
bool ReadSecretSetting(const WCHAR *name, char (&out)[CARD_SECRET_DIGITS + 1], bool *present) {
    *present = false;
    HKEY key = nullptr;
    // The 64-bit view of the machine key is read even from a 32-bit process, so every build of the
    // components reads the same values.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    WCHAR text[CARD_SECRET_DIGITS + 2] = {};
    // Room for 9 characters (18 bytes) keeps the last unit out of the query's reach. 8 digits and
    // their terminator fit exactly; a longer value fails with more data, which counts as present
    // but malformed.
    DWORD type = 0, cb = sizeof(text) - sizeof(WCHAR);
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &cb);
    RegCloseKey(key);
    bool ok = false;
    // Any outcome other than a missing value, an access or size error included, marks the setting
    // present, so the caller logs it as malformed.
    if (status != ERROR_FILE_NOT_FOUND) *present = true;
    if (status == ERROR_SUCCESS && type == REG_SZ) {
        // A REG_SZ value need not end in a terminator, so the last unit is forced to 0 before
        // wcslen reads the text.
        text[ARRAYSIZE(text) - 1] = 0;
        ok = wcslen(text) == CARD_SECRET_DIGITS;
        for (int i = 0; ok && i < CARD_SECRET_DIGITS; ++i) ok = text[i] >= W('0') && text[i] <= W('9');
        if (ok) {
            for (int i = 0; i < CARD_SECRET_DIGITS; ++i) out[i] = static_cast<char>(text[i]);
            out[CARD_SECRET_DIGITS] = 0;
        }
    }
    // The wide buffer also held the digits, so it is wiped on every path, failed reads included.
    SecureZeroMemory(text, sizeof text);
    return ok;
}

}  // namespace

CardSecret::CardSecret(CardSecretKind kind) {
    const SecretSetting &setting = SettingOf(kind);
    bool present = false;
    // A well-formed setting has already filled text_; otherwise the default is copied, with a log
    // line only when something was stored but rejected.
    if (ReadSecretSetting(setting.name, text_, &present)) return;
    if (present) LogMessage(W("Card secret setting %s is not 8 digits; the built-in value is used."), setting.name);
    StringCchCopyA(text_, ARRAYSIZE(text_), setting.fallback);
}

CardSecret::~CardSecret() { SecureZeroMemory(text_, sizeof text_); }

BOOL PresentCardPin(LPCWSTR szReaderName) {
    if (!szReaderName || !*szReaderName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WCHAR card[300];
    if (FAILED(StringCchPrintfW(card, ARRAYSIZE(card), W("\\\\.\\%s\\"), szReaderName))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, card, W("Microsoft Base Smart Card Crypto Provider"), PROV_RSA_FULL, CRYPT_SILENT))
        return FALSE;
    CardSecret pin(CardSecretKind::Pin);
    BOOL ok = CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(pin.Text()), 0);
    // The error is taken before CryptReleaseContext can change it and put back afterwards, so the
    // caller sees the CSP's answer to the PIN.
    DWORD error = GetLastError();
    CryptReleaseContext(prov, 0);
    SetLastError(ok ? ERROR_SUCCESS : error);
    return ok;
}
