// The TPM virtual smart card manager (tpmvscmgr.h): a class pal serves to elevated callers, over the machine's
// virtual cards.
#include <windows.h>
#include <tpmvscmgr.h>
#include <winscard.h>

#include <string.h>

#include "internal/com_object.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

// Registry key under HKEY_LOCAL_MACHINE whose DWORD values Present and MaxVirtualSmartCards steer
// the simulated TPM through tpm_setting.
constexpr WCHAR kTpmKey[] = W("SOFTWARE\\PalSimulation\\Tpm");
constexpr DWORD kDefaultMaxCards = 10;

// Reads a REG_DWORD value under kTpmKey. Any failure, such as a missing key, a missing value or a
// wrong type, yields fallback, so a machine without the key has a TPM and a limit of
// kDefaultMaxCards.
DWORD tpm_setting(const WCHAR *name, DWORD fallback) {
    DWORD v = 0, cb = sizeof v;
    return RegGetValueW(HKEY_LOCAL_MACHINE, kTpmKey, name, RRF_RT_REG_DWORD, nullptr, &v, &cb) == ERROR_SUCCESS
               ? v
               : fallback;
}

// Present defaults to 1, so only an explicit 0 stored in the registry makes the TPM absent.
bool tpm_present() { return tpm_setting(W("Present"), 1) != 0; }

// Probes indices 0, 1, 2 and so on until PalEnumVirtualSmartCards fails. With three cards, indices
// 0 to 2 succeed and 3 fails, so the count is 3.
DWORD card_count() {
    PAL_SMART_CARD_INFO info;
    DWORD n = 0;
    while (PalEnumVirtualSmartCards(n, &info) == ERROR_SUCCESS) ++n;
    return n;
}

// A secret given as (bytes, size): absent only when optional, else min..max bytes.
bool secret_ok(const BYTE *p, DWORD cb, DWORD min, DWORD max, bool optional) {
    // A null pointer with size 0 is the absent case. A null pointer with a nonzero size, or any
    // size outside min..max, is rejected.
    if (!p && !cb) return optional;
    return p && cb >= min && cb <= max;
}

class Manager final : public pal::com::Object<ITpmVirtualSmartCardManager> {
public:
    HRESULT STDMETHODCALLTYPE CreateVirtualSmartCard(LPCWSTR name, BYTE alg, const BYTE *admin, DWORD cb_admin,
                                                     const BYTE *kcv, DWORD cb_kcv, const BYTE *puk, DWORD cb_puk,
                                                     const BYTE *pin, DWORD cb_pin, BOOL,
                                                     ITpmVirtualSmartCardManagerStatusCallback *, LPWSTR *instance,
                                                     BOOL *need_reboot) override {
        if (need_reboot) *need_reboot = FALSE;
        if (!instance) return E_POINTER;
        *instance = nullptr;
        // The admin key must be exactly 24 bytes, the PIN 8 to 127 bytes, and the PUK absent or 8
        // to 127 bytes. A name may have at most 63 characters, and a key check value needs bytes
        // whenever it has a size. For example, a 7-byte PIN gives E_INVALIDARG before the TPM is
        // consulted.
        if (alg != TPMVSC_DEFAULT_ADMIN_ALGORITHM_ID || !secret_ok(admin, cb_admin, 24, 24, false) ||
            (cb_kcv && !kcv) || !secret_ok(pin, cb_pin, 8, 127, false) || !secret_ok(puk, cb_puk, 8, 127, true) ||
            (name && pal::wview(name).size() > 63))
            return E_INVALIDARG;
        if (!tpm_present()) return TBS_E_TPM_NOT_FOUND;
        // With the default limit of 10, ten existing cards give 10 >= 10, so an eleventh is
        // refused.
        if (card_count() >= tpm_setting(W("MaxVirtualSmartCards"), kDefaultMaxCards))
            return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
        PAL_VIRTUAL_SMART_CARD card{};
        card.FriendlyName = name;
        card.Pin = pin;
        card.cbPin = cb_pin;
        card.Puk = puk;
        card.cbPuk = cb_puk;
        card.AdminKey = admin;
        card.cbAdminKey = cb_admin;
        card.Present = TRUE;
        WCHAR id[64];
        DWORD e = PalCreateVirtualSmartCard(&card, id, ARRAYSIZE(id));
        if (e) return e == ERROR_INVALID_PARAMETER ? E_INVALIDARG : HRESULT_FROM_WIN32(e);
        // The count includes the terminator, so a 10-character id copies 22 bytes.
        size_t bytes = (pal::wview(id).size() + 1) * sizeof(WCHAR);
        *instance = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (!*instance) {
            // Removes the card just created, so a failed allocation leaves no card whose id the
            // caller never received.
            PalRemoveVirtualSmartCard(id);
            return E_OUTOFMEMORY;
        }
        memcpy(*instance, id, bytes);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE DestroyVirtualSmartCard(LPCWSTR instance, ITpmVirtualSmartCardManagerStatusCallback *,
                                                      BOOL *need_reboot) override {
        if (need_reboot) *need_reboot = FALSE;
        // An empty string is rejected as well as null.
        if (!instance || !*instance) return E_INVALIDARG;
        if (!tpm_present()) return TBS_E_TPM_NOT_FOUND;
        DWORD e = PalRemoveVirtualSmartCard(instance);
        return e ? HRESULT_FROM_WIN32(e) : S_OK;
    }
};

const bool registered = pal::com::register_builtin(
    {CLSID_TpmVirtualSmartCardManager, [](REFIID riid, void **ppv) { return pal::com::create<Manager>(riid, ppv); },
     nullptr, true});

}  // namespace
