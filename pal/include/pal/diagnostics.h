// Error texts, message boxes and crash dumps: FormatMessage with the system's and a module's message table,
// MessageBoxW with no desktop to show it on (and the answers the machine gives its dialogs), and
// MiniDumpWriteDump writing a small dump without memory.
#pragma once

#include <cstdarg>

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

// ---- FormatMessage ----
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#ifndef LANG_ENGLISH
#define LANG_ENGLISH 0x09
#endif
#ifndef SUBLANG_DEFAULT
#define SUBLANG_DEFAULT 0x01
#endif
#ifndef PRIMARYLANGID
#define PRIMARYLANGID(l) ((WORD)(l) & 0x3ff)
#endif

// The message table a module carries as RT_MESSAGETABLE resource 1 (the documented image layout).
typedef struct _MESSAGE_RESOURCE_ENTRY {
    WORD Length;  // of the whole entry, text included
    WORD Flags;   // MESSAGE_RESOURCE_UNICODE: UTF-16 text, else narrow
    BYTE Text[1];
} MESSAGE_RESOURCE_ENTRY, *PMESSAGE_RESOURCE_ENTRY;
#define MESSAGE_RESOURCE_UNICODE 0x0001
typedef struct _MESSAGE_RESOURCE_BLOCK {
    DWORD LowId;
    DWORD HighId;
    DWORD OffsetToEntries;  // from the start of the table
} MESSAGE_RESOURCE_BLOCK, *PMESSAGE_RESOURCE_BLOCK;
typedef struct _MESSAGE_RESOURCE_DATA {
    DWORD NumberOfBlocks;
    MESSAGE_RESOURCE_BLOCK Blocks[1];
} MESSAGE_RESOURCE_DATA, *PMESSAGE_RESOURCE_DATA;

// Sources: FROM_STRING (lpSource is the text), FROM_HMODULE (lpSource is the module; NULL is the process
// image) and/or FROM_SYSTEM (the system's table of Win32 errors and common HRESULTs). dwLanguageId 0, neutral
// or English. Without ALLOCATE_BUFFER nSize is the buffer's size in characters and a text that does not fit
// gives ERROR_INSUFFICIENT_BUFFER; with it, *(LPWSTR *)lpBuffer receives a LocalAlloc'd text (null on
// failure) of at least nSize characters. Inserts %1..%99 (optionally %n!fmt!) take their values from
// Arguments (a va_list *) or, with ARGUMENT_ARRAY, from an array of DWORD_PTR. An unknown id gives
// ERROR_MR_MID_NOT_FOUND, a module without a message table ERROR_RESOURCE_TYPE_NOT_FOUND.
PALAPI DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, va_list *Arguments);
PALAPI DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                            DWORD nSize, va_list *Arguments);
#define FormatMessage FormatMessageW

// ---- The debugger's output (debugapi.h) ----
// No debugger is ever attached: the text goes to standard error as one line ("[debug] " and the text), so a
// program's debug output lands where its other diagnostics do. The last error is left alone.
PALAPI void OutputDebugStringW(LPCWSTR lpOutputString);
PALAPI void OutputDebugStringA(LPCSTR lpOutputString);
#define OutputDebugString OutputDebugStringW

// ---- MessageBox ----
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_CANCELTRYCONTINUE 0x00000006u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0u
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFBUTTON4 0x00000300u
#define MB_DEFMASK 0x00000F00u
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u
#define MB_SERVICE_NOTIFICATION 0x00200000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDTRYAGAIN 10
#define IDCONTINUE 11

// Services and LogonUI have no desktop to show a box on: the box is recorded as one line in
// $PAL_ROOT/ui/messagebox.log ("<UTC time> <pid> 0x<type> 0x<owner> <caption>\t<text>", with CR, LF, tab
// and backslash written as \r \n \t \\) and answered with the machine's answer for "MessageBox" (a button id
// in decimal, "2" for IDCANCEL) when the box has that button, else with its default button. An unknown button
// set or default button gives 0 and ERROR_INVALID_MSGBOX_STYLE.
PALAPI int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
#define MessageBox MessageBoxW

// The machine's answer to a kind of dialog: "MessageBox" here, "ViewCertificate" and "SelectCertificate" in
// pal/cryptui.h (each dialog says what answers it takes). Every such dialog that any process of the machine shows
// afterwards takes it; NULL removes it, and the dialog answers as its own default says. The kind is 1 to 32
// letters (without case); the answer at most 256 characters without control characters (ERROR_INVALID_PARAMETER
// otherwise). Kept in $PAL_ROOT/ui/answers/<kind>.txt. Returns a Win32 error (ERROR_PATH_NOT_FOUND without a
// machine).
PALAPI DWORD PalSetDialogAnswer(LPCSTR Dialog, LPCWSTR Answer);

// ---- exceptions (winnt.h) ----
#ifndef PAL_EXCEPTION_POINTERS_DEFINED
#define PAL_EXCEPTION_POINTERS_DEFINED
#define EXCEPTION_MAXIMUM_PARAMETERS 15
typedef struct _EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    struct _EXCEPTION_RECORD *ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;
typedef struct _CONTEXT CONTEXT, *PCONTEXT;  // processor state; opaque here
typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)
#endif

// ---- minidumps (dbghelp.h) ----
typedef enum _MINIDUMP_TYPE {
    MiniDumpNormal = 0x00000000,
    MiniDumpWithDataSegs = 0x00000001,
    MiniDumpWithFullMemory = 0x00000002,
    MiniDumpWithHandleData = 0x00000004,
    MiniDumpFilterMemory = 0x00000008,
    MiniDumpScanMemory = 0x00000010,
    MiniDumpWithUnloadedModules = 0x00000020,
    MiniDumpWithIndirectlyReferencedMemory = 0x00000040,
    MiniDumpFilterModulePaths = 0x00000080,
    MiniDumpWithProcessThreadData = 0x00000100,
    MiniDumpWithPrivateReadWriteMemory = 0x00000200,
    MiniDumpWithoutOptionalData = 0x00000400,
    MiniDumpWithFullMemoryInfo = 0x00000800,
    MiniDumpWithThreadInfo = 0x00001000,
    MiniDumpWithCodeSegs = 0x00002000,
    MiniDumpWithoutAuxiliaryState = 0x00004000,
    MiniDumpWithFullAuxiliaryState = 0x00008000,
    MiniDumpWithPrivateWriteCopyMemory = 0x00010000,
    MiniDumpIgnoreInaccessibleMemory = 0x00020000,
    MiniDumpWithTokenInformation = 0x00040000,
} MINIDUMP_TYPE;

#pragma pack(push, 4)
typedef struct _MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    PEXCEPTION_POINTERS ExceptionPointers;
    BOOL ClientPointers;
} MINIDUMP_EXCEPTION_INFORMATION, *PMINIDUMP_EXCEPTION_INFORMATION;
#pragma pack(pop)
typedef struct _MINIDUMP_USER_STREAM_INFORMATION MINIDUMP_USER_STREAM_INFORMATION,
    *PMINIDUMP_USER_STREAM_INFORMATION;
typedef struct _MINIDUMP_CALLBACK_INFORMATION MINIDUMP_CALLBACK_INFORMATION, *PMINIDUMP_CALLBACK_INFORMATION;

// Writes a minidump of this process to hFile: the header, a misc-info stream (process id and times) and,
// when ExceptionParam is given, an exception stream with the exception record (no context). Process memory
// is never written: types that ask for memory contents (data or code segments, full, private, indirectly
// referenced memory) fail with HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED). As on Windows, the last error on
// failure is an HRESULT. Only the current process can be dumped (another: E_INVALIDARG).
PALAPI BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                              PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                              PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                              PMINIDUMP_CALLBACK_INFORMATION CallbackParam);

// ---- debugger output (debugapi.h) ----
// There is no debugger to receive the text: each call appends "<UTC time> <pid> <text>" as one line to
// $PAL_ROOT/debug/output.log (CR, LF, tab and backslash written as \r \n \t \\). Nothing happens without a machine.
PALAPI void OutputDebugStringW(LPCWSTR lpOutputString);
PALAPI void OutputDebugStringA(LPCSTR lpOutputString);
#define OutputDebugString OutputDebugStringW

// ---- stack traces (winnt.h, dbghelp.h) ----
// The calling thread's return addresses, innermost first: frame 0 is the caller of RtlCaptureStackBackTrace.
// FramesToSkip + FramesToCapture must stay below 63 (else 0 frames). BackTraceHash, when given, receives a
// hash of the addresses captured. Returns the number of addresses written.
PALAPI WORD RtlCaptureStackBackTrace(DWORD FramesToSkip, DWORD FramesToCapture, PVOID *BackTrace,
                                     PDWORD BackTraceHash);

#define MAX_SYM_NAME 2000
typedef struct _SYMBOL_INFO {
    ULONG SizeOfStruct;  // sizeof(SYMBOL_INFO), without the name that follows
    ULONG TypeIndex;
    ULONG64 Reserved[2];
    ULONG Index;
    ULONG Size;
    ULONG64 ModBase;
    ULONG Flags;
    ULONG64 Value;
    ULONG64 Address;  // the symbol's start
    ULONG Register;
    ULONG Scope;
    ULONG Tag;
    ULONG NameLen;     // characters of the name, without the terminator
    ULONG MaxNameLen;  // room for the name in Name, terminator included
    CHAR Name[1];
} SYMBOL_INFO, *PSYMBOL_INFO;

// The symbol handler of a process: only the current one (GetCurrentProcess() or this process's id as a
// handle). Symbols come from the loaded modules' dynamic symbol tables (dladdr), with C++ names demangled;
// a function that a module does not export has no symbol. As DbgHelp, SymInitialize fails with
// ERROR_INVALID_PARAMETER while the handler of that process is initialised; SymCleanup ends it (FALSE with
// ERROR_INVALID_HANDLE when it was not). UserSearchPath and fInvadeProcess are accepted and not used.
PALAPI BOOL SymInitialize(HANDLE hProcess, PCSTR UserSearchPath, BOOL fInvadeProcess);
PALAPI BOOL SymCleanup(HANDLE hProcess);
// The symbol that holds Address: Name (cut to MaxNameLen - 1 characters, NameLen the full length), Address
// (its start), ModBase, Size (0: unknown); *Displacement = Address minus the start. ERROR_INVALID_HANDLE
// before SymInitialize, ERROR_MOD_NOT_FOUND when no symbol holds the address, ERROR_INVALID_PARAMETER for a
// null Symbol or a SizeOfStruct other than sizeof(SYMBOL_INFO).
PALAPI BOOL SymFromAddr(HANDLE hProcess, DWORD64 Address, PDWORD64 Displacement, PSYMBOL_INFO Symbol);
