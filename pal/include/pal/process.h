// Processes: starting programs of the simulated machine, process and thread handles of started programs,
// anonymous pipes, command lines, and the environment block of a user.
//
// A program of the machine is a host executable (or a "#!" launcher) at the host form of its Windows path
// ("C:\Windows\System32\rundll32.exe" is $PAL_ROOT/drive_c/Windows/System32/rundll32.exe, names matched without
// case). It is started with fork + execve of exactly that file with an explicit argument vector: no shell, no
// host PATH. The child gets
//   - its Windows command line verbatim (GetCommandLineW) and, as its host argv, the arguments that
//     CommandLineToArgvW makes of it;
//   - GetModuleFileNameW(NULL) = the program's full Windows path, GetCurrentDirectoryW = the directory given
//     (else the caller's);
//   - the identity of the caller's process (CreateProcessW, ShellExecuteExW) or of the token's account and
//     session (CreateProcessAsUserW): env PAL_ACCOUNT and PAL_SESSION_ID;
//   - the environment block given (else the caller's environment); pal's own variables (PAL_ROOT, the clock
//     offset, ...) and the host's loader and sanitizer settings always come from the caller, not from a block.
// Only the three standard handles pass to the child, and only with bInheritHandles TRUE, STARTF_USESTDHANDLES
// and handles marked inheritable (SECURITY_ATTRIBUTES.bInheritHandle, SetHandleInformation); a standard handle
// that does not pass is /dev/null in the child. Without STARTF_USESTDHANDLES the child shares the caller's
// standard output and error, or has none with CREATE_NO_WINDOW / DETACHED_PROCESS.
//
// Process and thread handles are waitable and signalled when the program has ended; they keep the exit code
// until closed. Closing them does not end the program, and an ended child is reaped at once. Exit codes are the
// full 32 bits when the child is a pal program (ExitProcess, return from main); otherwise the host exit status.
// A child killed by a signal that TerminateProcess did not send ends with 0xC0000005 (SIGSEGV, SIGBUS),
// 0xC000001D (SIGILL), 0xC0000094 (SIGFPE), 3 (SIGABRT) or 1 (others).
//
// Launch log: every started program appends one JSON object as a line to $PAL_ROOT/processes/launches.jsonl:
//   {"time":"2025-01-31T08:00:00.000Z", "via":"CreateProcessW"|"CreateProcessAsUserW"|"ShellExecuteExW",
//    "creator":<account of the starting process>, "account":<account the child runs as>, "session":<id>,
//    "application":<full Windows path of the program>, "command_line":<the child's command line>,
//    "directory":<its current directory>, "desktop":<lpDesktop or "">, "suspended":true|false, "pid":<id>}
// (time from the settable clock, text in UTF-8).
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/files.h"

// ---- creation flags
#ifndef DEBUG_PROCESS
#define DEBUG_PROCESS 0x00000001
#define DEBUG_ONLY_THIS_PROCESS 0x00000002
#endif
#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004
#endif
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define REALTIME_PRIORITY_CLASS 0x00000100
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000
#define CREATE_BREAKAWAY_FROM_JOB 0x01000000
#define CREATE_DEFAULT_ERROR_MODE 0x04000000
#define CREATE_NO_WINDOW 0x08000000

// ---- STARTUPINFO flags
#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESIZE 0x00000002
#define STARTF_USEPOSITION 0x00000004
#define STARTF_USECOUNTCHARS 0x00000008
#define STARTF_USEFILLATTRIBUTE 0x00000010
#define STARTF_RUNFULLSCREEN 0x00000020
#define STARTF_FORCEONFEEDBACK 0x00000040
#define STARTF_FORCEOFFFEEDBACK 0x00000080
#define STARTF_USESTDHANDLES 0x00000100

// ---- show commands (STARTUPINFO.wShowWindow, SHELLEXECUTEINFO.nShow); there is no desktop, so they are
// accepted and recorded only
#ifndef SW_HIDE
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
#define SW_FORCEMINIMIZE 11
#endif

#ifndef PROCESS_QUERY_LIMITED_INFORMATION
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#endif
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;
typedef STARTUPINFOW STARTUPINFO;
typedef LPSTARTUPINFOW LPSTARTUPINFO;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// ---- starting programs
// lpApplicationName: the program's Windows path (relative: to the current directory; no search, no default
// extension). When it is NULL, the program is the first token of lpCommandLine: up to the closing quote when
// it starts with a quote, otherwise each blank-separated prefix in turn ("C:\Program Files\a b.exe x" tries
// "C:\Program.exe", then "C:\Program Files\a.exe", ...); ".exe" is added to a name without an extension, and a
// name without a directory is looked for in the directory of this process's image, the current directory,
// System32 and the Windows directory (never the PATH). lpCommandLine NULL: the command line is
// lpApplicationName. lpCommandLine is not changed.
// Errors: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND (no such program or folder), ERROR_ACCESS_DENIED (a
// folder, or not executable), ERROR_BAD_EXE_FORMAT (not a program), ERROR_DIRECTORY (lpCurrentDirectory is no
// folder), ERROR_FILENAME_EXCED_RANGE (command line of 32767 characters or more), ERROR_INVALID_PARAMETER
// (no program, null lpStartupInfo or lpProcessInformation, unknown creation flags), ERROR_NOT_SUPPORTED
// (debugging, EXTENDED_STARTUPINFO_PRESENT). On failure *lpProcessInformation is zeroed.
// CREATE_SUSPENDED: the program does not run (its image is not even loaded) until ResumeThread(hThread); the
// process id is final at once. A suspended child that is never resumed ends, without running, when this
// process ends.
PALAPI BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                           BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);
// As CreateProcessW, running as the token's user (TokenUser) in the token's session (TokenSessionId); the token
// needs TOKEN_QUERY (else ERROR_ACCESS_DENIED). A null or invalid token gives ERROR_INVALID_HANDLE. Only a
// service account (SYSTEM, LOCAL SERVICE, NETWORK SERVICE) may start a program as another user:
// ERROR_PRIVILEGE_NOT_HELD otherwise.
PALAPI BOOL CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                 LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                 BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                                 LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                 LPPROCESS_INFORMATION lpProcessInformation);
#define CreateProcess CreateProcessW
#define CreateProcessAsUser CreateProcessAsUserW

// ---- process handles
// A handle to a running process of this machine: ERROR_INVALID_PARAMETER when no process has the id. The
// handle is waitable (signalled when the process has ended) and names the process for OpenProcessToken. A
// child started by this process is the same process object as its PROCESS_INFORMATION handle.
PALAPI HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
PALAPI DWORD GetProcessId(HANDLE Process);
// STILL_ACTIVE (259) while the process runs, then its exit code. For a process that this process neither
// started nor terminated the exit code is not known: FALSE with ERROR_NOT_SUPPORTED once it has ended.
PALAPI BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// Ends the process (also a suspended one); its exit code is uExitCode. FALSE with ERROR_ACCESS_DENIED when it
// has already ended. GetCurrentProcess() ends this process at once.
PALAPI BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
// Runs atexit handlers and ends the process with the full 32-bit code (seen by a pal parent).
PALAPI __attribute__((noreturn)) void ExitProcess(UINT uExitCode);

// ---- anonymous pipes
// A one-way pipe: ReadFile on *hReadPipe returns what is there (at least one byte, blocking until some comes)
// and fails with ERROR_BROKEN_PIPE once every write end is closed and the pipe is empty; WriteFile on
// *hWritePipe fails with ERROR_NO_DATA once the read end is closed. lpPipeAttributes->bInheritHandle marks both
// handles inheritable. nSize is a hint.
PALAPI BOOL CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize);

// ---- command lines
// The command line this process was started with: verbatim from a pal parent, else the host arguments
// joined by the quoting rules below. The text stays valid for the life of the process.
PALAPI LPWSTR GetCommandLineW(void);
PALAPI LPSTR GetCommandLineA(void);
// Windows' splitting: arguments are separated by blanks and tabs outside quotes; 2n backslashes before a
// quote give n backslashes and the quote opens or closes quoting, 2n+1 give n backslashes and a literal quote;
// other backslashes are literal; a quote right after a closing quote is a literal quote. The first argument
// (the program) follows a simpler rule: up to the next quote if it starts with one, else up to the next blank
// or tab, with no escapes; a command line that starts with a blank has an empty first argument. An empty
// command line gives this process's image path. The array and its strings are one block freed with LocalFree.
// A null lpCmdLine gives ERROR_INVALID_PARAMETER.
PALAPI LPWSTR *CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs);

// ---- the shell's way to start a program (shellapi.h)
#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_NOASYNC 0x00000100
#define SEE_MASK_FLAG_DDEWAIT 0x00000100
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SEE_MASK_UNICODE 0x00004000
#define SEE_MASK_NO_CONSOLE 0x00008000
#define SEE_MASK_WAITFORINPUTIDLE 0x02000000
// hInstApp after a failure (a value above 32 means success)
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void *lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;
typedef SHELLEXECUTEINFOW SHELLEXECUTEINFO;
typedef LPSHELLEXECUTEINFOW LPSHELLEXECUTEINFO;

// Starts lpFile (verb NULL or "open") as CreateProcessW would, with the command line "\"<full path>\"" followed
// by a blank and lpParameters when given, in lpDirectory (else the current directory), as this process's
// account. A name without a directory is looked for in System32 and then the Windows directory (".exe" added
// when it has no extension); a name with a directory is taken relative to the current directory. Only programs
// (".exe", ".com") start: another file gives ERROR_NO_ASSOCIATION, as does another verb. With
// SEE_MASK_NOCLOSEPROCESS, hProcess is the new process's handle (the caller closes it), else NULL. On failure
// FALSE with the last error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
// ERROR_BAD_EXE_FORMAT, ...) and hInstApp set to the matching SE_ERR_ value; on success hInstApp is 42.
// cbSize other than sizeof(SHELLEXECUTEINFOW) or a null lpFile gives ERROR_INVALID_PARAMETER.
PALAPI BOOL ShellExecuteExW(SHELLEXECUTEINFOW *pExecInfo);
#define ShellExecuteEx ShellExecuteExW

// ---- a user's environment (userenv.h)
// A new Unicode environment block (for CREATE_UNICODE_ENVIRONMENT), sorted by name without case: with bInherit
// this process's environment, then the machine's variables (SystemRoot, windir, SystemDrive, ProgramData,
// ProgramFiles, ..., Path, COMPUTERNAME, TEMP/TMP of the system), then the token's user's (USERNAME,
// USERDOMAIN, USERPROFILE, HOMEDRIVE, HOMEPATH, APPDATA, LOCALAPPDATA, and TEMP/TMP in the profile). A null
// hToken gives the machine's variables only; an invalid one ERROR_INVALID_HANDLE. Freed with
// DestroyEnvironmentBlock.
PALAPI BOOL CreateEnvironmentBlock(LPVOID *lpEnvironment, HANDLE hToken, BOOL bInherit);
PALAPI BOOL DestroyEnvironmentBlock(LPVOID lpEnvironment);

// ---- test hooks
// The account (env PAL_ACCOUNT of that process, default "SYSTEM") that a process runs as, for a handle from
// OpenProcess, CreateProcess* or GetCurrentProcess(): the length without terminator, or the needed size
// (with terminator) and ERROR_INSUFFICIENT_BUFFER when cchBuffer is too small. 0 with ERROR_INVALID_HANDLE for
// other handles.
PALAPI DWORD PalGetProcessAccountW(HANDLE hProcess, LPWSTR lpBuffer, DWORD cchBuffer);
