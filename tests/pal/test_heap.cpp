// The process heap: blocks of the asked size, zero-filling, and the handle and NULL rules of HeapFree/HeapSize.
#include <windows.h>
#include <heapapi.h>

#include <gtest/gtest.h>

TEST(Heap, AllocatesZeroesAndFrees) {
    HANDLE heap = GetProcessHeap();
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(GetProcessHeap(), heap);
    // Each size, 0 included, must give a non-null, zero-filled, 16-byte-aligned block whose
    // HeapSize is exactly the size asked.
    for (SIZE_T size : {SIZE_T(0), SIZE_T(1), SIZE_T(37), SIZE_T(1 << 20)}) {
        auto *p = static_cast<unsigned char *>(HeapAlloc(heap, HEAP_ZERO_MEMORY, size));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(HeapSize(heap, 0, p), size);
        for (SIZE_T i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_TRUE(HeapFree(heap, 0, p));
    }
    // HeapFree treats null as a successful no-op, while HeapSize reports null as a failure,
    // (SIZE_T)-1.
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));
    EXPECT_EQ(HeapSize(heap, 0, nullptr), static_cast<SIZE_T>(-1));
}

TEST(Heap, OtherHandlesAndImpossibleSizesAreRefused) {
    int other = 0;
    // A local's address is not a heap handle.
    EXPECT_EQ(HeapAlloc(&other, 0, 8), nullptr);
    void *p = HeapAlloc(GetProcessHeap(), 0, 8);
    // The last error is cleared first so that the error read next comes from this HeapFree; the
    // refused free leaves p allocated for the real free below.
    SetLastError(0);
    EXPECT_FALSE(HeapFree(&other, 0, p));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(-1)), nullptr);
}
