// Smart cards (winscard.h): the machine's smart-card readers, each a TPM virtual smart card.
//
// A card is machine state ($PAL_ROOT/keystore.db): its device instance id ("ROOT\SMARTCARDREADER\0000"), the
// reader that holds it ("Microsoft Virtual Smart Card 0"), the card name ("Identity Device (Microsoft Generic
// Profile)"), PIN, PUK and admin key (kept as salted hashes), a PIN retry counter, a present flag, a device problem
// code and its key containers (pal/csp.h). A card that is not present has no reader: lists leave it out and its
// containers cannot be reached. The resource manager can be switched off (PalSetSmartCardService), as when the
// Smart Card service is stopped.
//
// The SCard functions return their result (SCARD_S_SUCCESS or an SCARD_E_ / SCARD_W_ code) and leave the
// thread's last error alone. Buffer protocol of the lists and names (characters; a multi-string ends with an
// extra NUL): the buffer NULL gives the size in *pcch; *pcch == SCARD_AUTOALLOCATE makes the buffer argument an
// LPWSTR* that receives a new block (freed with SCardFreeMemory); a buffer too small gives
// SCARD_E_INSUFFICIENT_BUFFER with the size needed in *pcch.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

typedef ULONG_PTR SCARDCONTEXT, *PSCARDCONTEXT, *LPSCARDCONTEXT;
typedef ULONG_PTR SCARDHANDLE, *PSCARDHANDLE, *LPSCARDHANDLE;
typedef const BYTE *LPCBYTE;

#define SCARD_AUTOALLOCATE ((DWORD)(-1))

#define SCARD_SCOPE_USER 0
#define SCARD_SCOPE_TERMINAL 1
#define SCARD_SCOPE_SYSTEM 2

#define SCARD_SHARE_EXCLUSIVE 1
#define SCARD_SHARE_SHARED 2
#define SCARD_SHARE_DIRECT 3

#define SCARD_PROTOCOL_UNDEFINED 0x00000000
#define SCARD_PROTOCOL_T0 0x00000001
#define SCARD_PROTOCOL_T1 0x00000002
#define SCARD_PROTOCOL_RAW 0x00010000
#define SCARD_PROTOCOL_Tx (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)

#define SCARD_LEAVE_CARD 0
#define SCARD_RESET_CARD 1
#define SCARD_UNPOWER_CARD 2
#define SCARD_EJECT_CARD 3

#define SCARD_UNKNOWN 0
#define SCARD_ABSENT 1
#define SCARD_PRESENT 2
#define SCARD_SWALLOWED 3
#define SCARD_POWERED 4
#define SCARD_NEGOTIABLE 5
#define SCARD_SPECIFIC 6

#define SCARD_PROVIDER_PRIMARY 1
#define SCARD_PROVIDER_CSP 2
#define SCARD_PROVIDER_KSP 3

#define SCARD_ATR_LENGTH 33

// dwScope SCARD_SCOPE_USER or SCARD_SCOPE_SYSTEM (else SCARD_E_INVALID_VALUE); SCARD_E_NO_SERVICE while the
// resource manager is off.
PALAPI LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2,
                                  LPSCARDCONTEXT phContext);
// SCARD_E_INVALID_HANDLE for a context that is not open.
PALAPI LONG SCardReleaseContext(SCARDCONTEXT hContext);
PALAPI LONG SCardIsValidContext(SCARDCONTEXT hContext);
// Frees a block that SCARD_AUTOALLOCATE made.
PALAPI LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem);

// The readers of the present cards, in the order of their numbers; mszGroups is not looked at.
// SCARD_E_NO_READERS_AVAILABLE when there is none.
PALAPI LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders, LPDWORD pcchReaders);
// The reader of the present card with that device instance id (case ignored);
// SCARD_E_NO_READERS_AVAILABLE when there is none.
PALAPI LONG SCardListReadersWithDeviceInstanceIdW(SCARDCONTEXT hContext, LPCWSTR szDeviceInstanceId,
                                                  LPWSTR mszReaders, LPDWORD pcchReaders);
// The card types the machine knows: the names of its cards and the generic TPM virtual smart card profile.
// With pbAtr only those with that ATR (all cards here share one). Interfaces are not looked at.
PALAPI LONG SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID rgquidInterfaces,
                            DWORD cguidInterfaceCount, LPWSTR mszCards, LPDWORD pcchCards);
// SCARD_PROVIDER_CSP: "Microsoft Base Smart Card Crypto Provider"; SCARD_PROVIDER_KSP: "Microsoft Smart Card Key
// Storage Provider"; another provider id SCARD_E_INVALID_PARAMETER; a card type the machine does not know
// SCARD_E_UNKNOWN_CARD.
PALAPI LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName, DWORD dwProviderId,
                                          LPWSTR szProvider, LPDWORD pcchProvider);

// A connection to the card in a reader (SCARD_E_UNKNOWN_READER when no present card has that reader). Protocol
// T1 when asked for, else T0; SCARD_E_PROTO_MISMATCH when neither is. Shares are not enforced.
PALAPI LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                          LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol);
// The reader name (multi-string, size protocol above), SCARD_SPECIFIC, the protocol and the ATR (*pcbAtrLen bytes
// in, the length out; SCARD_E_INSUFFICIENT_BUFFER when short). SCARD_W_REMOVED_CARD once the card went away.
PALAPI LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                         LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen);
PALAPI LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition);

#define SCardListReaders SCardListReadersW
#define SCardListReadersWithDeviceInstanceId SCardListReadersWithDeviceInstanceIdW
#define SCardListCards SCardListCardsW
#define SCardGetCardTypeProviderName SCardGetCardTypeProviderNameW
#define SCardConnect SCardConnectW
#define SCardStatus SCardStatusW

// ---- pal: the machine's cards (used by the machine tool, the TPM card manager and tests) ----
// Each returns a Win32 error (the thread's last error is not part of the answer). Card secrets are bytes: PIN 4 to
// 127, PUK none or 8 to 127, admin key none or 24.

typedef struct _PAL_VIRTUAL_SMART_CARD {
    LPCWSTR FriendlyName;  // NULL: "Virtual Smart Card"
    const BYTE *Pin;
    DWORD cbPin;
    const BYTE *Puk;
    DWORD cbPuk;
    const BYTE *AdminKey;
    DWORD cbAdminKey;
    DWORD PinRetries;  // wrong PINs before the card blocks; 0: 5
    BOOL Present;
    DWORD ProblemCode;  // the device's problem number (0: none)
} PAL_VIRTUAL_SMART_CARD;

// Makes a card with the lowest free number N: "ROOT\SMARTCARDREADER\" and N in four digits, in the reader
// "Microsoft Virtual Smart Card N". Its instance id goes to InstanceId (ERROR_INSUFFICIENT_BUFFER when it does not
// fit; the card is made all the same). ERROR_INVALID_PARAMETER for secrets out of range.
PALAPI DWORD PalCreateVirtualSmartCard(const PAL_VIRTUAL_SMART_CARD *Card, LPWSTR InstanceId, DWORD cchInstanceId);
// Removes the card and every container on it; ERROR_NOT_FOUND when there is none.
PALAPI DWORD PalRemoveVirtualSmartCard(LPCWSTR InstanceId);

#define PAL_CARD_SET_PRESENT 0x01  // Present
#define PAL_CARD_SET_PROBLEM 0x02  // ProblemCode
#define PAL_CARD_SET_PIN 0x04      // a new PIN (the retries refilled)
#define PAL_CARD_SET_RETRIES 0x08  // PinRetries: the most wrong PINs, and the retries refilled (unblocks)
typedef struct _PAL_VIRTUAL_SMART_CARD_CHANGE {
    DWORD Fields;  // PAL_CARD_SET_*
    BOOL Present;
    DWORD ProblemCode;
    const BYTE *Pin;
    DWORD cbPin;
    DWORD PinRetries;
} PAL_VIRTUAL_SMART_CARD_CHANGE;
// ERROR_NOT_FOUND for an unknown card, ERROR_INVALID_PARAMETER for a PIN or retry count out of range.
PALAPI DWORD PalSetVirtualSmartCard(LPCWSTR InstanceId, const PAL_VIRTUAL_SMART_CARD_CHANGE *Change);
// What the user types when a CSP that may prompt asks for this card's PIN: PinAnswer (ANSI), or NULL to cancel
// the prompt (the default).
PALAPI DWORD PalSetSmartCardPinPrompt(LPCWSTR InstanceId, LPCSTR PinAnswer);
// Starts or stops the smart-card resource manager (SCardEstablishContext gives SCARD_E_NO_SERVICE while stopped).
PALAPI DWORD PalSetSmartCardService(BOOL Running);

typedef struct _PAL_SMART_CARD_INFO {
    WCHAR InstanceId[64];
    WCHAR ReaderName[64];
    WCHAR CardName[64];
    WCHAR FriendlyName[64];
    BOOL Present;
    DWORD ProblemCode;
    DWORD PinRetriesLeft;  // 0: blocked
    DWORD PinRetries;
} PAL_SMART_CARD_INFO;
// The Index-th card in the order of their numbers (present or not); ERROR_NO_MORE_ITEMS past the last.
PALAPI DWORD PalEnumVirtualSmartCards(DWORD Index, PAL_SMART_CARD_INFO *Info);
// The Index-th container of a card in the order they were made (ERROR_NO_MORE_ITEMS past the last; ERROR_NOT_FOUND
// for an unknown card; ERROR_INSUFFICIENT_BUFFER when the name does not fit cchName characters).
PALAPI DWORD PalEnumSmartCardContainers(LPCWSTR InstanceId, DWORD Index, LPWSTR Name, DWORD cchName);
// The certificate of a container's key (KeySpec AT_KEYEXCHANGE or AT_SIGNATURE), present card or not;
// ERROR_NOT_FOUND when the card, container, key or certificate is missing; ERROR_MORE_DATA (with the size) when
// the buffer is too small, pbCert NULL for the size.
PALAPI DWORD PalGetSmartCardCertificate(LPCWSTR InstanceId, LPCWSTR Container, DWORD KeySpec, BYTE *pbCert,
                                        DWORD *pcbCert);
