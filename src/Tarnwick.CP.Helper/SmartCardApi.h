// The smart-card resource manager's functions as the library uses them. SCardListReadersWithDeviceInstanceIdW is
// part of winscard (Windows 8 and later) but missing from some SDK header sets, so it is declared here as documented.
#pragma once

#include <windows.h>
#include <winscard.h>

#if defined(_WIN32) && !defined(SCardListReadersWithDeviceInstanceId)
extern "C" LONG WINAPI SCardListReadersWithDeviceInstanceIdW(SCARDCONTEXT hContext, LPCWSTR szDeviceInstanceId,
                                                             LPWSTR mszReaders, LPDWORD pcchReaders);
#endif
