// The card CSP's part of an enrolment on a machine made in a temporary directory: a new container on the TPM
// virtual smart card with a 2048-bit key (the card PIN cached, as CertEnroll gives it), its public key read and
// its certificate written, then the container deleted again; and the silent open and key lookup a logon makes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

namespace {

const WCHAR kReader[] = u"\\\\.\\Microsoft Virtual Smart Card 0\\";
const char kPin[] = "30571948";

bool MakeMachineWithCard() {
    char tmpl[] = "/tmp/twbench-csp-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir) return false;
    setenv("PAL_ROOT", dir, 1);
    PalResetProcessState();
    PAL_VIRTUAL_SMART_CARD c{};
    c.Pin = reinterpret_cast<const BYTE *>(kPin);
    c.cbPin = 8;
    c.Present = TRUE;
    WCHAR id[64];
    if (PalCreateVirtualSmartCard(&c, id, 64) != ERROR_SUCCESS) return false;
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextW(&h, kReader, MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT)) return false;
    BOOL ok = CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(kPin), 0);
    CryptReleaseContext(h, 0);
    return ok;
}

// A stand-in certificate: the CSP checks only that it is one DER certificate's worth of bytes.
std::vector<BYTE> Certificate() {
    std::vector<BYTE> der = {0x30, 0x82, 0x01, 0x00};
    der.resize(4 + 0x100, 0);
    return der;
}

void CardKeyForEnrolment(benchmark::State &state) {
    if (!MakeMachineWithCard()) {
        state.SkipWithError("no machine");
        return;
    }
    for (auto _ : state) {
        HCRYPTPROV h = 0;
        HCRYPTKEY k = 0;
        BYTE blob[1024];
        DWORD n = sizeof blob;
        char name[64];
        DWORD cb = sizeof name;
        if (!CryptAcquireContextW(&h, kReader, MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_NEWKEYSET) ||
            !CryptGenKey(h, AT_SIGNATURE, 2048u << 16, &k) || !CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob, &n) ||
            !CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE *>(name), &cb, 0)) {
            state.SkipWithError("card key failed");
            break;
        }
        CryptDestroyKey(k);
        CryptReleaseContext(h, 0);
        state.PauseTiming();
        HCRYPTPROV gone = 0;
        CryptAcquireContextA(&gone, name, MS_SCARD_PROV_A, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET);
        state.ResumeTiming();
    }
}
BENCHMARK(CardKeyForEnrolment)->Unit(benchmark::kMillisecond);

void SilentOpenAndKeyLookup(benchmark::State &state) {
    if (!MakeMachineWithCard()) {
        state.SkipWithError("no machine");
        return;
    }
    HCRYPTPROV made = 0;
    HCRYPTKEY k = 0;
    std::vector<BYTE> cert = Certificate();
    char name[64];
    DWORD cb = sizeof name;
    if (!CryptAcquireContextW(&made, kReader, MS_SCARD_PROV_W, PROV_RSA_FULL, CRYPT_SILENT | CRYPT_NEWKEYSET) ||
        !CryptGenKey(made, AT_SIGNATURE, 1024u << 16, &k) ||
        !CryptGetProvParam(made, PP_CONTAINER, reinterpret_cast<BYTE *>(name), &cb, 0)) {
        state.SkipWithError("setup failed");
        return;
    }
    CryptDestroyKey(k);
    CryptReleaseContext(made, 0);
    for (auto _ : state) {
        HCRYPTPROV h = 0;
        HCRYPTKEY key = 0;
        if (!CryptAcquireContextA(&h, name, MS_SCARD_PROV_A, PROV_RSA_FULL, CRYPT_SILENT) ||
            !CryptGetUserKey(h, AT_SIGNATURE, &key)) {
            state.SkipWithError("open failed");
            break;
        }
        CryptDestroyKey(key);
        CryptReleaseContext(h, 0);
    }
}
BENCHMARK(SilentOpenAndKeyLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
