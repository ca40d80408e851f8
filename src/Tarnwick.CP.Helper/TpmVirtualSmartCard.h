// The machine's TPM virtual smart card "KELVARO-TPM": created through the TPM virtual smart card manager (elevated),
// recorded in the security ini file ([Settings] sdinitialized, sdinstance), recreated when the recorded device has
// gone, and destroyed with the system's tpmvscmgr. The exports are what the TPM tool calls at installation and
// removal.
#pragma once

#include <windows.h>

#if defined(_WIN32)
#define TARNWICK_QR_EXPORT extern "C" __declspec(dllexport)
#else
#define TARNWICK_QR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Waits this long for a started system tool before giving up on it (the tool is left to finish).
#define TARNWICK_RUN_EXEC_WAIT_MS 60000

// Creates the card with the card secrets (CardSecrets.h) and writes its instance id as sdinstance. Traces under the
// log name "TARNWICK_CP_QR", which stays set. The manager's binding or creation HRESULT.
HRESULT InitSD();

// The class through the elevation moniker "Elevation:Administrator!new:{clsid}", bound with the version-3 bind
// options for a local server and the owner window. The formatting error when the moniker does not fit.
HRESULT CoCreateInstanceAsAdmin(HWND hwnd, REFCLSID rclsid, REFIID riid, void **ppv);

// Starts the program (an absolute path; anything else is refused with ERROR_BAD_PATHNAME) with the parameters, shown
// minimised, and with bWait waits at most TARNWICK_RUN_EXEC_WAIT_MS for it and traces its exit code. Whether it
// started; the start's error as last error when not. pReserved is not read.
BOOL TARNWICKRunExec(LPCWSTR szProgram, LPCWSTR szParameters, LPVOID pReserved, BOOL bWait);

// Creates the card unless the ini file records one, and recreates it when the recorded device has gone. 1 on
// success; 0 when the first creation failed (a failed recreation still gives 1). Log name "KELVARO_TPM", every line
// also on the console.
TARNWICK_QR_EXPORT int IsTPMInstalled(void);

// Destroys the recorded card with tpmvscmgr and marks the ini file uninitialised. Always 1; the trace carries what
// happened. Log name "KELVARO_TPM", every line also on the console.
TARNWICK_QR_EXPORT int TPMUnInstalled(void);
