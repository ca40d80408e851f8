// What a remote desktop client brings and the session the loaded tiles see.
#include <stdlib.h>

#include "logon_records/logon_records.h"
#include "logonui/host.h"

namespace logonui {

Serialization RemoteCredential(const std::string &domain, const std::string &user, const std::string &password,
                               const GUID &clsid) {
    Serialization s;
    s.clsid = clsid;
    // The package is the Negotiate package number that logon_records reports.
    logon_records::NegotiatePackage(&s.package);
    WString secret = Wide(password);
    s.bytes = logon_records::PackPasswordLogon(KerbInteractiveLogon, Wide(domain), Wide(user), secret);
    // Wipes the wide copy of the password once it is packed; the packed bytes themselves still
    // hold it.
    if (!secret.empty()) SecureZeroMemory(secret.data(), secret.size() * sizeof(WCHAR));
    return s;
}

void ApplySessionEnvironment(std::optional<bool> remote, std::optional<bool> hypervisor) {
    // Overwrites any inherited value; each variable is set to "1" or "0" only when its argument is
    // given.
    if (remote) setenv("PAL_REMOTE_SESSION", *remote ? "1" : "0", 1);
    if (hypervisor) setenv("PAL_HYPERVISOR", *hypervisor ? "1" : "0", 1);
}

}  // namespace logonui
