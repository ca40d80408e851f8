// GetContainer as the certificate logon calls it on LogonUI's thread: the TPM virtual smart card holds 20 key
// containers with logon certificates of the user (each signed by a test root, all valid), the user is signed in to a
// session, and the trace log is off as on a machine without DebugMode.
#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>
#include <wtsapi32.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "CContainerHolderFactory.h"
#include "account_lookup.h"
#include "bench_machine.h"
#include "twca.h"
#include "wide_string.h"

namespace {

const char kPin[] = "30571948";
const WCHAR kCard[] = W("\\\\.\\Microsoft Virtual Smart Card 0\\");

// Builds the whole card state: the card and its instance in the security ini, a local user alice
// signed in to active session 2, a test root, then one new container per count, each with a key
// holding a certificate for alice issued by that root. The first failing step returns false.
bool SeedCard(int containers) {
    PAL_VIRTUAL_SMART_CARD c{};
    c.Pin = reinterpret_cast<const BYTE *>(kPin);
    c.cbPin = 8;
    c.Present = TRUE;
    WCHAR id[64];
    if (PalCreateVirtualSmartCard(&c, id, 64) != ERROR_SUCCESS) return false;
    WString ini = GetSecurityIniPath();
    WritePrivateProfileStringW(W("Settings"), W("sdinitialized"), W("true"), ini.c_str());
    WritePrivateProfileStringW(W("Settings"), W("sdinstance"), id, ini.c_str());
    if (PalAddAccount(nullptr, W("alice"), W("Pw-alice1"), nullptr, nullptr, 0) != 0 ||
        PalSetSession(2, W("alice"), WTSActive, 0) != 0)
        return false;

    std::string error;
    twca::CertSpec rootSpec;
    rootSpec.common_name = "Bench Root";
    rootSpec.ca = true;
    twca::Issued root;
    if (!twca::IssueCertificate(rootSpec, nullptr, &root, &error)) return false;
    // The PIN is cached on the card once, before the loop opens new containers with CRYPT_SILENT.
    HCRYPTPROV pin = 0;
    if (!CryptAcquireContextW(&pin, kCard, MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT) ||
        !CryptSetProvParam(pin, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(kPin), 0))
        return false;
    CryptReleaseContext(pin, 0);
    int64_t now = static_cast<int64_t>(::time(nullptr));
    for (int i = 0; i < containers; ++i) {
        twca::CertSpec s;
        s.common_name = "alice";
        s.upn = "alice@corp.example";
        s.ekus = {"1.3.6.1.4.1.311.20.2.2", "clientAuth"};
        // Every certificate began a day ago and ends i + 1 days from now, so all are valid and no
        // two share an end: container 0 ends in 1 day, container 19 in 20.
        s.not_before = now - 86400;
        s.not_after = now + (i + 1) * 86400;
        twca::Issued cert;
        HCRYPTPROV h = 0;
        HCRYPTKEY key = 0;
        if (!twca::IssueCertificate(s, &root, &cert, &error) ||
            !CryptAcquireContextW(&h, kCard, MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_NEWKEYSET) ||
            !CryptGenKey(h, i % 2 ? AT_SIGNATURE : AT_KEYEXCHANGE, 1024u << 16, &key) ||
            !CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(cert.der.data()), 0))
            return false;
        CryptDestroyKey(key);
        CryptReleaseContext(h, 0);
    }
    return true;
}

void GetContainerOf20(benchmark::State &state) {
    // Seeding runs once, before the timed loop. Every iteration then looks up alice over the same
    // 20 containers.
    bench::Machine machine;
    if (!SeedCard(20)) {
        state.SkipWithError("could not seed the card");
        return;
    }
    for (auto _ : state) {
        CContainer *c = GetContainer(W("alice"));
        // A null result ends the run, so the timings only cover lookups that found a container.
        if (!c) {
            state.SkipWithError("no container");
            break;
        }
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(GetContainerOf20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
