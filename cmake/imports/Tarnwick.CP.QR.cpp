// The import library of Tarnwick.CP.QR for the programs that link against it at load time: the exports they
// take, for the linker only. It has the library's name, so the programs record a need for Tarnwick.CP.QR.so, and
// the loader finds the real library in the build's lib folder (the programs' run path); this file is never
// loaded.
#include <windows.h>

extern "C" __attribute__((visibility("default"))) HRESULT enroll_user_certificate(LPCWSTR) { return E_NOTIMPL; }
extern "C" __attribute__((visibility("default"))) int IsTPMInstalled(void) { return 0; }
extern "C" __attribute__((visibility("default"))) int TPMUnInstalled(void) { return 0; }
