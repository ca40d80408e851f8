// CContainer: the CSP information block byte for byte, the principal name read from the certificate, the copy and
// reference rules, the RID cache against the TARNWICKAP stand-in, and the certificate-logon record's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <wtsapi32.h>

#include "CContainer.h"
#include "Package.h"
#include "card_fixture.h"
#include "wide_string.h"

namespace {

using tw::testing::CardMachineTest;
using tw::testing::kReader0;
using tw::testing::ReadHostFile;
using tw::testing::UnixNow;

// Releases each block from GetCSPInfo through CContainer::FreeCSPInfo when the holder leaves
// scope, including when an ASSERT returns early from the test.
struct CspInfoDeleter {
    void operator()(KERB_SMARTCARD_CSP_INFO *p) const { CContainer::FreeCSPInfo(p); }
};
using CspInfoHolder = std::unique_ptr<KERB_SMARTCARD_CSP_INFO, CspInfoDeleter>;

// Copies exactly dwCspInfoLen bytes from the block's start. The comparison then covers the header,
// the names and any bytes the length claims, and a wrong length shows as a size mismatch.
std::vector<BYTE> Bytes(const KERB_SMARTCARD_CSP_INFO *info) {
    auto p = reinterpret_cast<const BYTE *>(info);
    return std::vector<BYTE>(p, p + info->dwCspInfoLen);
}

// Writes a DWORD in host byte order at a byte position. The expected blocks assume the
// little-endian layout of the header fields.
void Put32(std::vector<BYTE> &v, size_t at, DWORD x) { memcpy(v.data() + at, &x, 4); }
// Writes ASCII as UTF-16 by setting the low byte of each two-byte unit. The high bytes and the
// terminator come from the zero-filled vector, so the vector must be zeroed before use.
void PutText(std::vector<BYTE> &v, size_t at, const char *ascii) {
    for (size_t i = 0; ascii[i]; ++i) v[at + 2 * i] = static_cast<BYTE>(ascii[i]);
}

class ContainerTest : public CardMachineTest {};

TEST_F(ContainerTest, CspInfoBlocksAreByteExact) {
    // Empty names: a 56-byte block with the offsets 4, 5, 6 and 7.
    CContainer empty(W(""), W(""), W(""), W(""), AT_SIGNATURE, 0, nullptr);
    CspInfoHolder a(empty.GetCSPInfo());
    ASSERT_TRUE(a);
    // The header fills bytes 0 to 39, with message type 1 at 4, the key spec at 20 and the four
    // name offsets at 24 to 36, while bytes 8 to 19 stay zero. With empty names, characters 0 to 3
    // of bBuffer stay zero and each name is only its terminator at characters 4 to 7, so the block
    // ends at 40 + 2 * 8 = 56.
    std::vector<BYTE> want(56, 0);
    Put32(want, 0, 56);
    Put32(want, 4, 1);
    Put32(want, 20, AT_SIGNATURE);
    Put32(want, 24, 4);
    Put32(want, 28, 5);
    Put32(want, 32, 6);
    Put32(want, 36, 7);
    EXPECT_EQ(Bytes(a.get()), want);

    // Card C, reader R, container tp-1, provider P: 70 bytes, offsets 4, 6, 8, 13, card at 48, provider at 66.
    CContainer named(W("R"), W("C"), W("P"), W("tp-1"), AT_KEYEXCHANGE, 3, nullptr);
    CspInfoHolder b(named.GetCSPInfo());
    ASSERT_TRUE(b);
    // Worked: card "C" starts at character 4 (byte 48) and takes two characters with its
    // terminator, so "R" starts at 6 (byte 52). "tp-1" with its terminator runs from 8 (byte 56)
    // to 12, "P" sits at 13 (byte 66), and the block ends after character 14, at byte 40 + 2 * 15
    // = 70.
    want.assign(70, 0);
    Put32(want, 0, 70);
    Put32(want, 4, 1);
    Put32(want, 20, AT_KEYEXCHANGE);
    Put32(want, 24, 4);
    Put32(want, 28, 6);
    Put32(want, 32, 8);
    Put32(want, 36, 13);
    PutText(want, 48, "C");
    PutText(want, 52, "R");
    PutText(want, 56, "tp-1");
    PutText(want, 66, "P");
    EXPECT_EQ(Bytes(b.get()), want);
    // The log shows AT_KEYEXCHANGE as its numeric value, keySpec=1.
    EXPECT_TRUE(Logged("GetCSPInfo: container='tp-1' provider='P' reader='R' keySpec=1"));

    // The offsets are characters from bBuffer (byte 40).
    auto name = [&](ULONG offset) {
        // Reads a terminated UTF-16 string at byte 40 plus twice the offset, the same arithmetic
        // any reader of the block must use.
        return WString(reinterpret_cast<const WCHAR *>(reinterpret_cast<const BYTE *>(b.get()) + 40 + 2 * offset));
    };
    EXPECT_EQ(name(b->nCardNameOffset), W("C"));
    EXPECT_EQ(name(b->nReaderNameOffset), W("R"));
    EXPECT_EQ(name(b->nContainerNameOffset), W("tp-1"));
    EXPECT_EQ(name(b->nCSPNameOffset), W("P"));
}

TEST_F(ContainerTest, UpnComesFromThePrincipalNameOnly) {
    // A 300-character principal name checks the cut to 259 characters.
    std::string long_upn(300, 'u');
    struct Case {
        const char *what;
        std::string san;
        std::string want;
    } cases[] = {
        {"no subject alternative name", "", ""},
        {"an e-mail name before the principal name",
         "email:mail@corp.example,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@corp.example", "alice@corp.example"},
        {"another other-name first",
         "otherName:1.2.3.4;UTF8:not-a-upn,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:bob@corp.example", "bob@corp.example"},
        {"a principal name of 300 characters is cut at 259", "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:" + long_upn,
         std::string(259, 'u')},
        {"only an e-mail name", "email:mail@corp.example", ""},
        {"a principal name that is not text", "otherName:1.3.6.1.4.1.311.20.2.3;INTEGER:5", ""},
    };
    // Each case builds a certificate valid for one day with the given subject alternative name.
    // Only an other-name with the principal-name identifier and a UTF8 value yields the UPN, and
    // the other entries are skipped whichever comes first.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PCCERT_CONTEXT cert = Context(tw::testing::SelfSignedWithSan(c.san, UnixNow() + 86400));
        ASSERT_NE(cert, nullptr);
        CContainer container(kReader0, W("card"), MS_SCARD_PROV_W, W("tp-x"), AT_SIGNATURE, 0, cert);
        LPCWSTR upn = container.GetUPN();
        // GetUPN returns an empty string, not null, when no principal name is found.
        ASSERT_NE(upn, nullptr);
        EXPECT_EQ(tw::testing::Narrow(upn), c.want);
        EXPECT_EQ(container.GetUPN(), upn);  // the same buffer every time
    }
}

TEST_F(ContainerTest, CloneCopiesNamesAndUpnAndHoldsItsOwnCertificate) {
    PCCERT_CONTEXT cert = Context(UserCertificate("Alice Example", "alice@corp.example", UnixNow() + 86400));
    ASSERT_NE(cert, nullptr);
    auto original =
        std::make_unique<CContainer>(kReader0, W("card"), MS_SCARD_PROV_W, W("tp-1"), AT_KEYEXCHANGE, 9, cert);
    EXPECT_EQ(WString(original->GetUPN()), W("alice@corp.example"));
    std::unique_ptr<CContainer> clone(original->Clone());
    ASSERT_TRUE(clone);
    original.reset();  // the clone's certificate is its own reference
    EXPECT_EQ(WString(clone->GetContainerName()), W("tp-1"));
    EXPECT_EQ(WString(clone->GetProviderName()), MS_SCARD_PROV_W);
    EXPECT_EQ(clone->GetKeySpec(), DWORD(AT_KEYEXCHANGE));
    EXPECT_TRUE(clone->IsOnReader(kReader0));
    EXPECT_FALSE(clone->IsOnReader(W("microsoft virtual smart card 0")));  // exact, with case
    // GetCertificate hands back a separate reference that the caller frees. Freeing it and asking
    // again shows that the clone still holds its own.
    PCCERT_CONTEXT copy = clone->GetCertificate();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(tw::testing::Narrow(clone->GetUserNameW()), "Alice Example");
    CertFreeCertificateContext(copy);  // the caller's duplicate; the clone keeps its own
    copy = clone->GetCertificate();
    ASSERT_NE(copy, nullptr);

    // Nothing to clone without a certificate or a name.
    CContainer bare(kReader0, W("card"), MS_SCARD_PROV_W, W("tp-2"), AT_SIGNATURE, 0, nullptr);
    EXPECT_EQ(bare.Clone(), nullptr);
    EXPECT_EQ(bare.GetCertificate(), nullptr);
    EXPECT_EQ(bare.GetUserNameW(), nullptr);
    EXPECT_EQ(WString(bare.GetUPN()), W(""));
    // A certificate with a null reader name also makes Clone refuse.
    CContainer unnamed(nullptr, W("card"), MS_SCARD_PROV_W, W("tp-3"), AT_SIGNATURE, 0, copy);
    EXPECT_EQ(unnamed.Clone(), nullptr);
}

TEST_F(ContainerTest, RidIsAskedAgainUntilThePackageKnowsTheCertificate) {
    // PAL_MODULE_PATH points at TW_LIB_DIR so the package named in the registry list can be
    // loaded. An unset variable leaves the path empty.
    const char *lib = getenv("TW_LIB_DIR");
    tw::testing::ScopedEnv modules("PAL_MODULE_PATH", lib ? lib : "");
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, PAL_LSA_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    // In the REG_MULTI_SZ list each name ends in a terminator and the list in one more. sizeof
    // includes the literal's own final terminator, which supplies that last one.
    const WCHAR listed[] = W("msv1_0\0tarnwickap\0");
    ASSERT_EQ(RegSetValueExW(key, PAL_LSA_PACKAGES_VALUE, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(listed),
                             sizeof listed),
              0);
    RegCloseKey(key);
    // alice exists as a local account, but no certificate is mapped to her yet.
    ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Pw-1"), nullptr, nullptr, 0), 0u);
    // Counts the lines in the package's request log, one per request it received, to tell whether
    // GetRid asked the package or answered from its cache.
    auto requests = [&] {
        std::string all = ReadHostFile(host("lsa/tarnwickap/requests.jsonl"));
        return std::count(all.begin(), all.end(), '\n');
    };

    std::string der = UserCertificate("Alice Example", "alice@corp.example", UnixNow() + 86400);
    CContainer container(kReader0, W("card"), MS_SCARD_PROV_W, W("tp-1"), AT_SIGNATURE, 0, Context(der));
    // Sets a marker value: if GetRid did not set the last error, 4242 would remain.
    SetLastError(4242);
    EXPECT_EQ(container.GetRid(), 0u);
    EXPECT_EQ(GetLastError(), 1168u);  // the package's "not found" stays the last error
    // A failed lookup is not cached, so the second call asks the package again, making two
    // requests.
    EXPECT_EQ(container.GetRid(), 0u);
    EXPECT_EQ(requests(), 2);

    // Maps a fresh context from the same DER to alice's stored credential, so the next lookup
    // succeeds.
    PCCERT_CONTEXT same = Context(der);
    ASSERT_TRUE(LsaTARNWICKCreateStoredCredential(W("alice"), W("Pw-1"), same, 1)) << GetLastError();
    CertFreeCertificateContext(same);
    long before = requests();
    // The first successful call costs one request and caches the RID. The repeat below costs none
    // and leaves the last error at 0.
    DWORD rid = container.GetRid();
    EXPECT_NE(rid, 0u);
    EXPECT_EQ(requests(), before + 1);
    SetLastError(4242);
    EXPECT_EQ(container.GetRid(), rid);
    EXPECT_EQ(GetLastError(), 0u);  // from the cache
    EXPECT_EQ(requests(), before + 1);
    EXPECT_TRUE(Logged("CContainer::GetRid("));

    // Now the certificate-logon record names alice on this computer, with offsets in place of addresses.
    DWORD size = 0;
    // The record is one allocation: the fixed part, then the PIN, user name and domain as counted
    // strings without terminators, then the CSP information block. The string buffers and CspData
    // hold offsets from the record's start.
    auto logon = static_cast<KERB_CERTIFICATE_LOGON *>(container.AllocateLogonStruct(W("1234"), &size));
    ASSERT_NE(logon, nullptr);
    auto block = reinterpret_cast<const BYTE *>(logon);
    // Turns an offset-form UNICODE_STRING into text and checks that it ends inside the reported
    // size.
    auto text = [&](const UNICODE_STRING &s) {
        size_t at = reinterpret_cast<size_t>(s.Buffer);
        EXPECT_LE(at + s.Length, size);
        return WString(reinterpret_cast<const WCHAR *>(block + at), s.Length / 2);
    };
    EXPECT_EQ(logon->MessageType, KerbCertificateLogon);
    EXPECT_EQ(text(logon->Pin), W("1234"));
    EXPECT_EQ(reinterpret_cast<size_t>(logon->Pin.Buffer), 72u);
    EXPECT_EQ(text(logon->UserName), W("alice"));
    EXPECT_EQ(text(logon->DomainName), W("TARNWICK-PC"));
    // Worked: the CSP block holds 4 zero characters, "card" and "tp-1" with terminators (5 each),
    // and the reader and provider with terminators. That is 56 + 2 * names bytes, and the record
    // is 72 + 2 * (4 + 5 + 11) bytes of header and strings plus that block, 128 + 2 * (4 + 5 + 11
    // + names).
    size_t names = wcslen(kReader0) + 4 + wcslen(MS_SCARD_PROV_W) + 4;
    EXPECT_EQ(logon->CspDataLength, 56 + 2 * names);
    EXPECT_EQ(size, 128 + 2 * (4 + 5 + 11 + names));
    auto csp = reinterpret_cast<const KERB_SMARTCARD_CSP_INFO *>(block + reinterpret_cast<size_t>(logon->CspData));
    EXPECT_EQ(csp->dwCspInfoLen, logon->CspDataLength);
    TARNWICKFree(__FILE__, __LINE__, "test", logon);
}

TEST_F(ContainerTest, LogonRecordRefusesAPinThatNoCountedStringHolds) {
    CContainer container(kReader0, W("card"), MS_SCARD_PROV_W, W("tp-1"), AT_SIGNATURE, 0,
                         Context(UserCertificate("Alice Example", "alice@corp.example", UnixNow() + 86400)));
    // 32768 characters are 65536 bytes, one more than the 65535 that a UNICODE_STRING's 16-bit
    // Length can hold.
    WString pin(32768, W('1'));
    // 77 marks the size, which must stay untouched when no record is made.
    DWORD size = 77;
    EXPECT_EQ(container.AllocateLogonStruct(pin.c_str(), &size), nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_TRUE(Logged("CContainer::AllocateLogonStruct(") && Logged("Input string is too long"));
    // Without an account mapped to the certificate there is no record either.
    EXPECT_EQ(container.AllocateLogonStruct(W("30571948"), &size), nullptr);
    EXPECT_TRUE(Logged("dwRid = 0"));
}

TEST_F(ContainerTest, RemovalPolicyValueNamesTheReaderAndActivity) {
    // With an activity count of 0 the trigger returns false and logs the count.
    CContainer idle(kReader0, W("card"), MS_SCARD_PROV_W, W("tp-1"), AT_SIGNATURE, 0, nullptr);
    EXPECT_FALSE(idle.TriggerRemovePolicy());
    EXPECT_TRUE(Logged("Activity Count = 0"));

    // 0x0102 is passed as the sixth constructor argument and reappears at the end of the stored
    // value below.
    CContainer active(W("R1"), W("card"), MS_SCARD_PROV_W, W("tp-1"), AT_SIGNATURE, 0x0102, nullptr);
    ASSERT_TRUE(active.TriggerRemovePolicy());
    DWORD session = 99;
    // The value is named by the current session's number written in decimal.
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    BYTE data[64] = {};
    DWORD cb = sizeof data, type = 0;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Removal Policy"),
                           tw::testing::Wide(std::to_string(session)).c_str(), RRF_RT_ANY, &type, data, &cb),
              0);
    EXPECT_EQ(type, DWORD(REG_BINARY));
    // Ten bytes: "R1" in UTF-16 with its terminator, two zero bytes, then 0x0102 low byte first.
    const BYTE want[] = {'R', 0, '1', 0, 0, 0, 0, 0, 0x02, 0x01};
    ASSERT_EQ(cb, sizeof want);
    EXPECT_EQ(memcmp(data, want, sizeof want), 0);
}

}  // namespace
