// The TPM virtual smart card manager. pal serves it itself (CLSID_TpmVirtualSmartCardManager) as a class for
// elevated callers: CoCreateInstance from a process that is not elevated gives E_ACCESSDENIED; the elevation moniker
// "Elevation:Administrator!new:{16A18E86-7F6E-4C20-AD89-4FFC0DB7A96A}" (CoGetObject, pal/com.h) gives it to an
// elevated process and HRESULT_FROM_WIN32(ERROR_CANCELLED) to others. Whether a process is elevated: env
// PAL_ELEVATED "1" or "0", else only LocalSystem is.
//
// The machine's TPM, HKLM\SOFTWARE\PalSimulation\Tpm:
//   Present               REG_DWORD  0: the machine has no TPM (create and destroy give TBS_E_TPM_NOT_FOUND)
//   MaxVirtualSmartCards  REG_DWORD  the most cards the machine holds (default 10)
// A card made here is a virtual card of pal/smartcard.h ("ROOT\SMARTCARDREADER\000N", present).
#pragma once

#include <windows.h>
#include <unknwn.h>

// This copy also stands in for the Windows SDK's when the system's code is compiled against MinGW-w64's Windows
// headers, which have no tpmvscmgr.h; there __uuidof comes from MinGW-w64's own declaration macro.
#ifndef PAL_DECLARE_UUIDOF_GUID
#define PAL_TPMVSC_UUIDOF_MINGW 1
#endif

interface ITpmVirtualSmartCardManagerStatusCallback;  // progress reports: pal calls none and takes NULL

#define TPMVSC_DEFAULT_ADMIN_ALGORITHM_ID 0x82  // triple DES: a 24-byte admin key

DEFINE_GUID(CLSID_TpmVirtualSmartCardManager, 0x16A18E86, 0x7F6E, 0x4C20, 0xAD, 0x89, 0x4F, 0xFC, 0x0D, 0xB7, 0xA9,
            0x6A);
DEFINE_GUID(IID_ITpmVirtualSmartCardManager, 0x112B1DFF, 0xD9DC, 0x41F7, 0x86, 0x9F, 0xD6, 0x7F, 0xEE, 0x7C, 0xB5,
            0x91);

MIDL_INTERFACE("112B1DFF-D9DC-41F7-869F-D67FEE7CB591")
ITpmVirtualSmartCardManager : public IUnknown {
public:
    // Argument checks (E_INVALIDARG): bAdminAlgId TPMVSC_DEFAULT_ADMIN_ALGORITHM_ID with a 24-byte admin key; the check
    // value absent or given with its bytes; PIN 8 to 127 bytes; PUK absent (NULL, 0) or 8 to 127 bytes; a friendly
    // name (NULL: "Virtual Smart Card") of at most 63 characters. ppszInstanceId NULL: E_POINTER; it receives a
    // CoTaskMemAlloc'd instance id. The card limit reached: HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA).
    // *pfNeedReboot (optional) is FALSE. fGenerate is accepted either way; pStatusCallback is not called.
    STDMETHOD(CreateVirtualSmartCard)(LPCWSTR pszFriendlyName, BYTE bAdminAlgId, const BYTE *pbAdminKey,
                                      DWORD cbAdminKey, const BYTE *pbAdminKcv, DWORD cbAdminKcv, const BYTE *pbPuk,
                                      DWORD cbPuk, const BYTE *pbPin, DWORD cbPin, BOOL fGenerate,
                                      ITpmVirtualSmartCardManagerStatusCallback *pStatusCallback,
                                      LPWSTR *ppszInstanceId, BOOL *pfNeedReboot) PURE;
    // Removes the card and its containers: HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for an unknown instance id,
    // E_INVALIDARG for NULL.
    STDMETHOD(DestroyVirtualSmartCard)(LPCWSTR pszInstanceId,
                                       ITpmVirtualSmartCardManagerStatusCallback *pStatusCallback,
                                       BOOL *pfNeedReboot) PURE;
};
class DECLSPEC_UUID("16A18E86-7F6E-4C20-AD89-4FFC0DB7A96A") TpmVirtualSmartCardManager;
#ifdef PAL_TPMVSC_UUIDOF_MINGW
__CRT_UUID_DECL(ITpmVirtualSmartCardManager, 0x112B1DFF, 0xD9DC, 0x41F7, 0x86, 0x9F, 0xD6, 0x7F, 0xEE, 0x7C, 0xB5, 0x91)
__CRT_UUID_DECL(TpmVirtualSmartCardManager, 0x16A18E86, 0x7F6E, 0x4C20, 0xAD, 0x89, 0x4F, 0xFC, 0x0D, 0xB7, 0xA9, 0x6A)
#else
PAL_DECLARE_UUIDOF_GUID(ITpmVirtualSmartCardManager, IID_ITpmVirtualSmartCardManager);
PAL_DECLARE_UUIDOF_GUID(TpmVirtualSmartCardManager, CLSID_TpmVirtualSmartCardManager);
#endif
