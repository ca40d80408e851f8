// A stored-credential message as the TARNWICKAP stand-in reads it. The caller's addresses at 16 (password) and
// 32 (certificate) are taken from the input as offsets from the buffer's start, so they land inside, at its
// edges and, wrapping, anywhere outside it.
#include <windows.h>

#include <vector>

#include "fuzz_support.h"
#include "messages.h"
#include "tarnwickap.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    twfuzz::DetachFromMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The call refuses a buffer shorter than the header before it looks at the message.
    if (size < tarnwickap::kHeaderSize || size > 0xFFFFFFFFu) return 0;
    std::unique_ptr<BYTE[]> buffer = twfuzz::ExactCopy(data, size);
    for (size_t field : {size_t(16), size_t(32)}) {
        uint64_t offset;
        memcpy(&offset, buffer.get() + field, sizeof offset);
        uint64_t address = reinterpret_cast<uintptr_t>(buffer.get()) + offset;
        memcpy(buffer.get() + field, &address, sizeof address);
    }
    ULONG length = static_cast<ULONG>(size);
    const BYTE *cert = nullptr;
    size_t certLength = 0;
    if (tarnwickap::CertificateOf(buffer.get(), length, &cert, &certLength)) twfuzz::Touch(cert, certLength);
    std::vector<WCHAR> password;
    if (tarnwickap::PasswordOf(buffer.get(), length, &password) && password.back() != 0) abort();
    return 0;
}
