// CNG random numbers (bcrypt.h): the system-preferred generator, drawn from OpenSSL's RAND.
#pragma once

#include "pal/types.h"
#include "winerror.h"

typedef PVOID BCRYPT_HANDLE;
typedef PVOID BCRYPT_ALG_HANDLE;

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#define BCRYPT_RNG_USE_ENTROPY_IN_BUFFER 0x00000001

#define BCRYPT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// Only the system-preferred generator: hAlgorithm NULL with BCRYPT_USE_SYSTEM_PREFERRED_RNG. Without that flag
// a NULL handle gives STATUS_INVALID_HANDLE (pal opens no algorithm providers); the flag with a handle, other
// flags, or a NULL buffer with a non-zero count give STATUS_INVALID_PARAMETER. The buffer is untouched on failure.
// Returns an NTSTATUS and leaves the thread's last error alone.
PALAPI NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags);
