// The machine's TPM virtual smart card "KELVARO-TPM": created through the TPM virtual smart card manager (elevated),
// recorded in the security ini file ([Settings] sdinitialized, sdinstance), recreated when the recorded device has
// gone, and destroyed with the system's tpmvscmgr. The exports are what the TPM tool calls at installation and
// removal.
#pragma once

#include <windows.h>

// The deliverables' plain exports (the TPM and installer functions) beside their COM entry points.
#if defined(_WIN32)
#define TARNWICK_EXPORT extern "C" __declspec(dllexport)
#else
#define TARNWICK_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Waits this long for a started system tool before giving up on it (the tool is left to finish).
#define TARNWICK_RUN_EXEC_WAIT_MS 60000

// What differs between the deliverables' builds of the card routines: the log name the card creation sets, and
// whether they write trace lines at all.
struct VirtualSmartCardBuild {
    LPCSTR logName;
    bool quiet;
};
// The QR tile's build: "TARNWICK_CP_QR", traced.
extern const VirtualSmartCardBuild QrCardBuild;

// Creates the card with the card secrets (CardSecrets.h) and writes its instance id as sdinstance. Sets the build's
// log name, which stays set. The manager's binding or creation HRESULT.
HRESULT InitSD(const VirtualSmartCardBuild &build);
// The QR tile's build.
HRESULT InitSD();

// Creates the card when the ini file does not record one (sdinitialized missing or exactly "false") and then marks
// it "true"; a failed write of the mark is not reported. S_FALSE when the card was recorded already, else InitSD's
// result.
HRESULT EnsureVirtualSmartCard(const VirtualSmartCardBuild &build);

// The class through the elevation moniker "Elevation:Administrator!new:{clsid}", bound with the version-3 bind
// options for a local server and the owner window. The formatting error when the moniker does not fit.
HRESULT CoCreateInstanceAsAdmin(HWND hwnd, REFCLSID rclsid, REFIID riid, void **ppv);

// Starts the program (an absolute path; anything else is refused with ERROR_BAD_PATHNAME) with the parameters, shown
// minimised, and with bWait waits at most TARNWICK_RUN_EXEC_WAIT_MS for it and traces its exit code. Whether it
// started; the start's error as last error when not. pReserved is not read.
BOOL TARNWICKRunExec(LPCWSTR szProgram, LPCWSTR szParameters, LPVOID pReserved, BOOL bWait);

// The QR tile's IsTPMInstalled: creates the card unless the ini file records one, and recreates it when the recorded
// device has gone. 1 on success; 0 when the first creation failed (a failed recreation still gives 1). Log name
// "KELVARO_TPM", every line also on the console.
int InstallVirtualSmartCard();

// TPMUnInstalled: destroys the recorded card with the System32 tpmvscmgr (waiting a bounded time) and marks the ini
// file uninitialised; with no recorded card nothing is started or written. Always 1. Traced unless quiet.
int RemoveVirtualSmartCard(bool quiet);
