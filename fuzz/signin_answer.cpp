// The identity server's answer to a QR sign-in poll, as far as the tile reads it outside its polling thread:
// whether it is the pending answer. Status picked by the first byte, body after it.
#include <windows.h>

#include "Signin.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    twfuzz::DetachFromMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const int kStatus[] = {400, 404, 200, 409};
    std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    IsSigninPendingAnswer(kStatus[data[0] % 4], body);
    return 0;
}
