// ETW provider API (manifest-free subset): registration, enable callbacks, event strings and events.
// A trace session is simulated by $PAL_ROOT/etw/<provider guid>.enabled ("<level> 0x<keywords>"); events
// of an enabled provider are appended as UTF-8 lines to $PAL_ROOT/etw/<provider guid>.log.
#pragma once

#include "pal/types.h"
#include "winerror.h"

typedef ULONGLONG REGHANDLE, *PREGHANDLE;

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

#define EVENT_CONTROL_CODE_DISABLE_PROVIDER 0
#define EVENT_CONTROL_CODE_ENABLE_PROVIDER 1
#define EVENT_CONTROL_CODE_CAPTURE_STATE 2

typedef struct _EVENT_DESCRIPTOR {
    USHORT Id;
    UCHAR Version;
    UCHAR Channel;
    UCHAR Level;
    UCHAR Opcode;
    USHORT Task;
    ULONGLONG Keyword;
} EVENT_DESCRIPTOR, *PEVENT_DESCRIPTOR;
typedef const EVENT_DESCRIPTOR *PCEVENT_DESCRIPTOR;

typedef struct _EVENT_DATA_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Reserved;
} EVENT_DATA_DESCRIPTOR, *PEVENT_DATA_DESCRIPTOR;

typedef struct _EVENT_FILTER_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Type;
} EVENT_FILTER_DESCRIPTOR, *PEVENT_FILTER_DESCRIPTOR;

typedef void(WINAPI *PENABLECALLBACK)(LPCGUID SourceId, ULONG IsEnabled, UCHAR Level, ULONGLONG MatchAnyKeyword,
                                      ULONGLONG MatchAllKeyword, PEVENT_FILTER_DESCRIPTOR FilterData,
                                      PVOID CallbackContext);

inline void EventDescCreate(PEVENT_DESCRIPTOR d, USHORT id, UCHAR version, UCHAR channel, UCHAR level, USHORT task,
                            UCHAR opcode, ULONGLONG keyword) {
    d->Id = id;
    d->Version = version;
    d->Channel = channel;
    d->Level = level;
    d->Task = task;
    d->Opcode = opcode;
    d->Keyword = keyword;
}
inline void EventDataDescCreate(PEVENT_DATA_DESCRIPTOR d, const void *data, ULONG size) {
    d->Ptr = reinterpret_cast<ULONGLONG>(data);
    d->Size = size;
    d->Reserved = 0;
}

// Results are Win32 error codes; the last error is left alone, as on Windows.
PALAPI ULONG EventRegister(LPCGUID ProviderId, PENABLECALLBACK EnableCallback, PVOID CallbackContext,
                           PREGHANDLE RegHandle);
PALAPI ULONG EventUnregister(REGHANDLE RegHandle);
PALAPI BOOLEAN EventEnabled(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor);
PALAPI BOOLEAN EventProviderEnabled(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword);
PALAPI ULONG EventWriteString(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword, PCWSTR String);
PALAPI ULONG EventWrite(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, ULONG UserDataCount,
                        PEVENT_DATA_DESCRIPTOR UserData);

// Test/tool side of a trace session: enable (write the .enabled file) or disable (remove it) a provider
// on the simulated machine, and call the enable callbacks of this process's registrations of it.
PALAPI ULONG PalEtwEnableProvider(LPCGUID ProviderId, UCHAR Level, ULONGLONG Keywords);
PALAPI ULONG PalEtwDisableProvider(LPCGUID ProviderId);
