// BSTR and HRESULT helpers of the CertEnroll objects.
#include <openssl/crypto.h>

#include "certenroll/certenroll_internal.h"

namespace pal::certenroll {

// A value with the high bit set is already an HRESULT. Others are wrapped, so ERROR_ACCESS_DENIED
// (5) becomes 0x80070005. No recorded error gives E_FAIL, so a failure never reads as success.
HRESULT last_error_hr() {
    DWORD e = GetLastError();
    if (e == ERROR_SUCCESS) return E_FAIL;
    return (e & 0x80000000u) ? static_cast<HRESULT>(e) : HRESULT_FROM_WIN32(e);
}

// A null BSTR reads as empty. The length comes from the BSTR, so embedded nulls are kept.
WString text_of(BSTR b) { return b ? WString(b, SysStringLen(b)) : WString(); }

HRESULT give_text(const WString &text, BSTR *out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT give_bytes(const std::string &bytes, BSTR *out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

void wipe(std::string *s) {
    // The bytes are zeroed before clear, so the old content does not stay in the buffer.
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    s->clear();
}

}  // namespace pal::certenroll
