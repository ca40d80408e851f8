// The machine's secrets on the host: the folder `winmachine create` makes, and every file that holds password hashes,
// cached-logon verifiers, keys or protected settings once a sign-in and an enrolment have filled the stores, are the
// host user's alone, whatever the umask of the processes that made them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>
#include <wincred.h>
#include <wincrypt.h>
#include <winsvc.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "pal/accounts.h"
#include "pal/core.h"
#include "pal/dpapi.h"
#include "pal/logon.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using tw::testing::BinPath;
using tw::testing::ChildResult;
using tw::testing::RunChild;

// The permission bits of a host path (lstat: a link is not followed); -1 when there is nothing.
int ModeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string Octal(int mode) {
    char s[16];
    snprintf(s, sizeof s, mode < 0 ? "(missing)" : "%04o", mode);
    return s;
}

// Each test runs with umask 0 (its children inherit it), so a mode below comes from the code, not the umask; the
// machine is made inside a private folder of the test's own.
class MachineSecrets : public ::testing::Test {
protected:
    void SetUp() override {
        old_umask_ = umask(0);
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/twsecrets-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        parent_ = tmpl;
    }
    void TearDown() override {
        if (!machine_.empty()) tw::testing::RemoveMachine(machine_);
        std::error_code ec;
        fs::remove_all(parent_, ec);
        umask(old_umask_);
    }
    ChildResult Winmachine(std::vector<std::string> args) {
        args.insert(args.begin(), BinPath("winmachine"));
        return RunChild(args, {{"PAL_ROOT", machine_}});
    }
    void Ok(const std::vector<std::string> &args) {
        ChildResult r = Winmachine(args);
        ASSERT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    }

    mode_t old_umask_ = 0;
    std::string parent_, machine_;
};

// `winmachine create` leaves the machine folder 0700: made new (with new folders above it) or there before, open
// to all.
TEST_F(MachineSecrets, CreateMakesTheMachineFolderTheHostUsersAlone) {
    struct Case {
        const char *what, *dir;
        bool there_before;
    } cases[] = {
        {"a new folder", "new", false},
        {"a new folder under new ones", "a/b/new", false},
        {"an empty folder open to all", "open", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        machine_ = parent_ + "/" + c.dir;
        if (c.there_before) {
            ASSERT_EQ(mkdir(machine_.c_str(), 0777), 0);
        }
        Ok({"create", machine_});
        EXPECT_EQ(Octal(ModeOf(machine_)), "0700");
    }
    machine_.clear();

    // A file where the folder should be is an error, and keeps its mode.
    std::string file = parent_ + "/a-file";
    std::ofstream(file) << "x";
    chmod(file.c_str(), 0644);
    machine_ = file;
    ChildResult r = Winmachine({"create", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("not a folder"), std::string::npos) << r.err;
    EXPECT_EQ(Octal(ModeOf(file)), "0644");
    machine_.clear();
}

// A machine made and filled as a sign-in and an enrolment fill it: each store of secrets is 0600 (SQLite's files
// beside a database included) in its 0700 machine folder.
TEST_F(MachineSecrets, StoresOfASignedInAndEnrolledMachineAreTheHostUsersAlone) {
    machine_ = parent_ + "/machine";
    Ok({"create", machine_});
    Ok({"ca", "create"});
    Ok({"domain", "join", "CORP", "corp.example.com"});
    Ok({"account", "add", "alice", "--password", "Pw-alice-1", "--domain", "CORP", "--upn", "alice@corp.example.com"});
    Ok({"card", "create", "--pin", "30571948"});
    setenv("PAL_ROOT", machine_.c_str(), 1);
    PalResetProcessState();

    // The sign-in: an interactive logon of the domain user leaves its cached logon.
    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserW(u"alice", u"CORP", u"Pw-alice-1", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT,
                           &token))
        << GetLastError();
    CloseHandle(token);
    // The credential vault and DPAPI, for the process's account and for the machine.
    WCHAR target[] = u"Kelvaro/Sentrel", user[] = u"alice";
    BYTE secret[] = "app-secret";
    CREDENTIALW cred = {};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target;
    cred.UserName = user;
    cred.CredentialBlob = secret;
    cred.CredentialBlobSize = sizeof secret;
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&cred, 0)) << GetLastError();
    for (DWORD flags : {DWORD(0), DWORD(CRYPTPROTECT_LOCAL_MACHINE)}) {
        DATA_BLOB in{sizeof secret, secret}, out{};
        ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, flags, &out)) << GetLastError();
        LocalFree(out.pbData);
    }
    // The enrolment: a key made on the card through its CSP, once the card's PIN is given.
    HCRYPTPROV reader = 0, card = 0;
    const WCHAR kReader[] = u"\\\\.\\Microsoft Virtual Smart Card 0\\";
    ASSERT_TRUE(CryptAcquireContextW(&reader, kReader, MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT)) << GetLastError();
    ASSERT_TRUE(CryptSetProvParam(reader, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>("30571948"), 0));
    ASSERT_TRUE(CryptAcquireContextW(&card, kReader, MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_NEWKEYSET))
        << GetLastError();
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(card, AT_KEYEXCHANGE, 1024u << 16, &key)) << GetLastError();
    CryptDestroyKey(key);
    CryptReleaseContext(card, 0);
    CryptReleaseContext(reader, 0);
    // A service that runs as an account keeps its password.
    ASSERT_EQ(PalAddAccount(nullptr, u"svcacct", u"Pw-svc-1", nullptr, nullptr, 0), 0u);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE svc = CreateServiceW(scm, u"Enrol", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\Enrol\\enrol.exe", nullptr, nullptr,
                                   nullptr, u".\\svcacct", u"Pw-svc-1");
    EXPECT_NE(svc, nullptr) << GetLastError();
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);

    EXPECT_EQ(Octal(ModeOf(machine_)), "0700");
    // This process still has each database open, so SQLite's log and shared-memory files are there too.
    for (const char *db : {"registry.db", "accounts.db", "credentials.db", "keystore.db", "services.db"}) {
        SCOPED_TRACE(db);
        const std::string path = machine_ + "/" + db;
        EXPECT_EQ(Octal(ModeOf(path)), "0600");
        for (const char *sibling : {"-wal", "-shm"}) EXPECT_EQ(Octal(ModeOf(path + sibling)), "0600") << sibling;
        int journal = ModeOf(path + "-journal");
        if (journal >= 0) {
            EXPECT_EQ(journal & 077, 0) << Octal(journal);
        }
    }
    std::vector<std::string> secrets = {"machine/ca/ca.key", "machine/ca/server.key", "machine/enterprise-ca/ca.key"};
    int dpapi_keys = 0;
    for (const auto &e : fs::directory_iterator(machine_ + "/machine/dpapi")) {
        secrets.push_back("machine/dpapi/" + e.path().filename().string());
        ++dpapi_keys;
    }
    EXPECT_EQ(dpapi_keys, 2);  // the process's account's and the machine's
    for (const std::string &file : secrets) EXPECT_EQ(Octal(ModeOf(machine_ + "/" + file)), "0600") << file;

    // A server key that no longer fits is made again, as a file of its own: not in the old file, with its mode.
    const std::string server_key = machine_ + "/machine/ca/server.key";
    std::ofstream(server_key, std::ios::trunc) << "not a key";
    ASSERT_EQ(chmod(server_key.c_str(), 0644), 0);
    Ok({"ca", "create"});
    EXPECT_NE(tw::testing::ReadHostFile(server_key), "not a key");
    EXPECT_EQ(Octal(ModeOf(server_key)), "0600");
}

// pal makes the machine folder itself when a store needs it and it is not there: then it is 0700 too.
TEST_F(MachineSecrets, PalMakesAMissingMachineFolderTheHostUsersAlone) {
    struct Case {
        const char *what;
        bool (*use)();
    } cases[] = {
        {"DPAPI", [] {
             BYTE secret[] = "s";
             DATA_BLOB in{sizeof secret, secret}, out{};
             if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return false;
             LocalFree(out.pbData);
             return true;
         }},
        {"a certificate store", [] {
             HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"My");
             if (s) CertCloseStore(s, 0);
             return s != nullptr;
         }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = parent_ + "/unmade-" + std::to_string(n++) + "/machine";
        setenv("PAL_ROOT", dir.c_str(), 1);
        PalResetProcessState();
        EXPECT_TRUE(c.use()) << GetLastError();
        EXPECT_EQ(Octal(ModeOf(dir)), "0700");
    }
    PalResetProcessState();
}

}  // namespace
