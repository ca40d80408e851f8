// The enrolment toolkit beside the enrolment itself: Base64 files read and written on the machine (ANSI and UTF-16
// text, the raw form, files that cannot be read or written whole), the ANSI converters, and the certificate searches
// by key usage in the personal and root stores.
#include <gtest/gtest.h>

#include <strsafe.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "CertificateEnrollment.h"
#include "card_fixture.h"
#include "test_util.h"
#include "wide_string.h"

namespace {

using namespace tw::testing;

// The payload holds a zero byte, so it is built with an explicit length of ten. Built from the
// pointer alone, the string would stop at that zero and keep only seven bytes. The high last byte
// makes the decoders handle values above 0x7F.
const std::string kPayload("Kelvaro\x00\x01\xfe", 10);
// This is the Base64 form of kPayload that the tests expect. Ten bytes make three full groups plus
// one leftover byte, which gives two characters and two padding signs.
const std::string kBase64 = "S2VsdmFybwAB/g==";

// UTF-16 bytes of ASCII text, little- or big-endian, after the byte-order mark when asked for.
std::string Utf16(const std::string &text, bool bigEndian, bool mark) {
    // Each character of the text becomes one 16-bit unit, so only ASCII text maps as written.
    std::string out;
    // put writes one unit as two bytes, swapped for big-endian. For example, 'A' (0x41) gives 41
    // 00 little-endian and 00 41 big-endian. The mark 0xFEFF gives FF FE little-endian, which is
    // the prefix the raw-bytes cases expect.
    auto put = [&](unsigned unit) {
        char lo = char(unit & 0xFF), hi = char(unit >> 8);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    if (mark) put(0xFEFF);
    // Taking each character as unsigned char keeps a byte above 0x7F from sign-extending into the
    // high byte of the unit.
    for (unsigned char c : text) put(c);
    return out;
}

// The explicit length keeps embedded zeros when a decoded buffer is compared with an expected
// string.
std::string Bytes(const BYTE *p, DWORD cb) { return std::string(reinterpret_cast<const char *>(p), cb); }

class EnrollmentToolsTest : public CardMachineTest {
protected:
    // A file of the machine with these bytes; its Windows path.
    WString File(const std::string &name, const std::string &content) {
        // The Files folder is created before the first file is written; an existing folder is not
        // an error.
        std::filesystem::create_directories(host("drive_c/Files"));
        // The stream is binary so CR LF pairs are written as given. It is a temporary, so it is
        // closed and flushed before the function under test opens the file.
        std::ofstream(host("drive_c/Files/" + name), std::ios::binary) << content;
        return W("C:\\Files\\") + Wide(name);
    }
    bool Exists(const std::string &name) const { return std::filesystem::exists(host("drive_c/Files/" + name)); }
    std::string Content(const std::string &name) const { return ReadHostFile(host("drive_c/Files/" + name)); }

    // ReadBase64File's answer: its result and the bytes, which the caller never sees on a failure.
    HRESULT Read(const WString &path, DWORD flags, std::string *bytes) {
        // The outputs are seeded with a non-null pointer and 4242. A failure that left them
        // untouched would then trip the checks, which require a null pointer and a zero count.
        BYTE *out = reinterpret_cast<BYTE *>(1);
        DWORD cb = 4242;
        HRESULT hr = ReadBase64File(path.c_str(), &out, &cb, flags);
        if (FAILED(hr)) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(cb, 0u);
            return hr;
        }
        // On success the buffer is copied and handed to LocalFree, so the reader must allocate it
        // with LocalAlloc.
        bytes->assign(reinterpret_cast<const char *>(out), cb);
        LocalFree(out);
        return hr;
    }
};

TEST_F(EnrollmentToolsTest, ReadBase64FileDecodesWhatTheFileHolds) {
    // The UTF-16 cases are read with plain CRYPT_STRING_BASE64, so the reader must detect UTF-16
    // itself. A two-byte mark alone, or an odd length, is not taken as UTF-16: it reaches the ANSI
    // decoder and fails there, as the traces show.
    struct Case {
        const char *what;
        std::string content;  // written to the file (see path)
        DWORD flags;
        HRESULT want;
        std::string bytes;   // decoded, on success
        const char *traced;  // on failure
        const WCHAR *path = nullptr;  // another path instead of the file
    } cases[] = {
        {"ANSI Base64 in lines", "S2Vsdm\r\nFybwAB/g==\r\n", CRYPT_STRING_BASE64, S_OK, kPayload, nullptr},
        {"ANSI with a certificate header",
         "-----BEGIN CERTIFICATE-----\r\n" + kBase64 + "\r\n-----END CERTIFICATE-----\r\n", CRYPT_STRING_BASE64HEADER,
         S_OK, kPayload, nullptr},
        {"any Base64 form", kBase64, CRYPT_STRING_BASE64_ANY, S_OK, kPayload, nullptr},
        {"hex", "4b 65 6c 76 61 72 6f 00  01 fe\r\n", CRYPT_STRING_HEX, S_OK, kPayload, nullptr},
        {"UTF-16 with the little-endian mark", Utf16(kBase64 + "\r\n", false, true), CRYPT_STRING_BASE64, S_OK,
         kPayload, nullptr},
        {"UTF-16 with the big-endian mark", Utf16(kBase64 + "\r\n", true, true), CRYPT_STRING_BASE64, S_OK, kPayload,
         nullptr},
        {"UTF-16 text without a mark", Utf16("\t" + kBase64 + "\r\n", false, false), CRYPT_STRING_BASE64, S_OK,
         kPayload, nullptr},
        {"raw bytes are not converted", Utf16("AB", false, true), CRYPT_STRING_BINARY, S_OK,
         std::string("\xFF\xFE" "A\0B\0", 6), nullptr},
        {"empty", "", CRYPT_STRING_BASE64, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "",
         "Error in GetFileSize: 0x8007000D The data is invalid."},
        {"empty, raw", "", CRYPT_STRING_BINARY, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "",
         "Error in GetFileSize: 0x8007000D"},
        {"not Base64", "this is not base64!", CRYPT_STRING_BASE64, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "",
         "Error in CryptStringToBinaryA: 0x8007000D"},
        {"a mark alone is too short for UTF-16", "\xFF\xFE", CRYPT_STRING_BASE64,
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "", "Error in CryptStringToBinaryA: 0x8007000D"},
        {"odd-length UTF-16 is not taken as text", Utf16(kBase64, false, true) + "=", CRYPT_STRING_BASE64,
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "", "Error in CryptStringToBinaryA: 0x8007000D"},
        {"no such file", "", CRYPT_STRING_BASE64, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "",
         "Error in CreateFile: 0x80070002", W("C:\\Files\\missing.b64")},
        {"a directory", "", CRYPT_STRING_BASE64, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "",
         "Error in CreateFile: 0x80070005", W("C:\\Files")},
        {"a device, not a disk file", "", CRYPT_STRING_BASE64, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "",
         "Error in GetFileType: 0x80070002", W("NUL")},
    };
    // n gives each file-backed case a fresh name such as read0.b64. Cases with their own path use
    // no number.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        WString path = c.path ? WString(c.path) : File("read" + std::to_string(n++) + ".b64", c.content);
        std::string bytes;
        EXPECT_EQ(Read(path, c.flags, &bytes), c.want) << Log();
        // Only successes compare bytes. A failure leaves bytes empty, so its logged trace is what
        // is checked.
        if (SUCCEEDED(c.want)) {
            EXPECT_EQ(bytes, c.bytes);
        } else {
            EXPECT_TRUE(Logged(c.traced)) << Log();
        }
    }
}

// A file of the host system whose size says more than it holds (a kernel attribute file), or "" when there is none.
std::string LongerThanItHolds() {
    // A candidate counts only when its size on disk exceeds what ReadHostFile actually returns.
    // This keeps the test independent of which of these files the host has.
    for (const char *candidate : {"/sys/kernel/profiling", "/sys/kernel/uevent_seqnum", "/sys/kernel/kexec_loaded"}) {
        std::error_code ec;
        // The error_code overload reports a missing path instead of throwing, so absent candidates
        // are just passed over.
        auto size = std::filesystem::file_size(candidate, ec);
        if (!ec && size > ReadHostFile(candidate).size()) return candidate;
    }
    return "";
}

TEST_F(EnrollmentToolsTest, AShortReadIsAFailure) {
    std::string target = LongerThanItHolds();
    if (target.empty()) GTEST_SKIP() << "no file on this host says it is longer than it is";
    std::filesystem::create_directories(host("drive_c/Files"));
    // The symlink puts the kernel file on the machine's C: drive. ReadFile then gets fewer bytes
    // than GetFileSize promised.
    std::filesystem::create_symlink(target, host("drive_c/Files/shrinking.b64"));
    // Both the text path and the raw path must treat the short read as a failure, not decode a
    // truncated buffer.
    for (DWORD flags : {DWORD(CRYPT_STRING_BASE64), DWORD(CRYPT_STRING_BINARY)}) {
        std::string bytes;
        EXPECT_EQ(Read(W("C:\\Files\\shrinking.b64"), flags, &bytes), STRSAFE_E_END_OF_FILE);
    }
    // The log is not cleared between the two reads, so this check only proves that at least one of
    // them traced the error. The value 0x80070026 is the same code as STRSAFE_E_END_OF_FILE.
    EXPECT_TRUE(Logged("Error in ReadFile(cbRead): 0x80070026 Reached the end of the file.")) << Log();
}

TEST_F(EnrollmentToolsTest, WriteBase64FileWritesANewFileThatReadsBack) {
    // The two existing.b64 cases depend on their order: the first must leave "old" in place, and
    // the second replaces it.
    File("existing.b64", "old");
    struct Case {
        const char *what;
        std::string name;
        DWORD flags;
        HRESULT want;
        std::string content;  // the file afterwards ("" : none)
        const char *traced;
    } cases[] = {
        {"ANSI Base64", "a.b64", CRYPT_STRING_BASE64, S_OK, kBase64 + "\r\n", nullptr},
        {"ANSI without line breaks", "b.b64", CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, S_OK, kBase64, nullptr},
        {"with a certificate header", "c.pem", CRYPT_STRING_BASE64HEADER, S_OK,
         "-----BEGIN CERTIFICATE-----\r\n" + kBase64 + "\r\n-----END CERTIFICATE-----\r\n", nullptr},
        {"UTF-16 after its mark", "d.b64", CRYPT_STRING_BASE64 | BASE64_FILE_UNICODE, S_OK,
         Utf16(kBase64 + "\r\n", false, true), nullptr},
        {"raw bytes", "e.bin", CRYPT_STRING_BINARY, S_OK, kPayload, nullptr},
        {"an existing file is kept", "existing.b64", CRYPT_STRING_BASE64, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), "old",
         "Error in CreateFile: 0x80070050"},
        {"or replaced when asked", "existing.b64", CRYPT_STRING_BASE64 | BASE64_FILE_OVERWRITE, S_OK, kBase64 + "\r\n",
         nullptr},
        {"raw bytes take no other flag", "f.bin", CRYPT_STRING_BINARY | BASE64_FILE_OVERWRITE, E_INVALIDARG, "",
         "Error in Flags: 0x80070057"},
        {"nor UTF-16", "g.bin", CRYPT_STRING_BINARY | BASE64_FILE_UNICODE, E_INVALIDARG, "",
         "Error in Flags: 0x80070057"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        WString path = W("C:\\Files\\") + Wide(c.name);
        EXPECT_EQ(WriteBase64File(path.c_str(), reinterpret_cast<const BYTE *>(kPayload.data()),
                                  DWORD(kPayload.size()), c.flags),
                  c.want);
        // An empty expected content stands for "no file": a refused write to a new name must not
        // leave a file behind.
        EXPECT_EQ(Exists(c.name), !c.content.empty());
        EXPECT_EQ(Content(c.name), c.content);
        if (FAILED(c.want)) {
            EXPECT_TRUE(Logged(c.traced)) << Log();
            continue;
        }
        // What was written reads back with the same form.
        std::string bytes;
        // Only the two write-only flags are masked out. For example, CRYPT_STRING_BASE64 |
        // BASE64_FILE_UNICODE reads back as CRYPT_STRING_BASE64, and the UTF-16 text is detected
        // on reading. Other forms, such as the header form, are read back as written.
        EXPECT_EQ(Read(path, c.flags & ~DWORD(BASE64_FILE_UNICODE | BASE64_FILE_OVERWRITE), &bytes), S_OK) << Log();
        EXPECT_EQ(bytes, kPayload);
    }

    // Places that are no new disk file.
    struct Refused {
        const WCHAR *path;
        HRESULT want;
        const char *traced;
    } refused[] = {
        {W("C:\\Nowhere\\x.b64"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "Error in CreateFile: 0x80070003"},
        {W("NUL"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "Error in GetFileType: 0x80070002"},
    };
    // A missing folder fails when the file is created, and the NUL device fails the disk-file type
    // check. The log is not cleared here, so each trace may come from an earlier call.
    for (const Refused &r : refused) {
        SCOPED_TRACE(Narrow(r.path));
        EXPECT_EQ(WriteBase64File(r.path, reinterpret_cast<const BYTE *>(kPayload.data()), DWORD(kPayload.size()),
                                  CRYPT_STRING_BASE64),
                  r.want);
        EXPECT_TRUE(Logged(r.traced)) << Log();
    }
}

TEST_F(EnrollmentToolsTest, AWriteTheDiskCannotHoldLeavesNoFileBehind) {
    // 256 KiB of one byte encodes to 349,528 Base64 characters before line breaks, far above the
    // 64 KiB limit.
    std::string large(256 * 1024, '\x5A');
    // Writing an empty file creates the Files folder, so the write below fails on size and not on
    // a missing path.
    File("small.b64", "");
    ClearLog();
    HRESULT hr;
    {
        // The limit object lives only in this block, so it is gone before the checks read the
        // folder.
        FileSizeLimit full(64 * 1024);
        hr = WriteBase64File(W("C:\\Files\\large.b64"), reinterpret_cast<const BYTE *>(large.data()),
                             DWORD(large.size()), CRYPT_STRING_BASE64);
    }
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
    EXPECT_TRUE(Logged("Error in WriteFile: 0x800700DF")) << Log();
    // The failed write must remove its partial file.
    EXPECT_FALSE(Exists("large.b64"));  // a cut-off file would decode as something else
}

TEST_F(EnrollmentToolsTest, DecConvertUnicodeTurnsUtf16IntoAnsiInPlace) {
    // A buffer is replaced only when it is converted. Text with a mark is converted whatever its
    // units hold: one unit above 0x7F comes back as two bytes. Without a mark, one unit outside
    // printable text leaves the whole buffer as it was.
    struct Case {
        const char *what;
        std::string in;
        std::string out;  // the buffer afterwards
        bool replaced;
    } cases[] = {
        {"ANSI text stays", kBase64, kBase64, false},
        {"little-endian mark", Utf16("ab\r\n", false, true), "ab\r\n", true},
        {"big-endian mark", Utf16("ab", true, true), "ab", true},
        {"no mark, printable text", Utf16("\tab c\r\n", false, false), "\tab c\r\n", true},
        {"no mark, a unit outside printable text", Utf16("ab", false, false) + std::string("\x7F\0", 2),
         Utf16("ab", false, false) + std::string("\x7F\0", 2), false},
        {"with a mark any text, as ANSI", std::string("\xFF\xFE\xE9\x00", 4), "\xC3\xA9", true},
        {"two bytes", "\xFF\xFE", "\xFF\xFE", false},
        {"odd length", Utf16("ab", false, true) + "c", Utf16("ab", false, true) + "c", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer comes from LocalAlloc because the converter may free it and hand back a new
        // one.
        BYTE *buffer = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, c.in.size()));
        memcpy(buffer, c.in.data(), c.in.size());
        // The original address is kept to tell an in-place result from a replaced buffer.
        BYTE *before = buffer;
        DWORD cb = DWORD(c.in.size());
        // Every input, including those left as they are, must return S_OK.
        ASSERT_EQ(decConvertUnicode(&buffer, &cb), S_OK);
        EXPECT_EQ(Bytes(buffer, cb), c.out);
        EXPECT_EQ(buffer != before, c.replaced);
        // Whichever buffer is current at this point is the one freed.
        LocalFree(buffer);
    }
}

// A length of -1 counts the terminator, so even "" converts one character. A count of 0 leaves
// MultiByteToWideChar nothing to convert, and it fails with ERROR_INVALID_PARAMETER.
TEST_F(EnrollmentToolsTest, AnsiConvertersMakeNewWideTextAndBstrs) {
    struct Case {
        const char *what;
        const char *in;
        LONG cch;
        const WCHAR *want;  // null: fails
    } cases[] = {
        {"whole text", "Kelvaro", -1, W("Kelvaro")},
        {"first characters", "Kelvaro", 3, W("Kel")},
        {"beyond ASCII", "Caf\xC3\xA9", -1, W("Caf\u00E9")},
        {"empty text", "", -1, W("")},
        {"no characters", "x", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        // The pointer and the last error are seeded, so a failure must itself null the pointer and
        // set ERROR_INVALID_PARAMETER.
        LPWSTR wide = reinterpret_cast<LPWSTR>(1);
        SetLastError(4242);
        BOOL ok = convertSzToWsz(&wide, c.in, c.cch);
        EXPECT_EQ(ok, c.want != nullptr);
        // The BSTR starts as "old" to show it is replaced on success and kept on failure.
        BSTR bstr = SysAllocString(W("old"));
        BOOL okBstr = convertSzToBstr(&bstr, c.in, c.cch);
        EXPECT_EQ(okBstr, c.want != nullptr);
        if (c.want) {
            EXPECT_EQ(WString(wide), WString(c.want));
            EXPECT_EQ(WString(bstr, SysStringLen(bstr)), WString(c.want));  // the length holds no terminator
            // SysStringLen excludes the terminator, so the terminator must sit at index
            // SysStringLen.
            EXPECT_EQ(bstr[SysStringLen(bstr)], 0);
        } else {
            EXPECT_EQ(wide, nullptr);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
            EXPECT_EQ(WString(bstr), W("old"));  // kept on failure
            // The log is cleared per case, so 2 means one trace from each converter.
            EXPECT_EQ(CountLogged("Error in MultiByteToWideChar: 0x80070057"), 2) << Log();
        }
        LocalFree(wide);
        SysFreeString(bstr);
    }
    // A null output pointer is rejected outright, with the last error set.
    EXPECT_FALSE(convertSzToWsz(nullptr, "x", -1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(convertSzToBstr(nullptr, "x", -1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// ---- searches by key usage ----

// A self-signed certificate with the key usage in OpenSSL's text form (none when empty), valid from validFrom to
// validTo days from now.
std::string UsageCertificate(const char *cn, const char *usage, long validFrom, long validTo) {
    // Days become seconds at 86400 each. For example, -30 and -1 give a certificate that expired a
    // day ago.
    return SelfSigned(cn, UnixNow() + validFrom * 86400, UnixNow() + validTo * 86400, NID_key_usage, usage);
}

// The DER is wrapped in a temporary context only to take its thumbprint, and the context is freed
// afterwards.
std::string Thumbprint(const std::string &der) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                    DWORD(der.size()));
    std::string thumbprint = CertThumbprint(c);
    CertFreeCertificateContext(c);
    return thumbprint;
}

// A system store lists its certificates by thumbprint: certificates made (all again, as often as needed) until their
// thumbprints come in the order given.
std::vector<std::string> Ordered(const std::vector<std::function<std::string()>> &makers) {
    // A new round helps only if the makers yield new certificates each time. With three distinct
    // thumbprints, one order in six is sorted, so about six rounds are expected.
    for (;;) {
        std::vector<std::string> ders, thumbprints;
        for (const auto &make : makers) {
            ders.push_back(make());
            thumbprints.push_back(Thumbprint(ders.back()));
        }
        if (std::is_sorted(thumbprints.begin(), thumbprints.end())) return ders;
    }
}

void Fill(DWORD location, const WCHAR *name, const std::vector<std::string> &ders) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, name);
    ASSERT_NE(store, nullptr);
    for (const std::string &der : ders)
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                     DWORD(der.size()), CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(store, 0);
}

std::string SubjectOf(PCCERT_CONTEXT c) {
    WCHAR name[128] = {};
    CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
    return Narrow(name);
}

struct SearchCase {
    const char *what;
    // The mask is the first key-usage byte: 0x80 digital signature, 0x20 key encipherment, 0x08
    // key agreement, 0x04 certificate signing, 0x01 encipher only. 0xA0 and 0x0C combine two of
    // these bits.
    BYTE mask;
    const char *want;  // the subject found; null: CRYPT_E_NOT_FOUND
    const char *traced;
};

class KeyUsageSearchTest : public EnrollmentToolsTest {
protected:
    void Run(HRESULT (*search)(BYTE, PCCERT_CONTEXT *), const std::vector<SearchCase> &cases) {
        for (const SearchCase &c : cases) {
            SCOPED_TRACE(c.what);
            ClearLog();
            // found is seeded non-null, so a search that fails must set it to null itself.
            PCCERT_CONTEXT found = reinterpret_cast<PCCERT_CONTEXT>(1);
            HRESULT hr = search(c.mask, &found);
            if (c.want) {
                ASSERT_EQ(hr, S_OK) << Log();
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(SubjectOf(found), c.want);
                CertFreeCertificateContext(found);
            } else {
                EXPECT_EQ(hr, CRYPT_E_NOT_FOUND);
                EXPECT_EQ(found, nullptr);
            }
            // The trace is checked on success and on failure alike, and only when the case names
            // one.
            if (c.traced) {
                EXPECT_TRUE(Logged(c.traced)) << c.traced << "\n" << Log();
            }
        }
    }
};

TEST_F(KeyUsageSearchTest, FindCertByKeyUsageSearchesThePersonalStore) {
    // In store order: a certificate without key usage, an expired one with key encipherment, then a valid one.
    std::vector<std::string> ordered = Ordered({[] { return UsageCertificate("No Usage", "", -1, 30); },
                                                [] { return UsageCertificate("Expired", "keyEncipherment", -30, -1); },
                                                [] { return UsageCertificate("Encipherment", "keyEncipherment", -1, 30); }});
    // Signature is added after the ordering, so its place in the store is not fixed. It is the
    // only certificate with digital signature, so the search finds it wherever it sits.
    ordered.push_back(UsageCertificate("Signature", "digitalSignature", -1, 30));
    Fill(CERT_SYSTEM_STORE_CURRENT_USER, W("My"), ordered);

    Run(findCertByKeyUsage,
        {
            {"key encipherment, past the one without usage and the expired one", 0x20, "Encipherment",
             "Certificate has expired or is not yet valid, skipping: Expired"},
            {"digital signature", 0x80, "Signature", nullptr},
            {"both bits on one certificate", 0xA0, nullptr, "Checking Certificate by KeyUsage Issuer: Signature"},
            {"certificate signing", 0x04, nullptr, nullptr},
        });
}

TEST_F(KeyUsageSearchTest, FindRootCertSearchesTheMachinesRootStore) {
    // Key agreement: a usage no other root of the machine has.
    Fill(CERT_SYSTEM_STORE_LOCAL_MACHINE, W("Root"),
         Ordered({[] { return UsageCertificate("Root Without Usage", "", -1, 30); },
                  [] { return UsageCertificate("Expired Root", "keyCertSign,keyAgreement", -30, -1); },
                  [] { return UsageCertificate("Agreement Root", "keyCertSign,keyAgreement", -1, 30); }}));

    Run(findRootCert,
        {
            {"key agreement, past the root without usage and the expired one", 0x08, "Agreement Root",
             "Root certificate has expired or is not yet valid, skipping: Expired Root"},
            {"with certificate signing", 0x0C, "Agreement Root", "Checking Root Certificate Subject: Root Without Usage"},
            {"encipher only", 0x01, nullptr, "Checking Root Certificate Issuer: Agreement Root"},
        });
}

}  // namespace
