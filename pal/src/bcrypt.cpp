// CNG's system-preferred random generator on OpenSSL's RAND.
#include "pal/bcrypt.h"

#include <openssl/rand.h>

#include <climits>

PALAPI NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG count, ULONG flags) {
    if (!(flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG)) return algorithm ? STATUS_INVALID_PARAMETER : STATUS_INVALID_HANDLE;
    if (algorithm || (flags & ~ULONG(BCRYPT_USE_SYSTEM_PREFERRED_RNG | BCRYPT_RNG_USE_ENTROPY_IN_BUFFER)) ||
        (!buffer && count))
        return STATUS_INVALID_PARAMETER;
    // RAND_bytes takes an int count: fill large buffers in pieces.
    while (count > 0) {
        int n = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(buffer, n) != 1) return STATUS_UNSUCCESSFUL;
        buffer += n;
        count -= static_cast<ULONG>(n);
    }
    return STATUS_SUCCESS;
}
