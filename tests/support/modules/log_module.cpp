// A small shared library that carries its own copy of the support library, as each deliverable does.
#include <windows.h>

#include "trace_log.h"
#include "wide_string.h"

extern "C" __attribute__((visibility("default"))) void TraceModuleSetLogName(const char *name) { SetLogName(name); }

extern "C" __attribute__((visibility("default"))) HRESULT TraceModuleLog(const char *text) {
    return LogMessage(W("%S"), text);
}
