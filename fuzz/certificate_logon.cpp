// A packed certificate logon as the package side receives it: RemapPointer must either refuse the submit
// buffer or leave every text and the CSP data wholly inside it, and the record it hands on must trace
// without reading outside what it declares.
#include <windows.h>
#include <ntsecapi.h>

#include "Package.h"
#include "Tracing.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    twfuzz::DetachFromMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    std::unique_ptr<BYTE[]> block = twfuzz::ExactCopy(data, size);
    auto *logon = reinterpret_cast<KERB_CERTIFICATE_UNLOCK_LOGON *>(block.get());
    if (RemapPointer(logon, block.get(), static_cast<ULONG>(size)) != 0) return 0;
    for (const UNICODE_STRING *s : {&logon->Logon.DomainName, &logon->Logon.UserName, &logon->Logon.Pin}) {
        if (!s->Buffer) continue;
        twfuzz::TouchText(*s);
        twfuzz::Touch(s->Buffer, s->MaximumLength);
    }
    if (logon->Logon.CspData) twfuzz::Touch(logon->Logon.CspData, logon->Logon.CspDataLength);
    TARNWICKDebugPrintTARNWICKUnlockLogonStruct(TARNWICK_LEVEL_VERBOSE, logon);
    return 0;
}
