// The TARNWICKAP package stand-in as pal's LSA loads it: hand-built stored-credential messages, every address and
// length checked against the caller's buffer, and the Status each request writes back.
#include <windows.h>
#include <ntsecapi.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "machine_fixture.h"
#include "tarnwickap.h"

namespace {

// The Status a request writes back when the stored credential or account it names is not there.
// 1168 is the Win32 ERROR_NOT_FOUND value.
constexpr DWORD kNotFound = 1168;

// A request buffer owned as bytes. The Put helpers write fields at fixed offsets with memcpy, so
// unaligned offsets are fine.
struct Message {
    std::vector<BYTE> bytes;
    BYTE *base() { return bytes.data(); }
    void Put32(size_t at, DWORD v) { memcpy(base() + at, &v, 4); }
    void Put16(size_t at, WORD v) { memcpy(base() + at, &v, 2); }
    void PutAddress(size_t at, const BYTE *p) {
        // Addresses are written as 8 bytes whatever the pointer width. They point into this
        // vector, so copying a Message leaves them pointing at the source's bytes.
        uint64_t v = reinterpret_cast<uintptr_t>(p);
        memcpy(base() + at, &v, 8);
    }
    DWORD Get32(size_t at) const {
        DWORD v;
        memcpy(&v, bytes.data() + at, 4);
        return v;
    }
};

// A message as the client lays it out: password (with its NUL) at 72, the certificate behind it.
Message Make(DWORD type, DWORD rid, const std::u16string &password, const std::vector<BYTE> &cert) {
    Message m;
    // The password's size in bytes includes its NUL: "Pw-1" takes (4 + 1) * 2 = 10 bytes, so a
    // certificate follows at 82. An empty password leaves the address field at 16 as zero.
    size_t pw = password.empty() ? 0 : (password.size() + 1) * 2;
    // The header layout used here: type at 0, Status at 4, RID at 8, password address at 16,
    // certificate address at 32 with its 16-bit length at 40, and a 1 at 64. The payload starts at
    // 72.
    m.bytes.assign(tarnwickap::kHeaderSize + pw + cert.size(), 0);
    m.Put32(0, type);
    m.Put32(8, rid);
    if (pw) {
        memcpy(m.base() + 72, password.c_str(), pw);
        m.PutAddress(16, m.base() + 72);
    }
    if (!cert.empty()) {
        memcpy(m.base() + 72 + pw, cert.data(), cert.size());
        m.PutAddress(32, m.base() + 72 + pw);
        m.Put16(40, WORD(cert.size()));
    }
    m.Put32(64, 1);
    return m;
}

class TarnwickApTest : public tw::testing::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Points pal's LSA at the built package modules. An unset TW_LIB_DIR gives an empty path.
        const char *lib = getenv("TW_LIB_DIR");
        setenv("PAL_MODULE_PATH", lib ? lib : "", 1);
        HKEY key;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, PAL_LSA_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
        // A REG_MULTI_SZ list: the literal's own terminator supplies the closing double NUL, and
        // sizeof counts it.
        const WCHAR listed[] = u"msv1_0\0tarnwickap\0";
        ASSERT_EQ(RegSetValueExW(key, PAL_LSA_PACKAGES_VALUE, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(listed),
                                 sizeof listed),
                  0);
        RegCloseKey(key);
        ASSERT_EQ(PalAddAccount(nullptr, u"alice", u"Pw-1", nullptr, nullptr, 0), 0u);
        ASSERT_EQ(PalAddAccount(nullptr, u"locked", u"Pw-1", nullptr, nullptr, PAL_ACCOUNT_LOCKED_OUT), 0u);
        // An untrusted connection is all these requests need, and TearDown deregisters it.
        ASSERT_EQ(LsaConnectUntrusted(&lsa_), STATUS_SUCCESS);
        LSA_STRING name{10, 11, const_cast<PCHAR>(tarnwickap::kPackageName)};
        ASSERT_EQ(LsaLookupAuthenticationPackage(lsa_, &name, &package_), STATUS_SUCCESS);
        PAL_ACCOUNT_INFO info;
        // Learns each account's RID from the last dash-separated part of its SID, so
        // "S-1-5-21-1-2-3-1001" gives 1001. Any account not named alice is taken as locked.
        for (DWORD i = 0; PalEnumAccounts(i, &info) == ERROR_SUCCESS; ++i) {
            std::u16string sid = info.Sid;
            DWORD rid = DWORD(std::stoul(std::string(sid.begin() + sid.rfind(u'-') + 1, sid.end())));
            (std::u16string(info.Name) == u"alice" ? alice_ : locked_) = rid;
        }
    }
    void TearDown() override {
        LsaDeregisterLogonProcess(lsa_);
        MachineTest::TearDown();
    }
    // Sends a message; its Status (the call itself must succeed).
    DWORD Send(Message &m) {
        // The LSA call must succeed even when the request fails. The package reports the outcome
        // in the Status field at offset 4 of the same buffer, and that field is what Send returns.
        EXPECT_EQ(
            LsaCallAuthenticationPackage(lsa_, package_, m.base(), ULONG(m.bytes.size()), nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
        return m.Get32(4);
    }
    DWORD Has(DWORD rid) {
        // A kHas request with only the RID set. It returns 0 when a credential is stored for rid
        // and kNotFound when none is.
        Message m = Make(tarnwickap::kHas, rid, u"", {});
        return Send(m);
    }
    HANDLE lsa_ = nullptr;
    ULONG package_ = 0;
    DWORD alice_ = 0, locked_ = 0;
};

TEST_F(TarnwickApTest, EveryAddressAndLengthIsCheckedAgainstTheBuffer) {
    // 300 bytes of 0x41, so no 16-bit value inside the certificate is zero.
    const std::vector<BYTE> cert(300, 0x41);
    // "password without its NUL" points 40 bytes before the end, inside the certificate, where no
    // terminator comes before the buffer ends. "certificate address wraps" makes the address plus
    // the length overflow.
    struct Case {
        const char *what;
        DWORD type;
        void (*spoil)(Message &);
    } cases[] = {
        {"password before the buffer", tarnwickap::kCreate, [](Message &m) { m.PutAddress(16, m.base() - 2); }},
        {"password at the end", tarnwickap::kCreate, [](Message &m) { m.PutAddress(16, m.base() + m.bytes.size()); }},
        {"password without its NUL", tarnwickap::kCreate,
         [](Message &m) { m.PutAddress(16, m.base() + m.bytes.size() - 40); }},
        {"no password", tarnwickap::kCreate, [](Message &m) { m.PutAddress(16, nullptr); }},
        {"certificate past the end", tarnwickap::kCreate, [](Message &m) { m.Put16(40, 301); }},
        {"certificate outside", tarnwickap::kCreate, [](Message &m) { m.PutAddress(32, m.base() + (1u << 20)); }},
        {"certificate address wraps", tarnwickap::kCreate,
         [](Message &m) { m.PutAddress(32, reinterpret_cast<BYTE *>(~uintptr_t(0))); }},
        {"empty certificate", tarnwickap::kCreate, [](Message &m) { m.Put16(40, 0); }},
        {"lookup certificate past the end", tarnwickap::kRidFromCertificate, [](Message &m) { m.Put16(40, 301); }},
        {"lookup certificate before the buffer", tarnwickap::kRidFromCertificate,
         [](Message &m) { m.PutAddress(32, m.base() - 1); }},
    };
    for (const Case &c : cases) {
        Message m = Make(c.type, alice_, c.type == tarnwickap::kCreate ? u"Pw-1" : u"", cert);
        // Each case breaks one field of an otherwise good message. Each must be refused with
        // ERROR_INVALID_PARAMETER and store nothing, which Has confirms.
        c.spoil(m);
        EXPECT_EQ(Send(m), DWORD(ERROR_INVALID_PARAMETER)) << c.what;
        EXPECT_EQ(Has(alice_), kNotFound) << c.what;
    }
    // The message as the client makes it is fine.
    Message good = Make(tarnwickap::kCreate, alice_, u"Pw-1", cert);
    EXPECT_EQ(Send(good), 0u);
    EXPECT_EQ(Has(alice_), 0u);
}

TEST_F(TarnwickApTest, StatusOfEachRequest) {
    const std::vector<BYTE> cert(64, 0x17), other(64, 0x18);
    // The cases run in order against shared state: a remove before any create, then the create,
    // then lookups, then remove and remove all.
    struct Case {
        const char *what;
        Message m;
        // rid is the value expected at offset 8 after the call. A certificate lookup writes the
        // RID it found there, and one that finds nothing leaves the 0 it was sent with.
        DWORD status, rid;
    } cases[] = {
        {"create for an unknown RID", Make(tarnwickap::kCreate, 4242, u"Pw-1", cert), ERROR_NO_SUCH_USER, 4242},
        {"create with a wrong password", Make(tarnwickap::kCreate, alice_, u"pw-1", cert), ERROR_LOGON_FAILURE, alice_},
        {"create for a locked account", Make(tarnwickap::kCreate, locked_, u"Pw-1", cert), ERROR_ACCOUNT_LOCKED_OUT,
         locked_},
        {"remove what is not there", Make(tarnwickap::kRemove, alice_, u"", {}), kNotFound, alice_},
        {"create", Make(tarnwickap::kCreate, alice_, u"Pw-1", cert), 0, alice_},
        {"has", Make(tarnwickap::kHas, alice_, u"", {}), 0, alice_},
        {"RID from the certificate", Make(tarnwickap::kRidFromCertificate, 0, u"", cert), 0, alice_},
        {"RID from another certificate", Make(tarnwickap::kRidFromCertificate, 0, u"", other), kNotFound, 0},
        {"unknown type", Make(1, alice_, u"", {}), ERROR_NOT_SUPPORTED, alice_},
        {"remove", Make(tarnwickap::kRemove, alice_, u"", {}), 0, alice_},
        {"has after remove", Make(tarnwickap::kHas, alice_, u"", {}), kNotFound, alice_},
        {"remove all with nothing left", Make(tarnwickap::kRemoveAll, alice_, u"", {}), 0, alice_},
    };
    for (Case &c : cases) {
        EXPECT_EQ(Send(c.m), c.status) << c.what;
        EXPECT_EQ(c.m.Get32(8), c.rid) << c.what;
    }
    // A buffer shorter than the header is refused by the call itself.
    BYTE shorter[40] = {};
    // A buffer too short for the header gets no Status written back; instead the LSA call itself
    // returns STATUS_INVALID_PARAMETER.
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa_, package_, shorter, sizeof shorter, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
}

}  // namespace
