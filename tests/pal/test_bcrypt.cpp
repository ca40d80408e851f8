// CNG's system-preferred random generator.
#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Both buffers start zeroed, so a call that reported success without writing would fail the
// inequality checks. The last call shows that a zero-length request with no buffer is still
// accepted.
TEST(BCryptGenRandom, FillsTheBufferFromTheSystemPreferredGenerator) {
    UCHAR a[32], b[32];
    memset(a, 0, sizeof a);
    memset(b, 0, sizeof b);
    ASSERT_EQ(BCryptGenRandom(nullptr, a, sizeof a, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    ASSERT_EQ(BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    UCHAR zero[32] = {};
    EXPECT_NE(memcmp(a, zero, sizeof a), 0);
    EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 0, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
}

TEST(BCryptGenRandom, RefusesWhatItCannotServeAndLeavesTheBuffer) {
    // Its address is passed as an algorithm handle that no open call produced.
    int provider = 0;
    struct Case {
        const char *what;
        BCRYPT_ALG_HANDLE algorithm;
        bool buffer;
        ULONG count, flags;
        NTSTATUS want;
    } cases[] = {
        {"no handle, no flag", nullptr, true, 16, 0, STATUS_INVALID_HANDLE},
        {"a handle with the flag", &provider, true, 16, BCRYPT_USE_SYSTEM_PREFERRED_RNG, STATUS_INVALID_PARAMETER},
        {"a handle pal never opened", &provider, true, 16, 0, STATUS_INVALID_PARAMETER},
        {"no buffer", nullptr, false, 16, BCRYPT_USE_SYSTEM_PREFERRED_RNG, STATUS_INVALID_PARAMETER},
        {"unknown flag", nullptr, true, 16, BCRYPT_USE_SYSTEM_PREFERRED_RNG | 0x10, STATUS_INVALID_PARAMETER},
    };
    // Every row must be refused with its status, and each refusal must leave three things as they
    // were: the 0xCC fill in the buffer, and the last error preset to 4242. Failure is therefore
    // reported only through the returned NTSTATUS.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UCHAR buf[16];
        memset(buf, 0xCC, sizeof buf);
        SetLastError(4242);
        EXPECT_EQ(BCryptGenRandom(c.algorithm, c.buffer ? buf : nullptr, c.count, c.flags), c.want);
        // Checks the table itself, so that a row listing a success status cannot slip in.
        EXPECT_FALSE(BCRYPT_SUCCESS(c.want));
        for (UCHAR x : buf) EXPECT_EQ(x, 0xCC);
        EXPECT_EQ(GetLastError(), 4242u);
    }
}

}  // namespace
