// winmachine ca create makes the enterprise CA beside the machine CA (trusted by the machine's Root and NTAuth
// stores, its module named in the registry); ca set turns its switches, and refuses what it cannot set.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "enterprise_ca.h"
#include "machine_fixture.h"
#include "test_util.h"

namespace {

namespace ca = twca::enterprise;
using tw::testing::ChildResult;

// Runs winmachine against this test's machine and reads back the CA it writes, from its DER file
// and from the local-machine certificate stores.
class EnterpriseCa : public tw::testing::MachineTest {
protected:
    // args is taken by value so the binary path can be put in front; PAL_ROOT is set to the
    // machine root so winmachine acts on this test's machine.
    ChildResult Winmachine(std::vector<std::string> args) {
        args.insert(args.begin(), tw::testing::BinPath("winmachine"));
        return tw::testing::RunChild(args, {{"PAL_ROOT", root()}});
    }
    // A missing file gives an empty string, which callers assert against.
    std::string CaDer() {
        std::ifstream f(host("machine/enterprise-ca/ca.der"), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool InMachineStore(const WCHAR *name, const std::string &der) {
        // CERT_STORE_OPEN_EXISTING_FLAG keeps a missing store from being created; the handle is
        // then null and the result is false.
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, name);
        bool found = false;
        // The match is byte for byte on the encoded certificate; the loop runs to the end instead
        // of breaking, so each context is handed back to the next enumeration call.
        for (PCCERT_CONTEXT c = nullptr; store && (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
            found = found || std::string(reinterpret_cast<char *>(c->pbCertEncoded), c->cbCertEncoded) == der;
        if (store) CertCloseStore(store, 0);
        return found;
    }
};

TEST_F(EnterpriseCa, CreateMakesATrustedCaWithItsTemplates) {
    ChildResult r = Winmachine({"ca", "create"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string der = CaDer();
    ASSERT_FALSE(der.empty());
    EXPECT_TRUE(InMachineStore(u"Root", der));
    EXPECT_TRUE(InMachineStore(u"NTAuth", der));
    WCHAR module[1024];
    // RegGetValueW takes the buffer size in bytes, hence sizeof rather than the element count.
    DWORD cb = sizeof module;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PalSimulation\\EnterpriseCA", u"Module", RRF_RT_REG_SZ,
                           nullptr, module, &cb),
              ERROR_SUCCESS);
    // Both sides are compared as strings, the expected one normalized, so a library path with "."
    // or ".." parts still matches.
    EXPECT_EQ(tw::testing::Narrow(module),
              std::filesystem::path(tw::testing::LibPath("EnterpriseCA.so")).lexically_normal().string());
    ca::Settings s;
    ASSERT_TRUE(ca::ReadSettings(root(), &s, nullptr));
    EXPECT_TRUE(s.reachable);
    ASSERT_NE(s.find("kelvaroidentityenrollment"), nullptr);
    EXPECT_EQ(s.find(ca::kAgentTemplate)->kind, "agent");
    ASSERT_NE(s.find(ca::kLogonTemplate), nullptr);
    EXPECT_EQ(s.find(ca::kLogonTemplate)->kind, "logon");
    EXPECT_EQ(s.find(ca::kLogonTemplate)->disposition, "issue");

    // Creating again after a switch is turned must keep the same certificate bytes and leave
    // reachable false.
    ASSERT_EQ(Winmachine({"ca", "set", "--unreachable"}).exit_code, 0);
    ASSERT_EQ(Winmachine({"ca", "create"}).exit_code, 0);  // again: the same CA, the switches kept
    EXPECT_EQ(CaDer(), der);
    ASSERT_TRUE(ca::ReadSettings(root(), &s, nullptr));
    EXPECT_FALSE(s.reachable);
}

TEST_F(EnterpriseCa, SetTurnsTheSwitchesAndRefusesWhatItCannotSet) {
    ASSERT_EQ(Winmachine({"ca", "create"}).exit_code, 0);
    // The logon template's disposition and validity are set together here; the next call changes
    // validity alone.
    ChildResult r = Winmachine({"ca", "set", "--template", "KelvaroSentrel", "--pending", "--validity", "90"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ca::Settings s;
    ASSERT_TRUE(ca::ReadSettings(root(), &s, nullptr));
    EXPECT_EQ(s.find(ca::kLogonTemplate)->disposition, "pending");
    EXPECT_EQ(s.find(ca::kLogonTemplate)->validity_seconds, 90);
    ASSERT_EQ(Winmachine({"ca", "set", "--template", "KelvaroSentrel", "--validity", "120"}).exit_code, 0);
    ASSERT_TRUE(ca::ReadSettings(root(), &s, nullptr));
    EXPECT_EQ(s.find(ca::kLogonTemplate)->disposition, "pending");  // only what was given changes
    EXPECT_EQ(s.find(ca::kLogonTemplate)->validity_seconds, 120);

    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"ca", "set"}, "something to set"},
        {{"ca", "set", "--deny"}, "need --template"},
        {{"ca", "set", "--template", "NoSuch", "--deny"}, "no template 'NoSuch'"},
        {{"ca", "set", "--template", "KelvaroSentrel", "--validity", "0"}, "bad validity"},
        {{"ca", "set", "--template", "KelvaroSentrel", "--issue", "--deny"}, "one of"},
        {{"ca", "set", "--reachable", "--unreachable"}, "not both"},
        {{"ca", "frobnicate"}, "'create' or 'set'"},
    };
    for (const Case &c : cases) {
        ChildResult bad = Winmachine(c.args);
        // Each refusal exits 1 with a message naming what was wrong.
        EXPECT_EQ(bad.exit_code, 1) << c.says;
        EXPECT_NE(bad.err.find(c.says), std::string::npos) << bad.err;
    }
    // After every refusal the validity set earlier is still 120, so a refused call changed
    // nothing.
    ASSERT_TRUE(ca::ReadSettings(root(), &s, nullptr));
    EXPECT_EQ(s.find(ca::kLogonTemplate)->validity_seconds, 120);
}

}  // namespace
