// The browser window library's trace log: its own module globals over the product's common writer.
#include "TraceLog.h"

#include <atomic>
#include <cstdarg>

namespace {

// Module globals: each program or library that links this keeps its own.
std::string ProductKeyName;
trace_writer::LogName LogName;
std::atomic<int> ConsoleEcho{0};

// Before any caller can log.
const struct ProductKeyNameAtLoad {
    ProductKeyNameAtLoad() { InitProductKeyName(); }
} productKeyNameAtLoad;

}  // namespace

void InitProductKeyName() { ProductKeyName = "Sentrel"; }

WString ProductKeyNameToWide() { return Utf8ToWide(ProductKeyName); }

void SetLogName(const std::string &name) { LogName.Set(name); }

void SetConsoleEcho(int flag) { ConsoleEcho = flag; }

HRESULT GetSettingValueW(LPCWSTR valueName, LPWSTR *value) {
    return ReadProductSettingW(ProductKeyName, valueName, value);
}

HRESULT LogMessage(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    HRESULT hr = trace_writer::WriteMessage(LogName, ConsoleEcho, GetSettingValueW, format, args);
    va_end(args);
    return hr;
}
