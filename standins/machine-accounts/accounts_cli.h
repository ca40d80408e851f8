// winmachine's "account" and "domain" commands: the installer's and the domain administrator's part of a simulated
// machine (local and domain users, the domain join, the domain controller's reachability).
#pragma once

namespace twmachine {

// Usage text of the commands below, for winmachine --help.
extern const char kAccountsUsage[];

// argv[0] is the command word ("account" / "domain"), the rest its arguments; "--root DIR" may appear anywhere.
// Prints results to stdout; returns 0, or 1 with a one-line "winmachine: ..." message on stderr.
int RunAccountCommand(int argc, char **argv);
int RunDomainCommand(int argc, char **argv);

// For winmachine's main: when the command word (after any "--root DIR") is "account" or "domain", runs it, sets
// *exit_code and returns true.
bool TryRunAccountsCommand(int argc, char **argv, int *exit_code);

}  // namespace twmachine
