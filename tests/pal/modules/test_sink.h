// Where the test modules report their DllMain calls: a small shared library that the test programs
// and the modules both link, so the counts outlive a module's unloading.
#pragma once

#include <windows.h>

#define TW_SINK_API extern "C" __attribute__((visibility("default")))

// Called by a module's DllMain.
TW_SINK_API void tw_sink_dll_main(const char *module, DWORD reason, HINSTANCE instance);
// How often module's DllMain saw reason since the last reset.
TW_SINK_API int tw_sink_count(const char *module, DWORD reason);
// The handle module's DllMain received last (null if never).
TW_SINK_API HINSTANCE tw_sink_instance(const char *module);
TW_SINK_API void tw_sink_reset(void);
