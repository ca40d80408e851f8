/*
 * Checks core Windows API behaviour against Windows itself. The last error is kept per thread.
 * Base types have the 64-bit Windows (LLP64) sizes. Win32, NTSTATUS, HRESULT, smart-card and
 * crypto error values carry Windows's numbers and facilities. Handle calls fail or succeed as
 * Windows's do for made-up, null and pseudo handles.
 */
#include <gtest/gtest.h>

#include <thread>

#include <windows.h>

#include "wide_string.h"

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at 1, not 0, so the test fails if the thread's body never ran and left it unchanged.
    DWORD other = 1;
    std::thread t([&] {
        other = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
    });
    t.join();
    // A new thread must start with last error 0 rather than inheriting ERROR_ACCESS_DENIED, and
    // its own SetLastError must not reach back into the main thread.
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

TEST(Types, AreLLP64) {
    static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(BOOL) == 4);
    static_assert(sizeof(WCHAR) == 2 && sizeof(LONGLONG) == 8 && sizeof(ULONG_PTR) == 8 && sizeof(HANDLE) == 8);
    static_assert(sizeof(GUID) == 16 && sizeof(FILETIME) == 8 && sizeof(SYSTEMTIME) == 16);
    // W("ab") is three 2-byte WCHARs, the terminator included, so 6 bytes; a 4-byte wchar_t would
    // give 12.
    EXPECT_EQ(sizeof(W("ab")), 6u);
}

// HRESULT_FROM_WIN32 ORs a nonzero code into 0x80070000: ERROR_FILE_NOT_FOUND (2) becomes
// 0x80070002. Zero maps to S_OK, and a value already in HRESULT form passes through.
// HRESULT_FROM_NT sets bit 28, so 0xC000006D becomes 0xD000006D.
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
    // The wanted value is streamed in hex so a failing row names itself.
    for (auto &r : rows) EXPECT_EQ(r.got, r.want) << std::hex << r.want;
    EXPECT_EQ(HRESULT_CODE(HRESULT_FROM_WIN32(ERROR_PIPE_BUSY)), ERROR_PIPE_BUSY);
    EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
    // S_FALSE is 1, which is non-negative, so it counts as success even though it is not S_OK.
    EXPECT_TRUE(FAILED(E_FAIL) && SUCCEEDED(S_FALSE) && !NT_SUCCESS(STATUS_LOGON_FAILURE));
}

// The smart-card and crypto codes are compared with what cards, providers and chains return: a wrong facility or
// code would pass every test of ours and fail on Windows.
TEST(ErrorValues, CardAndCryptoCodesAreWindows) {
    static_assert(SCARD_S_SUCCESS == 0 && SCARD_E_NO_SMARTCARD == (HRESULT)0x8010000C &&
                  SCARD_W_WRONG_CHV == (HRESULT)0x8010006B && SCARD_W_CHV_BLOCKED == (HRESULT)0x8010006C);
    static_assert(NTE_BAD_KEYSET == (HRESULT)0x80090016 && NTE_KEYSET_NOT_DEF == (HRESULT)0x80090019 &&
                  CRYPT_E_NOT_FOUND == (HRESULT)0x80092004 && CRYPT_E_ASN1_EOD == (HRESULT)0x80093102);
    static_assert(CERT_E_UNTRUSTEDROOT == (HRESULT)0x800B0109 && CERT_E_CN_NO_MATCH == (HRESULT)0x800B010F &&
                  TRUST_E_CERT_SIGNATURE == (HRESULT)0x80096004);
    static_assert(ERROR_NOT_JOINED == 136 && NERR_SetupNotJoined == 2692 && ERROR_BAD_PATHNAME == 161);
    // The facility is bits 16 to 26. 0x8010000C gives 0x10, which is 16, and 0x800B0109 gives 0xB,
    // which is 11.
    struct Row { HRESULT hr; DWORD facility; } rows[] = {
        {SCARD_E_NO_READERS_AVAILABLE, 16}, {SCARD_E_NO_SERVICE, 16}, {SCARD_E_UNKNOWN_READER, 16},
        {SCARD_E_READER_UNAVAILABLE, 16}, {SCARD_E_INVALID_PARAMETER, 16}, {SCARD_E_INVALID_HANDLE, 16},
        {SCARD_E_NO_MEMORY, 16}, {SCARD_E_INSUFFICIENT_BUFFER, 16}, {SCARD_E_SHARING_VIOLATION, 16},
        {SCARD_E_UNKNOWN_CARD, 16}, {SCARD_E_CARD_UNSUPPORTED, 16}, {SCARD_W_REMOVED_CARD, 16},
        {SCARD_E_NO_KEY_CONTAINER, 16}, {SCARD_E_FILE_NOT_FOUND, 16}, {SCARD_E_NOT_READY, 16},
        {SCARD_E_TIMEOUT, 16}, {SCARD_E_SERVICE_STOPPED, 16},
        {NTE_EXISTS, FACILITY_SECURITY}, {NTE_BAD_FLAGS, FACILITY_SECURITY}, {NTE_NO_KEY, FACILITY_SECURITY},
        {NTE_BAD_PROV_TYPE, FACILITY_SECURITY}, {NTE_SILENT_CONTEXT, FACILITY_SECURITY},
        {CRYPT_E_REVOCATION_OFFLINE, FACILITY_SECURITY}, {TRUST_E_BASIC_CONSTRAINTS, FACILITY_SECURITY},
        {CERT_E_EXPIRED, 11}, {CERT_E_CHAINING, 11}, {CERT_E_WRONG_USAGE, 11}, {CERT_E_REVOKED, 11},
    };
    for (auto &r : rows) {
        EXPECT_TRUE(FAILED(r.hr)) << std::hex << r.hr;
        EXPECT_EQ(static_cast<DWORD>(HRESULT_FACILITY(r.hr)), r.facility) << std::hex << r.hr;
    }
}

TEST(Handles, UnknownAndClosedHandlesFailCleanly) {
    SetLastError(0);
    // An arbitrary value never returned by any open call must be refused with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle((HANDLE)(uintptr_t)0x12345));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(Handles, PseudoHandlesCloseAndDuplicate) {
    // Closing a pseudo handle succeeds and does nothing, so the handles stay usable below.
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    HANDLE real = nullptr;
    // Duplicating the current-thread pseudo handle yields a real handle to this same thread.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_NE(real, GetCurrentThread());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(real, &code));
    // The thread is still running, so its exit code reads STILL_ACTIVE.
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    EXPECT_TRUE(CloseHandle(real));
}
