// ETW trace sessions (controller side): StartTrace, ControlTrace, EnableTraceEx/EnableTraceEx2.
//
// A session is machine-wide state under $PAL_ROOT/etw/sessions/, so a session started by one process is seen
// by all. Enabling a provider in a session enables it through pal's ETW provider mechanism (pal/etw.h), so
// every registration on the machine starts writing its events; the session's log file is the sink: on a
// flush or stop it receives, as UTF-8 lines, the events its providers wrote since they were enabled in it.
// The file is a text log, not the binary .etl format. Real-time consumers do not exist here.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/etw.h"

typedef ULONG64 TRACEHANDLE, *PTRACEHANDLE;

typedef struct _WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    union {
        ULONG64 HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;
        };
    };
    union {
        HANDLE KernelHandle;
        LARGE_INTEGER TimeStamp;
    };
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;

#define WNODE_FLAG_TRACED_GUID 0x00020000

typedef struct _EVENT_TRACE_PROPERTIES {
    WNODE_HEADER Wnode;
    ULONG BufferSize;
    ULONG MinimumBuffers;
    ULONG MaximumBuffers;
    ULONG MaximumFileSize;  // MB; 0 is no limit
    ULONG LogFileMode;
    ULONG FlushTimer;
    ULONG EnableFlags;
    union {
        LONG AgeLimit;
        LONG FlushThreshold;
    };
    ULONG NumberOfBuffers;
    ULONG FreeBuffers;
    ULONG EventsLost;
    ULONG BuffersWritten;
    ULONG LogBuffersLost;
    ULONG RealTimeBuffersLost;
    HANDLE LoggerThreadId;
    ULONG LogFileNameOffset;  // from the start of the block; 0: none
    ULONG LoggerNameOffset;
} EVENT_TRACE_PROPERTIES, *PEVENT_TRACE_PROPERTIES;

#define EVENT_TRACE_FILE_MODE_NONE 0x00000000
#define EVENT_TRACE_FILE_MODE_SEQUENTIAL 0x00000001
#define EVENT_TRACE_FILE_MODE_CIRCULAR 0x00000002
#define EVENT_TRACE_FILE_MODE_APPEND 0x00000004
#define EVENT_TRACE_FILE_MODE_NEWFILE 0x00000008
#define EVENT_TRACE_FILE_MODE_PREALLOCATE 0x00000020
#define EVENT_TRACE_REAL_TIME_MODE 0x00000100
#define EVENT_TRACE_DELAY_OPEN_FILE_MODE 0x00000200
#define EVENT_TRACE_BUFFERING_MODE 0x00000400
#define EVENT_TRACE_PRIVATE_LOGGER_MODE 0x00000800
#define EVENT_TRACE_ADD_HEADER_MODE 0x00001000

#define EVENT_TRACE_CONTROL_QUERY 0
#define EVENT_TRACE_CONTROL_STOP 1
#define EVENT_TRACE_CONTROL_UPDATE 2
#define EVENT_TRACE_CONTROL_FLUSH 3

#define ENABLE_TRACE_PARAMETERS_VERSION 1
#define ENABLE_TRACE_PARAMETERS_VERSION_2 2
typedef struct _ENABLE_TRACE_PARAMETERS {
    ULONG Version;
    ULONG EnableProperty;
    ULONG ControlFlags;
    GUID SourceId;
    PEVENT_FILTER_DESCRIPTOR EnableFilterDesc;
    ULONG FilterDescCount;
} ENABLE_TRACE_PARAMETERS, *PENABLE_TRACE_PARAMETERS;

// Results are Win32 error codes. StartTraceW: ERROR_ALREADY_EXISTS for a running session of that name (names
// compare without case); ERROR_BAD_LENGTH when Wnode.BufferSize is short of the block or of the names at
// their offsets; ERROR_INVALID_PARAMETER without WNODE_FLAG_TRACED_GUID, without a log file in a mode that is
// not real-time or buffering; ERROR_BAD_PATHNAME for a log file with no place on the machine. The log file
// is created (truncated, or kept with FILE_MODE_APPEND) at start, or at the first flush with
// DELAY_OPEN_FILE_MODE. The session name is copied to LoggerNameOffset when one is given.
PALAPI ULONG StartTraceW(PTRACEHANDLE TraceHandle, LPCWSTR InstanceName, PEVENT_TRACE_PROPERTIES Properties);
// The session by handle, or by name when the handle is 0; ERROR_WMI_INSTANCE_NOT_FOUND when there is none.
// QUERY and UPDATE report the session; FLUSH writes pending events to the log file; STOP flushes, disables
// its providers (unless another session still enables them) and ends the session. Properties receives the
// session's settings and EventsLost (events past MaximumFileSize).
PALAPI ULONG ControlTraceW(TRACEHANDLE TraceHandle, LPCWSTR InstanceName, PEVENT_TRACE_PROPERTIES Properties,
                           ULONG ControlCode);
// EVENT_CONTROL_CODE_ENABLE_PROVIDER / _DISABLE_PROVIDER / _CAPTURE_STATE. A provider enabled by several
// sessions gets the highest level and the union of their any-keyword masks.
PALAPI ULONG EnableTraceEx2(TRACEHANDLE TraceHandle, LPCGUID ProviderId, ULONG ControlCode, UCHAR Level,
                            ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword, ULONG Timeout,
                            PENABLE_TRACE_PARAMETERS EnableParameters);
PALAPI ULONG EnableTraceEx(LPCGUID ProviderId, LPCGUID SourceId, TRACEHANDLE TraceHandle, ULONG IsEnabled,
                           UCHAR Level, ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword, ULONG EnableProperty,
                           PEVENT_FILTER_DESCRIPTOR EnableFilterDesc);

#define StartTrace StartTraceW
#define ControlTrace ControlTraceW
