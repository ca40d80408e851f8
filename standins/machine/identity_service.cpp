/*
 * Installs the identity service's three programs into the simulated machine and registers the
 * service with pal's service manager. All the programs are checked before any is linked, so a
 * missing one changes nothing. Each is then linked through InstallProgram at its Windows path.
 * Last, the service entry is created or, when it already exists, rewritten to the same
 * configuration.
 */
#include "identity_service.h"

#include <unistd.h>

#include <filesystem>

#include <windows.h>
#include <winsvc.h>

#include "machine.h"
#include "wide_string.h"

namespace twmachine {

bool RegisterIdentityService(const std::string &bin_dir, std::string *error) {
    auto fail = [&](const std::string &m) {
        if (error) *error = m;
        return false;
    };
    const struct {
        const char *program;
        const char *windows_path;
    } programs[] = {{"kelvaro-identity-service", kIdentityServiceProgram},
                    {"kelvaro-notify", kNotifierProgram},
                    {"rundll32", kRundll32Program}};
    std::error_code ec;
    // This loop only checks: nothing is linked until every program is a regular, executable file.
    for (const auto &p : programs) {
        const std::filesystem::path file = std::filesystem::path(bin_dir) / p.program;
        if (!std::filesystem::is_regular_file(file, ec) || access(file.c_str(), X_OK) != 0)
            return fail("missing program " + file.string() + " (build the target " + p.program + ", or pass --bin-dir)");
    }
    for (const auto &p : programs)
        if (!InstallProgram(p.windows_path, (std::filesystem::path(bin_dir) / p.program).string(), error)) return false;

    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return fail("cannot open the service manager (error " + std::to_string(GetLastError()) + ")");
    const WString name = Utf16(kIdentityServiceName);
    // The image path is quoted because the program path contains blanks.
    WString image = u"\"";
    image += Utf16(kIdentityServiceProgram);
    image += u"\"";
    SC_HANDLE service = CreateServiceW(scm, name.c_str(), u"Kelvaro Identity Service", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    DWORD e = service ? ERROR_SUCCESS : GetLastError();
    // ERROR_SERVICE_EXISTS is not a failure. The existing entry is reopened and given the same
    // type, start mode, image path and account.
    if (!service && e == ERROR_SERVICE_EXISTS) {
        service = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS);
        e = service && ChangeServiceConfigW(service, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                            image.c_str(), nullptr, nullptr, nullptr, u"LocalSystem", nullptr, nullptr)
                ? ERROR_SUCCESS
                : GetLastError();
    }
    // Both handles are closed before any error is reported, on the create path and on the reopen
    // path.
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(scm);
    if (e != ERROR_SUCCESS) return fail("cannot register the service " + std::string(kIdentityServiceName) + " (error " +
                                        std::to_string(e) + ")");
    return true;
}

}  // namespace twmachine
