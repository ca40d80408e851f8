// A module that reports its DllMain calls and reads its own resources through the handle DllMain got.
#include <windows.h>

#include <cstring>

#include "test_module_api.h"
#include "test_sink.h"

#ifndef TEST_MODULE_NAME
#error "TEST_MODULE_NAME names the module for the sink"
#endif
#ifndef TEST_MODULE_ATTACH_RESULT
// Used only when the build leaves TEST_MODULE_ATTACH_RESULT undefined. A build that sets it to
// FALSE makes the process-attach call report failure to the loader.
#define TEST_MODULE_ATTACH_RESULT TRUE
#endif

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Set only on process attach, so it stays null until then. Both TestModuleDllMainHandle and
// TestModuleReadResource read it.
HINSTANCE g_instance;
}

// Every call is reported to the sink before anything else, under TEST_MODULE_NAME. The sink
// therefore counts even an attach that returns FALSE.
BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID) {
    tw_sink_dll_main(TEST_MODULE_NAME, fdwReason, hinstDLL);
    if (fdwReason == DLL_PROCESS_ATTACH) {
        g_instance = hinstDLL;
        // Asks that thread attach and detach calls stop arriving, so later threads add nothing to
        // the sink's counts.
        DisableThreadLibraryCalls(hinstDLL);
        return TEST_MODULE_ATTACH_RESULT;
    }
    return TRUE;
}

EXPORT HMODULE TestModuleDllMainHandle(void) { return g_instance; }

// How a library finds its own handle without DllMain.
EXPORT HMODULE TestModuleSelf(void) {
    HMODULE self = nullptr;
    // FROM_ADDRESS treats the name argument as an address inside a module, here this function's
    // own address. UNCHANGED_REFCOUNT leaves the load count alone, so the caller must not free the
    // handle.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&TestModuleSelf), &self))
        return nullptr;
    return self;
}

// Returns the full resource size even when only cap bytes were copied, so a result above cap means
// truncation. A result of 0 means the resource was not found or not loaded.
EXPORT DWORD TestModuleReadResource(WORD id, BYTE *out, DWORD cap) {
    HRSRC res = FindResourceW(g_instance, MAKEINTRESOURCEW(id), RT_RCDATA);
    if (!res) return 0;
    HGLOBAL loaded = LoadResource(g_instance, res);
    const void *bytes = LockResource(loaded);
    DWORD size = SizeofResource(g_instance, res);
    if (!bytes) return 0;
    memcpy(out, bytes, size < cap ? size : cap);
    return size;
}
