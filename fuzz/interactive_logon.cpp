// A packed interactive-unlock logon as LogonUI hands it to SetSerialization: UnpackUnlockLogonInPlace must
// either refuse the block or leave every text pointing wholly inside it, WCHAR-aligned.
#include <windows.h>
#include <ntsecapi.h>

#include "fuzz_support.h"
#include "logon_packing.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    twfuzz::DetachFromMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    std::unique_ptr<BYTE[]> block = twfuzz::ExactCopy(data, size);
    auto *logon = reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(block.get());
    if (!UnpackUnlockLogonInPlace(logon, static_cast<DWORD>(size))) return 0;
    for (const UNICODE_STRING *s : {&logon->Logon.LogonDomainName, &logon->Logon.UserName, &logon->Logon.Password}) {
        if (!s->Buffer) continue;
        twfuzz::TouchText(*s);
        twfuzz::Touch(s->Buffer, s->MaximumLength);
    }
    return 0;
}
