// The CSP information block of a certificate logon: ValidateCspInfoStructure reads at most the bytes it is
// given and needs no alignment (inside a packed logon the block starts at an even offset only).
#include <windows.h>
#include <ntsecapi.h>

#include "Diagnostics.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    twfuzz::DetachFromMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu - 2) return 0;
    // Two bytes in, as behind a domain of one character: the block is WCHAR- but not DWORD-aligned.
    std::unique_ptr<BYTE[]> copy(new BYTE[size + 2]);
    if (size) memcpy(copy.get() + 2, data, size);
    ValidateCspInfoStructure(reinterpret_cast<const KERB_SMARTCARD_CSP_INFO *>(copy.get() + 2),
                             static_cast<DWORD>(size));
    return 0;
}
