// A domain user's passwordless sign-in with the QR tile, timed from the phone's approval to the certificate logon the
// tile hands to LogonUI: the tile in the LogonUI host library, the identity-server stand-in and the phone in this
// process, the real operation service program and the enterprise CA stand-in for the enrolment. Two cases: the user's
// container is on the card already (the tile finds it, checks it and packs the logon), and the user must be enrolled
// first (a new user each repetition, so every run enrols and makes its key on the card). The trace log is off, as on
// a machine without DebugMode. The tile polls every 500 ms (the shortest CheckInterval), so up to one poll interval
// of each measure is the wait for the tile to see the approval. The user waits on this at the sign-in screen; the
// medians are what to watch.
#include <windows.h>
#include <credentialprovider.h>
#include <winscard.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>

#include "account_lookup.h"
#include "bench_machine.h"
#include "enterprise_ca.h"
#include "identity_server/devices.h"
#include "identity_server/enrollment.h"
#include "identity_server/server.h"
#include "identity_server/signin.h"
#include "identity_server_fixture.h"
#include "logonui/host.h"
#include "machine.h"
#include "phone/phone.h"
#include "qr_renderer_record.h"
#include "settings_store.h"
#include "trace_log.h"
#include "wide_string.h"

namespace {

const GUID kQrTile = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF0}};
const char kPin[] = "30571948";
const char kAppId[] = "bench-app";
const char kAppSecret[] = "bench-app-secret";
const char kEnrolPassword[] = "Enr0l-Passw0rd!";
constexpr int kUsers = 40;
constexpr int kWaitMs = 300000;

std::string ProgramDir() {
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
    return dir.substr(0, dir.rfind('/'));
}

// The machine: joined to CORP, the product installed with the operation service, the enterprise CA, the card, the
// identity server with the enrolment account, and kUsers domain users.
struct World {
    bench::Machine machine;
    std::unique_ptr<identity_server::Server> server;
    std::unique_ptr<phone::Phone> phone;
    bool ready = false;

    World() {
        const std::string lib = ProgramDir() + "/../lib", bin = ProgramDir();
        std::string error;
        twmachine::RegisterOptions options;
        options.lib_dir = lib;
        options.bin_dir = bin;
        options.operation_service = true;
        if (!twmachine::RegisterQrTile(options, &error)) return;
        server = tw::testing::StartMachineIdentityServer(machine.dir, kAppId, kAppSecret, &error);
        if (!server) return;
        identity_server::AddDeviceRoutes(*server);
        identity_server::AddPhoneRoutes(*server);
        identity_server::AddEnrollmentRoutes(*server);
        identity_server::SetEnrollmentAccount(*server, {"svc-enrol", kEnrolPassword, "CORP\\svc-enrol", "CORP"});
        phone = std::make_unique<phone::Phone>(*server);
        SetSettingValue("BaseURL", "127.0.0.1:" + std::to_string(server->port()));
        SetSettingValue("Key", kAppId);
        SetSettingValue("Secret", kAppSecret);
        SetSettingValue("TenantId", "tenant-1");
        SetSettingValue("CheckInterval", "500");
        SetSettingValue("DebugMode", "0");
        if (PalJoinDomain(W("CORP"), W("corp.example"), W("DC1"), nullptr) != 0 ||
            PalAddAccount(W("CORP"), W("svc-enrol"), Utf8ToWide(kEnrolPassword).c_str(), nullptr, nullptr, 0) != 0)
            return;
        for (int i = 0; i < kUsers; ++i) {
            WString user = Utf8ToWide("user" + std::to_string(i)), upn = user + W("@corp.example");
            if (PalAddAccount(W("CORP"), user.c_str(), W("Pw-user1"), upn.c_str(), nullptr, 0) != 0) return;
        }
        PAL_VIRTUAL_SMART_CARD c{};
        c.Pin = reinterpret_cast<const BYTE *>(kPin);
        c.cbPin = 8;
        c.Present = TRUE;
        WCHAR id[64];
        if (PalCreateVirtualSmartCard(&c, id, 64) != ERROR_SUCCESS) return;
        WString ini = GetSecurityIniPath();
        WritePrivateProfileStringW(W("Settings"), W("sdinitialized"), W("true"), ini.c_str());
        WritePrivateProfileStringW(W("Settings"), W("sdinstance"), id, ini.c_str());
        ready = twca::enterprise::CreateEnterpriseCa(machine.dir, lib + "/EnterpriseCA.so", &error);
    }
    ~World() {
        phone.reset();
        if (server) server->Stop();
    }

    // One sign-in of the user: LogonUI shows the QR code, the phone approves it, and the time until the tile has
    // handed over its serialization is returned (seconds; negative when none came).
    double SignIn(const std::string &user) {
        logonui::Host host;
        logonui::Options options;
        options.scenario = CPUS_LOGON;
        options.only_clsids = {kQrTile};
        if (host.Start(options) != S_OK || host.SelectTile(0) != S_OK) return -1;
        std::string payload;
        if (!host.WaitForScreen(
                [&](const std::vector<logonui::Tile> &) {
                    payload = qr_renderer::LastQrPayload(machine.dir);
                    return !payload.empty() && payload != last_payload;
                },
                kWaitMs))
            return -1;
        last_payload = payload;
        identity_server::Approver who;
        who.user = user;
        auto started = std::chrono::steady_clock::now();
        if (phone->ApproveQr(payload, who).status != 200) return -1;
        long at = host.WaitForEvent("serialization", kWaitMs);
        auto took = std::chrono::steady_clock::now() - started;
        if (at < 0) return -1;
        host.Stop();
        return std::chrono::duration<double>(took).count();
    }
    std::string last_payload;
};

World &TheWorld() {
    static World world;
    return world;
}

void Run(benchmark::State &state, bool enrol) {
    World &world = TheWorld();
    if (!world.ready) {
        state.SkipWithError("could not prepare the machine");
        return;
    }
    static int next = 1;
    static bool enrolled = false;
    // The container case signs in user0, enrolled once beforehand (with the agent certificate the first enrolment
    // brings); the enrolment case takes a new user each time.
    if (!enrol && !enrolled) {
        if (world.SignIn("user0") < 0) {
            state.SkipWithError("the first enrolment failed");
            return;
        }
        enrolled = true;
    }
    for (auto _ : state) {
        if (enrol && next >= kUsers) {
            state.SkipWithError("out of users");
            break;
        }
        double seconds = world.SignIn(enrol ? "user" + std::to_string(next++) : "user0");
        if (seconds < 0) {
            state.SkipWithError("no serialization");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void ContainerOnTheCard(benchmark::State &state) { Run(state, false); }
void EnrolledFirst(benchmark::State &state) { Run(state, true); }

BENCHMARK(ContainerOnTheCard)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(10);
BENCHMARK(EnrolledFirst)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(10);

}  // namespace

BENCHMARK_MAIN();
