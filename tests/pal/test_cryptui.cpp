// The certificate dialogs: what they record under the machine and how the machine's answer decides them.
#include <gtest/gtest.h>

#include <cryptuiapi.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_util.h"
#include "twca.h"
#include "wide_string.h"

namespace {

using tw::testing::CertThumbprint;

// The lines of a log without their time stamp and process id.
std::vector<std::string> Lines(const std::string &path) {
    // Each log line is expected as a stamp, a space, the process id, a space, then the text. The
    // pid must equal this process's id, so a line written by another process fails the test. Text
    // after the last newline is never taken, because the loop only cuts at '\n'. If a line has
    // fewer than two spaces, the pid check fails and the whole line is kept, since npos + 1 wraps
    // to 0.
    std::vector<std::string> out;
    std::string all = tw::testing::ReadHostFile(path);
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = all.substr(at, end - at);
        size_t stamp = line.find(' '), pid = line.find(' ', stamp + 1);
        EXPECT_NE(pid, std::string::npos) << line;
        EXPECT_EQ(line.substr(stamp + 1, pid - stamp - 1), std::to_string(getpid()));
        out.push_back(line.substr(pid + 1));
    }
    return out;
}

// The certificate has only a common name in its spec. The returned context wraps its DER, and the
// caller frees it with CertFreeCertificateContext.
PCCERT_CONTEXT MakeCert(const std::string &cn) {
    twca::CertSpec spec;
    spec.common_name = cn;
    twca::Issued out;
    std::string error;
    EXPECT_TRUE(twca::IssueCertificate(spec, nullptr, &out, &error)) << error;
    return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(out.der.data()),
                                        DWORD(out.der.size()));
}

// Lowers byte by byte. The cast to unsigned char keeps tolower defined for bytes above 0x7F.
std::string Lower(std::string s) {
    for (char &c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

class CryptUiTest : public tw::testing::MachineTest {};

TEST_F(CryptUiTest, ViewRecordsWhatItShowsAndAnswersAsTheMachineSays) {
    PCCERT_CONTEXT cert = MakeCert("Viewed");
    std::string thumbprint = CertThumbprint(cert);
    LPCSTR purposes[] = {"1.3.6.1.4.1.311.20.2.2", "1.3.6.1.5.5.7.3.2"};
    CRYPTUI_VIEWCERTIFICATE_STRUCTW view{};
    view.dwSize = sizeof view;
    view.hwndParent = reinterpret_cast<HWND>(0x1234);
    view.dwFlags = CRYPTUI_DISABLE_EDITPROPERTIES | CRYPTUI_DISABLE_ADDTOSTORE | CRYPTUI_DISABLE_EXPORT |
                   CRYPTUI_DISABLE_HTMLLINK;
    view.szTitle = u"Info\tx";
    view.pCertContext = cert;
    view.rgszPurposes = purposes;
    view.cPurposes = 2;

    // Each case sets the machine's answer for the view dialog and gives the return value and last
    // error expected. With no answer or "ok", the call succeeds and leaves the 4242 put there by
    // SetLastError. "cancel" fails with ERROR_CANCELLED in either letter case.
    struct Case {
        const char16_t *answer;  // null: none set
        BOOL want;
        DWORD error;
    } cases[] = {
        {nullptr, TRUE, 4242}, {u"ok", TRUE, 4242}, {u"CANCEL", FALSE, ERROR_CANCELLED}, {u"cancel", FALSE, ERROR_CANCELLED},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(PalSetDialogAnswer("ViewCertificate", c.answer), 0u);
        SetLastError(4242);
        // changed starts at 7, so the check below proves the call writes FALSE to it in every case
        // rather than leaving it alone.
        BOOL changed = 7;
        EXPECT_EQ(CryptUIDlgViewCertificateW(&view, &changed), c.want);
        EXPECT_EQ(changed, FALSE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    view.cPurposes = 0;
    view.szTitle = nullptr;
    // The answer is still "cancel" from the last case, so this fails too. It shows that a null
    // changed pointer is accepted, and that a null title with no purposes still writes a log line.
    EXPECT_FALSE(CryptUIDlgViewCertificateW(&view, nullptr));

    std::vector<std::string> lines = Lines(host("ui/certificate-view.log"));
    // Five lines: one per case plus the call above. Each line holds the flags in eight hex digits,
    // the parent window in sixteen, and the title with its tab written as \t. Then come the
    // thumbprint and the purposes joined by commas, separated by tabs. A null title and zero
    // purposes leave those fields empty.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "0x00012014 0x0000000000001234 Info\\tx\t" + thumbprint +
                            "\t1.3.6.1.4.1.311.20.2.2,1.3.6.1.5.5.7.3.2");
    EXPECT_EQ(lines[4], "0x00012014 0x0000000000001234 \t" + thumbprint + "\t");

    // Calls the dialog cannot show are refused and leave no line.
    view.pCertContext = nullptr;
    SetLastError(0);
    EXPECT_FALSE(CryptUIDlgViewCertificateW(&view, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    view.pCertContext = cert;
    // A size that ends before cPurposes is too short for a structure that carries purposes.
    view.dwSize = offsetof(CRYPTUI_VIEWCERTIFICATE_STRUCTW, cPurposes);
    EXPECT_FALSE(CryptUIDlgViewCertificateW(&view, nullptr));
    EXPECT_FALSE(CryptUIDlgViewCertificateW(nullptr, nullptr));
    // Still five lines, so none of the three refused calls wrote one.
    EXPECT_EQ(Lines(host("ui/certificate-view.log")).size(), 5u);
    CertFreeCertificateContext(cert);
}

TEST_F(CryptUiTest, SelectOffersTheStoreAndReturnsTheAnsweredCertificate) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    // Only b gets key provider info before it is added to the store. The check in the loop uses
    // that property to tell whether the returned context is the store's own copy.
    PCCERT_CONTEXT a = MakeCert("First"), b = MakeCert("Second");
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(u"key-b");
    info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(b, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    ASSERT_TRUE(CertAddCertificateContextToStore(store, a, CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(store, b, CERT_STORE_ADD_ALWAYS, nullptr));
    std::string ta = CertThumbprint(a), tb = CertThumbprint(b);
    PCCERT_CONTEXT other = MakeCert("Elsewhere");

    // answer is a thumbprint in the form CertThumbprint gives, or a plain word; want is the simple
    // display name expected back. Lower(ta) shows that thumbprints match regardless of case. A
    // thumbprint from outside the store and a non-thumbprint both end as a cancel.
    struct Case {
        const char *what;
        std::string answer;  // empty: none set
        const char *want;    // the subject chosen, null: cancelled
    } cases[] = {
        {"no answer", "", nullptr},
        {"the second", tb, "Second"},
        {"the first, in lower case", Lower(ta), "First"},
        {"cancel", "cancel", nullptr},
        {"a certificate the store does not hold", CertThumbprint(other), nullptr},
        {"not a thumbprint", "First", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WString answer(c.answer.begin(), c.answer.end());
        // An empty answer string means no answer at all, so nullptr is passed rather than an empty
        // wide string.
        ASSERT_EQ(PalSetDialogAnswer("SelectCertificate", c.answer.empty() ? nullptr : answer.c_str()), 0u);
        SetLastError(4242);
        PCCERT_CONTEXT got = CryptUIDlgSelectCertificateFromStore(store, reinterpret_cast<HWND>(0x10), nullptr,
                                                                  nullptr, CRYPTUI_SELECT_LOCATION_COLUMN, 0, nullptr);
        if (!c.want) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_CANCELLED));
            continue;
        }
        ASSERT_NE(got, nullptr);
        WCHAR name[64] = {};
        CertGetNameStringW(got, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
        EXPECT_EQ(WString(name), WString(c.want, c.want + strlen(c.want)));
        // The store's own certificate, with its properties.
        DWORD cb = 0;
        // TRUE only for Second, whose key provider info was set before it was added. For First the
        // property is absent.
        EXPECT_EQ(CertGetCertificateContextProperty(got, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb),
                  strcmp(c.want, "Second") == 0);
        CertFreeCertificateContext(got);
    }
    std::vector<std::string> lines = Lines(host("ui/certificate-select.log"));
    // One line per case. Each starts with a word that is 0 in every call here, then the window as
    // 0x10 in sixteen hex digits, then the column argument. Next come the empty title and text,
    // the offered thumbprints in store order, and the outcome: the chosen thumbprint or cancel.
    // The third line holds ta as CertThumbprint writes it, not the lower-case answer.
    ASSERT_EQ(lines.size(), 6u);
    std::string head = "0x00000000 0x0000000000000010 0x00000010 \t\t" + ta + "," + tb + "\t";
    EXPECT_EQ(lines[0], head + "cancel");
    EXPECT_EQ(lines[1], head + tb);
    EXPECT_EQ(lines[2], head + ta);
    EXPECT_EQ(lines[4], head + "cancel");

    // An empty store offers nothing; a title and text are recorded as given.
    HCERTSTORE empty = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_EQ(PalSetDialogAnswer("SelectCertificate", WString(ta.begin(), ta.end()).c_str()), 0u);
    // Even with an answer naming a, an empty store offers nothing, so the call returns null. Its
    // line lists no thumbprints and ends in cancel, and the CR and LF of the text are written
    // escaped.
    EXPECT_EQ(CryptUIDlgSelectCertificateFromStore(empty, nullptr, u"Pick", u"One\r\nof these", 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(Lines(host("ui/certificate-select.log")).back(),
              "0x00000000 0x0000000000000000 0x00000000 Pick\tOne\\r\\nof these\t\tcancel");
    SetLastError(0);
    EXPECT_EQ(CryptUIDlgSelectCertificateFromStore(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
    // Seven lines, since the null store was refused before anything was logged.
    EXPECT_EQ(Lines(host("ui/certificate-select.log")).size(), 7u);

    CertCloseStore(empty, 0);
    CertFreeCertificateContext(other);
    CertFreeCertificateContext(a);
    CertFreeCertificateContext(b);
    CertCloseStore(store, 0);
}

}  // namespace
