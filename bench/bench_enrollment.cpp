// One whole enrolment of a user's logon certificate as the operation service runs it under the enrolment account:
// the agent certificate is already in the account's store, a new 2048-bit key is made on the TPM virtual smart card,
// and the CMC request goes to the enterprise CA stand-in. Each repetition enrols a user of its own, so every run
// makes its key. The trace log is off, as on a machine without DebugMode. The user waits on this at the sign-in
// screen; the median is what to watch.
#include <windows.h>
#include <objbase.h>
#include <winscard.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "CertificateEnrollment.h"
#include "account_lookup.h"
#include "bench_machine.h"
#include "enterprise_ca.h"
#include "wide_string.h"

namespace {

const char kPin[] = "30571948";
constexpr int kUsers = 40;

// The enterprise CA's module beside this program's lib folder.
std::string ModulePath() {
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../lib/EnterpriseCA.so";
}

bool Prepare(const std::string &root) {
    if (PalJoinDomain(W("CORP"), W("corp.example.com"), nullptr, nullptr) != 0 ||
        PalAddAccount(W("CORP"), W("svc-enroll"), W("Pw-enroll1"), nullptr, nullptr, 0) != 0)
        return false;
    for (int i = 0; i < kUsers; ++i) {
        std::string name = "user" + std::to_string(i);
        WString user(name.begin(), name.end()), upn = user + W("@corp.example.com");
        if (PalAddAccount(W("CORP"), user.c_str(), W("Pw-user1"), upn.c_str(), nullptr, 0) != 0) return false;
    }
    PAL_VIRTUAL_SMART_CARD c{};
    c.Pin = reinterpret_cast<const BYTE *>(kPin);
    c.cbPin = 8;
    c.Present = TRUE;
    WCHAR id[64];
    if (PalCreateVirtualSmartCard(&c, id, 64) != ERROR_SUCCESS) return false;
    WString ini = GetSecurityIniPath();
    WritePrivateProfileStringW(W("Settings"), W("sdinitialized"), W("true"), ini.c_str());
    WritePrivateProfileStringW(W("Settings"), W("sdinstance"), id, ini.c_str());
    std::string error;
    return twca::enterprise::CreateEnterpriseCa(root, ModulePath(), &error);
}

HRESULT EnrollOnce(const std::string &user) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return E_FAIL;
    WString wide(user.begin(), user.end());
    return EnrollUser(wide.c_str());  // uninitialises COM
}

void WholeEnrollment(benchmark::State &state) {
    static bench::Machine machine;
    static bool ready = false;
    static int next = 1;
    if (!ready) {
        setenv("PAL_ACCOUNT", "CORP\\svc-enroll", 1);
        if (!Prepare(machine.dir) || EnrollOnce("user0") != S_OK) {  // the agent certificate comes with the first
            state.SkipWithError("could not prepare the machine");
            return;
        }
        ready = true;
    }
    for (auto _ : state) {
        if (next >= kUsers) {
            state.SkipWithError("out of users");
            break;
        }
        if (EnrollOnce("user" + std::to_string(next++)) != S_OK) {
            state.SkipWithError("enrolment failed");
            break;
        }
    }
}
BENCHMARK(WholeEnrollment)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(25);

}  // namespace

BENCHMARK_MAIN();
