// The process heap on the C allocator. Each block carries its requested size in a 16-byte prefix so that
// HeapSize can answer and alignment stays that of malloc.
#include <stdlib.h>
#include <string.h>

#include "pal/heap.h"

namespace {

struct alignas(16) Prefix {
    SIZE_T size;
};
// A fixed, recognisable handle value: there is only this heap.
char g_heap_tag;

bool is_process_heap(HANDLE h) { return h == static_cast<HANDLE>(&g_heap_tag); }

}  // namespace

PALAPI HANDLE GetProcessHeap(void) { return static_cast<HANDLE>(&g_heap_tag); }

PALAPI LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (!is_process_heap(hHeap) || dwBytes > (SIZE_T)-1 - sizeof(Prefix)) return nullptr;
    auto *p = static_cast<Prefix *>(malloc(sizeof(Prefix) + dwBytes));
    if (!p) return nullptr;
    p->size = dwBytes;
    if (dwFlags & HEAP_ZERO_MEMORY) memset(p + 1, 0, dwBytes);
    return p + 1;
}

PALAPI BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (!is_process_heap(hHeap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpMem) free(static_cast<Prefix *>(lpMem) - 1);
    return TRUE;
}

PALAPI SIZE_T HeapSize(HANDLE hHeap, DWORD, LPCVOID lpMem) {
    if (!is_process_heap(hHeap) || !lpMem) return static_cast<SIZE_T>(-1);
    return (static_cast<const Prefix *>(lpMem) - 1)->size;
}
