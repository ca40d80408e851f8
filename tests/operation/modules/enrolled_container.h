// What an enrolment leaves on the machine's first virtual smart card: a new container whose AT_SIGNATURE key holds a
// certificate naming the user (as its user principal name), written after the default card PIN was presented.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include <string>

#include "test_util.h"
#include "twca.h"

namespace optest {

// False when the machine has no card or the card refused.
inline bool WriteEnrolledContainer(LPCWSTR userName) {
    PAL_SMART_CARD_INFO card{};
    if (PalEnumVirtualSmartCards(0, &card) != ERROR_SUCCESS) return false;
    const WString reader = u"\\\\.\\" + WString(card.ReaderName) + u"\\";
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextW(&h, reader.c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT)) return false;
    const BOOL authenticated = CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>("30571948"), 0);
    CryptReleaseContext(h, 0);
    if (!authenticated ||
        !CryptAcquireContextW(&h, reader.c_str(), MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_NEWKEYSET))
        return false;
    twca::CertSpec spec;
    spec.common_name = tw::testing::Narrow(userName);
    spec.upn = spec.common_name;
    twca::Issued issued;
    std::string error;
    HCRYPTKEY key = 0;
    bool written = false;
    if (twca::IssueCertificate(spec, nullptr, &issued, &error) && CryptGenKey(h, AT_SIGNATURE, 1024u << 16, &key)) {
        written = CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(issued.der.data()), 0) != FALSE;
        CryptDestroyKey(key);
    }
    CryptReleaseContext(h, 0);
    return written;
}

}  // namespace optest
