// Exports of the test modules pal_testmod_a, pal_testmod_b and pal_testmod_fail (one source, built three
// times with different names, resources and DllMain answers).
#pragma once

#include <windows.h>

typedef HMODULE (*TestModuleHandleFn)(void);
// Size of RT_RCDATA id in the module's own resources (found with the DllMain handle), copied to out.
typedef DWORD (*TestModuleReadResourceFn)(WORD id, BYTE *out, DWORD cap);

#define TEST_RCDATA_ID 5
#define TEST_STRING_ID 100
