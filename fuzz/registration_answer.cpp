// The identity server's answer to the device registration: status in the first two bytes, body after them.
#include <windows.h>

#include "device_registration.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    twfuzz::DetachFromMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // Mostly 200, so the members are reached; any other status as well.
    int status = data[0] < 0xC0 ? 200 : 100 + (data[0] << 8 | data[1]) % 500;
    std::string body(reinterpret_cast<const char *>(data) + 2, size - 2);
    DeviceRegistrationAnswer answer;
    if (ParseDeviceRegistrationAnswer(status, body, "https://server/api/v1.4/user-devices", answer) &&
        !IsValidServerId(answer.userDeviceId))
        abort();  // the id becomes part of registry paths
    return 0;
}
