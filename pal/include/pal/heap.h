// The process heap (heapapi.h): one heap per process, backed by the C allocator.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

#ifndef HEAP_ZERO_MEMORY
#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
#endif

// The process heap's handle; the only heap these functions accept.
PALAPI HANDLE GetProcessHeap(void);
// NULL when memory runs out or the heap is not the process heap (the last error is left alone, as Windows does).
// HEAP_ZERO_MEMORY zero-fills. A zero size gives a valid block.
PALAPI LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
// NULL memory is fine (TRUE). Another heap: FALSE with ERROR_INVALID_HANDLE.
PALAPI BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
// The size asked for at allocation; (SIZE_T)-1 for NULL memory or another heap.
PALAPI SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);
