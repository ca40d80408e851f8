// Certificate diagnostics: error, time and byte texts, certificate and usage descriptions, trust-status names and
// chain lines, and the caller's last error kept by every helper.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CertificateDiagnostics.h"
#include "CertificateValidation.h"
#include "card_fixture.h"
#include "wide_string.h"

namespace {

using tw::testing::CardMachineTest;
using tw::testing::Narrow;
using tw::testing::UnixNow;

class DiagnosticsTest : public CardMachineTest {};

// Error code 5 gets its system message after the eight-digit hex code, while a code with no
// message text yields only the hex code. Time texts are UTC with a trailing Z. Byte texts are
// upper-case hex.
TEST_F(DiagnosticsTest, ErrorTimeAndByteTexts) {
    EXPECT_EQ(Narrow(FormatErrorCodeText(5)), "0x00000005 Access is denied");
    EXPECT_EQ(Narrow(FormatErrorCodeText(0x0FEDCBA9)), "0x0FEDCBA9");  // no message for it
    FILETIME ft;
    // The fields run year, month, day of week, day, hour, minute, second, milliseconds.
    // SystemTimeToFileTime ignores the day-of-week field (4), and the expected text drops the 765
    // milliseconds.
    SYSTEMTIME st = {2031, 5, 4, 1, 10, 9, 8, 765};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ(Narrow(FormatFileTimeUtc(ft)), "2031-05-01 10:09:08Z");
    // An all-ones FILETIME is beyond any date the formatter can show, so it yields "?" rather than
    // a time.
    FILETIME beyond = {0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(Narrow(FormatFileTimeUtc(beyond)), "?");
    const BYTE bytes[] = {0x01, 0x02, 0x03, 0xAB};
    // The third argument reverses byte order: with it, the first three bytes 01 02 03 print as
    // "030201". Without it, bytes print in memory order. A zero length gives an empty string, not
    // an error.
    EXPECT_EQ(Narrow(BytesToHexText(bytes, 3, true)), "030201");
    EXPECT_EQ(Narrow(BytesToHexText(bytes, 4, false)), "010203AB");
    EXPECT_EQ(Narrow(BytesToHexText(bytes, 0, false)), "");
}

// Each set bit is named and joined with '|'. A set bit with no name is printed as hex after the
// names, as 0x10000000 is here. Only 0 alone gives NO_ERROR. For example, 0x21 is bit 0x01 (time)
// plus bit 0x20 (root).
TEST_F(DiagnosticsTest, ChainTrustStatusNamesFollowTheTable) {
    struct Case {
        DWORD status;
        const char *want;
    } cases[] = {
        {0, "NO_ERROR"},
        {0x21, "IS_NOT_TIME_VALID|IS_UNTRUSTED_ROOT"},
        {0x40000000, "0x40000000"},
        {0x30, "IS_NOT_VALID_FOR_USAGE|IS_UNTRUSTED_ROOT"},
        // Weak signature and partial chain keep the table's order: after the name constraints and revocation bits.
        {0x10110001, "IS_NOT_TIME_VALID|HAS_WEAK_SIGNATURE|IS_PARTIAL_CHAIN|0x10000000"},
        {0x0F0E8000,
         "HAS_EXCLUDED_NAME_CONSTRAINT|IS_OFFLINE_REVOCATION|NO_ISSUANCE_CHAIN_POLICY|IS_EXPLICIT_DISTRUST|"
         "HAS_NOT_SUPPORTED_CRITICAL_EXT|CTL_IS_NOT_TIME_VALID|CTL_IS_NOT_SIGNATURE_VALID|"
         "CTL_IS_NOT_VALID_FOR_USAGE"},
    };
    // Streaming the status in hex labels any failing case.
    for (const Case &c : cases) EXPECT_EQ(Narrow(DescribeChainTrustStatus(c.status)), c.want) << std::hex << c.status;

    struct Name {
        DWORD value;
        const char *want;  // null: no name
    } names[] = {
        {0x800B0109, "CERT_E_UNTRUSTEDROOT"},
        {0x21, nullptr},
        {0, "CERT_TRUST_NO_ERROR"},
        {0x10000, "CERT_TRUST_IS_PARTIAL_CHAIN"},
        {0x800B010B, "TRUST_E_FAIL"},
        {0x800B0110, "CERT_E_WRONG_USAGE"},
        {0x800B0111, nullptr},
        {0x100, nullptr},
    };
    // The sweep covers every status value below 0x100000 and 32 HRESULTs from 0x800B0100. Exactly
    // 29 of these values have a name. GetTrustStatusName matches whole values only, so 0x21, a mix
    // of two named bits, gets none.
    int known = 0;
    for (DWORD v = 0; v < 0x100000; ++v) known += GetTrustStatusName(v) != nullptr;
    for (DWORD v = 0x800B0100; v < 0x800B0120; ++v) known += GetTrustStatusName(v) != nullptr;
    EXPECT_EQ(known, 29);
    // When a name is wanted, a null result becomes "(null)" so the mismatch is reported instead of
    // dereferencing null.
    for (const Name &n : names) {
        LPCWSTR got = GetTrustStatusName(n.value);
        if (n.want)
            EXPECT_EQ(got ? Narrow(got) : "(null)", n.want) << std::hex << n.value;
        else
            EXPECT_EQ(got, nullptr) << std::hex << n.value;
    }
}

TEST_F(DiagnosticsTest, CertificateDescriptions) {
    // Both describers accept a null context and return a placeholder instead of failing.
    PCCERT_CONTEXT none = nullptr;
    EXPECT_EQ(Narrow(DescribeCertificate(none)), "<no certificate>");
    EXPECT_EQ(Narrow(DescribeCertificateEku(none)), "?");

    // The certificate is valid for one more day and is issued by the fixture's root, whose name
    // shows as the issuer.
    std::string der = UserCertificate("Alice", "alice@corp.example", UnixNow() + 86400);
    PCCERT_CONTEXT cert = Context(der);
    ASSERT_NE(cert, nullptr);
    std::string text = Narrow(DescribeCertificate(cert));
    // The text must begin with subject, issuer and "serial=". The serial is the CERT_INFO serial
    // bytes printed reversed, because CryptoAPI keeps them little-endian. The thumbprint is the
    // SHA-1 hash in memory order.
    EXPECT_EQ(text.find("subject='Alice' issuer='Tarnwick Test Root' serial="), 0u) << text;
    std::string serial =
        Narrow(BytesToHexText(cert->pCertInfo->SerialNumber.pbData, cert->pCertInfo->SerialNumber.cbData, true));
    BYTE hash[20];
    DWORD cb = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &cb));
    EXPECT_NE(text.find(" serial=" + serial + " thumbprint=" + Narrow(BytesToHexText(hash, 20, false)) + " notBefore="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" notAfter=" + Narrow(FormatFileTimeUtc(cert->pCertInfo->NotAfter))), std::string::npos);
    // The usage text joins dotted identifiers with commas and no spaces. clientAuth appears as its
    // OID.
    EXPECT_EQ(Narrow(DescribeCertificateEku(cert)), "1.3.6.1.4.1.311.20.2.2,1.3.6.1.5.5.7.3.2");
    CertFreeCertificateContext(cert);

    // The empty list as the fourth argument gives a certificate with no EKU extension at all. This
    // is described as usable for any purpose, not as an empty list.
    PCCERT_CONTEXT any = Context(UserCertificate("Bob", "", UnixNow() + 86400, {}));
    EXPECT_EQ(Narrow(DescribeCertificateEku(any)), "any (no EKU extension)");
    CertFreeCertificateContext(any);
}

TEST_F(DiagnosticsTest, ChainAndPolicyLines) {
    // An expired certificate whose root the machine does not know.
    PCCERT_CONTEXT cert = Context(UserCertificate("Alice", "alice@corp.example", UnixNow() - 86400));
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // The chain is built with the machine engine and no extra store. The expired leaf's issuer is
    // not found, so the chain is partial as well as time-invalid.
    ASSERT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, cert, nullptr, nullptr, &para, 0, nullptr, &chain));
    LogCertificateChain(W("T"), chain);
    // The summary prints the error status as eight hex digits with its decoded names. The info
    // status depends on the chain engine and is only checked up to its prefix.
    EXPECT_TRUE(Logged("T: chain errorStatus=0x00010001 (IS_NOT_TIME_VALID|IS_PARTIAL_CHAIN) infoStatus=0x")) << Log();
    EXPECT_TRUE(Logged("chains=1"));
    // Each element gets its own line with its own status. The leaf at element 0 carries only the
    // time error, while the partial-chain bit appears on the summary.
    EXPECT_TRUE(Logged("T: chain[0] element[0] errorStatus=0x00000001 (IS_NOT_TIME_VALID) subject='Alice'")) << Log();
    CertFreeCertificateChain(chain);
    // A null chain logs one line under the tag rather than failing.
    LogCertificateChain(W("T"), nullptr);
    EXPECT_TRUE(Logged("T: no chain context"));
    // The policy failure line names IsTrustedCertificate as its source, whoever calls it.
    LogTrustPolicyFailure(0x800B0109);
    EXPECT_TRUE(Logged("IsTrustedCertificate: base chain policy failed: 0x800B0109"));
    // The diagnostic line is the tag, the text, then the full certificate description and its eku
    // list.
    LogCertificateDiagnostic(W("Tag"), W("some text"), cert);
    EXPECT_TRUE(Logged("Tag: some text subject='Alice' issuer='Tarnwick Test Root' serial="));
    EXPECT_TRUE(Logged(" eku=1.3.6.1.4.1.311.20.2.2,1.3.6.1.5.5.7.3.2"));
    CertFreeCertificateContext(cert);
}

// Every helper runs with the same preset last error and must return with it unchanged. This
// includes the paths that format an unknown code, take a null certificate or log a null chain.
TEST_F(DiagnosticsTest, EveryHelperKeepsTheCallersLastError) {
    PCCERT_CONTEXT cert = Context(UserCertificate("Alice", "alice@corp.example", UnixNow() + 86400));
    FILETIME ft = {1, 2};
    const BYTE b[] = {1};
    std::pair<const char *, std::function<void()>> helpers[] = {
        {"FormatErrorCodeText", [] { FormatErrorCodeText(5); }},
        {"FormatErrorCodeText unknown", [] { FormatErrorCodeText(0x0FEDCBA9); }},
        {"FormatFileTimeUtc", [&] { FormatFileTimeUtc(ft); }},
        {"BytesToHexText", [&] { BytesToHexText(b, 1, false); }},
        {"GetCertificateDisplayName", [&] { GetCertificateDisplayName(cert, 0); }},
        {"DescribeCertificate", [&] { DescribeCertificate(cert); }},
        {"DescribeCertificateEku", [&] { DescribeCertificateEku(cert); }},
        {"DescribeCertificateEku null", [] { DescribeCertificateEku(nullptr); }},
        {"DescribeChainTrustStatus", [] { DescribeChainTrustStatus(0x21); }},
        {"LogCertificateDiagnostic", [&] { LogCertificateDiagnostic(W("t"), W("x"), cert); }},
        {"LogCertificateChain", [] { LogCertificateChain(W("t"), nullptr); }},
        {"LogTrustPolicyFailure", [] { LogTrustPolicyFailure(5); }},
    };
    for (auto &h : helpers) {
        SetLastError(0x8009000D);
        h.second();
        EXPECT_EQ(GetLastError(), 0x8009000Du) << h.first;
    }
    CertFreeCertificateContext(cert);
}

}  // namespace
