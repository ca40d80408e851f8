#include <gtest/gtest.h>

#include <thread>

#include <windows.h>

#include "wide_string.h"

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 1;
    std::thread t([&] {
        other = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
    });
    t.join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

TEST(Types, AreLLP64) {
    static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(BOOL) == 4);
    static_assert(sizeof(WCHAR) == 2 && sizeof(LONGLONG) == 8 && sizeof(ULONG_PTR) == 8 && sizeof(HANDLE) == 8);
    static_assert(sizeof(GUID) == 16 && sizeof(FILETIME) == 8 && sizeof(SYSTEMTIME) == 16);
    EXPECT_EQ(sizeof(W("ab")), 6u);
}

TEST(ErrorValues, ConvertLikeWindows) {
    struct Row { HRESULT got, want; } rows[] = {
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), (HRESULT)0x80070002},
        {HRESULT_FROM_WIN32(ERROR_MORE_DATA), (HRESULT)0x800700EA},
        {HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE), (HRESULT)0x8007052E},
        {HRESULT_FROM_WIN32(0), S_OK},
        {HRESULT_FROM_WIN32((unsigned long)E_FAIL), E_FAIL},  // already an HRESULT: unchanged
        {HRESULT_FROM_NT(STATUS_LOGON_FAILURE), (HRESULT)0xD000006D},
        {E_NOT_SUFFICIENT_BUFFER, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
        {E_INVALIDARG, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},
        {E_ACCESSDENIED, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
    };
    for (auto &r : rows) EXPECT_EQ(r.got, r.want) << std::hex << r.want;
    EXPECT_EQ(HRESULT_CODE(HRESULT_FROM_WIN32(ERROR_PIPE_BUSY)), ERROR_PIPE_BUSY);
    EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
    EXPECT_TRUE(FAILED(E_FAIL) && SUCCEEDED(S_FALSE) && !NT_SUCCESS(STATUS_LOGON_FAILURE));
}

TEST(Handles, UnknownAndClosedHandlesFailCleanly) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle((HANDLE)(uintptr_t)0x12345));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(Handles, PseudoHandlesCloseAndDuplicate) {
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    HANDLE real = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_NE(real, GetCurrentThread());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(real, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    EXPECT_TRUE(CloseHandle(real));
}
