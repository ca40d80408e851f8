// The browser window library's export: show one web page to the user on a sign-in screen and report
// whether it reached its success address.
#pragma once

#include <windows.h>

// 0: verified; E_ABORT: closed by the user, or the external client left no answer; 1: any other failure.
typedef LONG MfaWindowResult;
#define MFA_WINDOW_VERIFIED 0
#define MFA_WINDOW_FAILED 1

#if defined(_WIN32) && defined(KELVARO_BROWSER_BUILD)
#define KELVARO_BROWSER_API extern "C" __declspec(dllexport)
#elif defined(_WIN32)
#define KELVARO_BROWSER_API extern "C" __declspec(dllimport)
#else
#define KELVARO_BROWSER_API extern "C" __attribute__((visibility("default")))
#endif

// Shows address in the external browser client when it is installed, otherwise in a modal window owned by
// owner with the embedded web-browser control, and runs until the page reaches an address containing
// "localhost_success" or the user closes the window. The texts stay the caller's; reserved is not read.
// Runs on the caller's thread, with its own message loop while the window is shown.
KELVARO_BROWSER_API MfaWindowResult WINAPI QuorShowMFAWindow(HWND owner, LPCWSTR address, LPCWSTR title,
                                                            void *reserved);
