// An authentication package module as the machine lists it: its initialisation registers "PalTestPackage",
// whose CallPackage answers by writing into the caller's buffer.
#include <windows.h>
#include <ntsecapi.h>

#include <atomic>
#include <string.h>

namespace {

std::atomic<int> g_inits{0};

NTSTATUS call_package(PVOID, PVOID submit, PVOID, ULONG length, PVOID *, PULONG, PNTSTATUS status) {
    if (!submit || length < sizeof(DWORD)) return STATUS_INVALID_PARAMETER;
    DWORD answer = 0x600D;
    memcpy(submit, &answer, sizeof answer);
    *status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS PalAuthPackageInitialize(void) {
    ++g_inits;
    static const PAL_AUTH_PACKAGE_FUNCTIONS functions{nullptr, call_package};
    ULONG id = 0;
    return PalRegisterAuthenticationPackageEx("PalTestPackage", &functions, nullptr, &id);
}

extern "C" __attribute__((visibility("default"))) int PalTestPackageInitCount(void) { return g_inits; }
