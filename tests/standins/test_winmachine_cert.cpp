// winmachine cert import: certificates from DER and PEM files land in the machine's and a user's stores, where pal's
// store functions (and so the chain engine) find them; a bad store or file exits 1 with one line and adds nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

#include "child_process.h"
#include "machine.h"
#include "machine_fixture.h"
#include "twca.h"
#include "wide_string.h"

namespace {

using tw::testing::BinPath;
using tw::testing::ChildResult;
using tw::testing::MachineTest;
using tw::testing::RunChild;

class WinmachineCert : public MachineTest {
protected:
    // Prepends the winmachine binary and always sets PAL_ROOT to this fixture's root, overriding
    // any value passed in env.
    ChildResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), BinPath("winmachine"));
        env["PAL_ROOT"] = root();
        return RunChild(args, env);
    }
    // Issues a certificate with the given common name, from issuer when one is given. ca marks it
    // as a CA certificate.
    twca::Issued Make(const std::string &cn, const twca::Issued *issuer = nullptr, bool ca = false) {
        twca::CertSpec spec;
        spec.common_name = cn;
        spec.ca = ca;
        twca::Issued out;
        std::string error;
        EXPECT_TRUE(twca::IssueCertificate(spec, issuer, &out, &error)) << error;
        return out;
    }
    // The subjects of a store, as pal reads it (for the process's account).
    std::vector<WString> Subjects(DWORD location, const WCHAR *store) {
        std::vector<WString> out;
        // Opens the store read-only, so listing cannot change it. location picks the machine or
        // the current user.
        HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_READONLY_FLAG, store);
        PCCERT_CONTEXT c = nullptr;
        // CertEnumCertificatesInStore frees the previous context on each call and returns null
        // after the last one, which ends the loop. A null store handle skips the loop entirely.
        // Display names are cut to 128 WCHARs.
        while (h && (c = CertEnumCertificatesInStore(h, c))) {
            WCHAR n[128];
            CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, n, 128);
            out.push_back(n);
        }
        CertCloseStore(h, 0);
        return out;
    }
};

TEST_F(WinmachineCert, ImportsDerAndPemIntoMachineAndUserStores) {
    twca::Issued root = Make("Fixture Root", nullptr, true), inter = Make("Fixture Issuing", &root, true),
                 leaf = Make("Fixture Leaf", &inter), mine = Make("Dana Logon", &inter);
    // root.cer is written as DER, and the others as PEM.
    ASSERT_TRUE(twca::WriteDer(host("root.cer"), root.der, nullptr));
    // One PEM file holding two certificates.
    std::string error;
    ASSERT_TRUE(twca::WriteCertPem(host("a.pem"), inter.der, &error)) << error;
    ASSERT_TRUE(twca::WriteCertPem(host("b.pem"), leaf.der, &error)) << error;
    std::string both = host("both.pem");
    {
        std::ifstream a(host("a.pem")), b(host("b.pem"));
        std::ofstream out(both);
        // Concatenates the two PEM files into both.pem, so one file holds the intermediate
        // followed by the leaf.
        out << a.rdbuf() << b.rdbuf();
    }
    ASSERT_TRUE(twca::WriteCertPem(host("mine.pem"), mine.der, &error)) << error;

    ChildResult r = Run({"cert", "import", "--store", "LocalMachine\\Root", host("root.cer")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The output is one line per file: the number of certificates imported from it, a space, then
    // the path.
    EXPECT_EQ(r.out, "1 " + host("root.cer") + "\n");
    // The location is matched regardless of case, and '/' separates the location from the name
    // just as '\' does.
    r = Run({"cert", "import", "--store", "localmachine/CA", both, host("root.cer")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Files are reported in argument order. root.cer goes into CA as well, so CA ends up with
    // three certificates.
    EXPECT_EQ(r.out, "2 " + both + "\n1 " + host("root.cer") + "\n");
    // Again: what is there already stays, nothing doubles.
    r = Run({"cert", "import", "--store", "LocalMachine\\CA", both});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(PalAddAccount(nullptr, u"dana", u"Pw-dana12", nullptr, nullptr, 0), 0u);
    // --user dana puts the certificate in that account's CurrentUser\My, not the caller's.
    r = Run({"cert", "import", "--store", "CurrentUser\\My", "--user", "dana", host("mine.pem")});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    EXPECT_EQ(Subjects(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root"), (std::vector<WString>{u"Fixture Root"}));
    std::vector<WString> ca = Subjects(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA");
    std::sort(ca.begin(), ca.end());
    EXPECT_EQ(ca, (std::vector<WString>{u"Fixture Issuing", u"Fixture Leaf", u"Fixture Root"}));
    // PAL_ACCOUNT makes this process read CurrentUser stores as dana.
    setenv("PAL_ACCOUNT", "dana", 1);
    EXPECT_EQ(Subjects(CERT_SYSTEM_STORE_CURRENT_USER, u"My"), (std::vector<WString>{u"Dana Logon"}));
    unsetenv("PAL_ACCOUNT");
    EXPECT_TRUE(Subjects(CERT_SYSTEM_STORE_CURRENT_USER, u"My").empty());  // SYSTEM's own store

    // The chain engine builds on what was imported.
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(mine.der.data()),
                                                    DWORD(mine.der.size()));
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // HCCE_LOCAL_MACHINE builds the chain against the machine stores: mine chains through Fixture
    // Issuing in CA to Fixture Root in Root, giving three elements and no error status.
    ASSERT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, c, nullptr, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
    EXPECT_EQ(chain->rgpChain[0]->cElement, 3u);
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(c);

    // The library function the tests call does the same.
    EXPECT_EQ(twmachine::ImportCertificates("LocalMachine\\TrustedPeople", host("mine.pem"), &error), 1) << error;
    EXPECT_EQ(Subjects(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"TrustedPeople"), (std::vector<WString>{u"Dana Logon"}));
}

TEST_F(WinmachineCert, ErrorsExitOneWithOneLineAndAddNothing) {
    // A DER file whose bytes are not a certificate.
    ASSERT_TRUE(twca::WriteDer(host("junk.cer"), "not a certificate", nullptr));
    twca::Issued ok = Make("Fine");
    ASSERT_TRUE(twca::WriteDer(host("ok.cer"), ok.der, nullptr));
    // Each case is an argument error, a bad store or a bad file.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"cert", "import", host("ok.cer")}, "cert import needs --store"},
        {{"cert", "import", "--store", "LocalMachine\\Root"}, "cert import needs a FILE"},
        {{"cert", "import", "--store", "Elsewhere\\Root", host("ok.cer")}, "bad store 'Elsewhere\\Root'"},
        {{"cert", "import", "--store", "LocalMachine\\", host("ok.cer")}, "no store name"},
        {{"cert", "import", "--store", "LocalMachine\\Ro/ot", host("ok.cer")}, "cannot open the store"},
        {{"cert", "import", "--store", "LocalMachine\\Root", host("junk.cer")}, "holds no certificate"},
        {{"cert", "import", "--store", "LocalMachine\\Root", host("missing.cer")}, "cannot read"},
        {{"cert", "export"}, "cert needs the command 'import'"},
    };
    for (const Case &c : cases) {
        ChildResult r = Run(c.args);
        // Every failing case must exit 1 and write exactly one line to stderr that contains its
        // message.
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // No case left anything in LocalMachine\Root, including the cases that named that store.
    EXPECT_TRUE(Subjects(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root").empty());
    // The --help output must list the import usage.
    ChildResult help = Run({"--help"});
    EXPECT_NE(help.out.find("cert import --store LOCATION\\NAME"), std::string::npos);
}

}  // namespace
