// The offline-code broker's reply as the client reads it from the pipe (at most 255 bytes).
#include <windows.h>

#include "fuzz_support.h"
#include "offline_client.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    twfuzz::DetachFromMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kOfflineAuthReplyMaxBytes) return 0;
    std::unique_ptr<BYTE[]> reply = twfuzz::ExactCopy(data, size);
    int32_t remaining = 0;
    OfflineAuthResult result = ParseOfflineAuthReply(reinterpret_cast<const char *>(reply.get()), size, remaining);
    // The client picks its message by the result: nothing outside 0-4 may come back.
    if (static_cast<unsigned>(result) > OfflineAuthUnavailable) abort();
    return 0;
}
