// A password logon as Windows packs it: a KERB_INTERACTIVE_UNLOCK_LOGON whose three strings follow the 64-byte
// header and whose string pointers hold offsets from the start of the block. Remote desktop clients hand one
// over to LogonUI; Windows' password tiles submit one.
#pragma once

#include <windows.h>
#include <ntsecapi.h>

#include <vector>

#include "wide_string.h"

namespace logon_records {

// MessageType 2 (KerbInteractiveLogon) or 7 (KerbWorkstationUnlockLogon); LogonId 0. The bytes hold the
// password: wipe them (Wipe) when done.
std::vector<BYTE> PackPasswordLogon(ULONG message_type, WStringView domain, WStringView user, WStringView password);
// The message type Windows' password tiles use in a usage scenario: 7 at unlock, 2 otherwise.
ULONG MessageTypeFor(int usage_scenario);
// The Negotiate package's id from this process's LSA; false when it cannot be looked up.
bool NegotiatePackage(ULONG *id);
void Wipe(std::vector<BYTE> *bytes);

}  // namespace logon_records
