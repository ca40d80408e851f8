// What the TPM tool imports from the QR provider library Tarnwick.CP.QR (linked at load time).
#pragma once

#include <windows.h>

#ifdef _WIN32
#define QR_IMPORT __declspec(dllimport)
#else
#define QR_IMPORT
#endif

// 1 when the machine's TPM virtual smart card exists (made now, or already there).
extern "C" QR_IMPORT int IsTPMInstalled(void);
// 1: the card was handed to tpmvscmgr for removal, or there was none.
extern "C" QR_IMPORT int TPMUnInstalled(void);
