// The installer's part for the identity service: its program and the programs it starts, and the service entry.
#pragma once

#include <string>

namespace twmachine {

// Where the installer puts the service's program, and the service's name.
inline constexpr char kIdentityServiceProgram[] = "C:\\Program Files\\Kelvaro\\Sentrel\\kelvaro-identity-service.exe";
inline constexpr char kNotifierProgram[] = "C:\\Program Files\\Kelvaro\\Sentrel\\kelvaro-notify.exe";
inline constexpr char kRundll32Program[] = "C:\\Windows\\System32\\rundll32.exe";
inline constexpr char kIdentityServiceName[] = "KelvaroIdentity";

// On the machine this process points at (PAL_ROOT): installs kelvaro-identity-service, kelvaro-notify and the
// rundll32 stand-in from bin_dir (links, as InstallProgram makes them) at the paths above, and registers the
// service KelvaroIdentity as the installer does: its own process, started automatically, as LocalSystem, with
// ImagePath the quoted program path. Running it again re-links the programs and keeps the service entry (its
// program path set again). Every program must exist first; otherwise nothing is installed and the error says why.
bool RegisterIdentityService(const std::string &bin_dir, std::string *error);

}  // namespace twmachine
