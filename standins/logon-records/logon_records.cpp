/*
 * Packs a password logon into one flat block, looks up the Negotiate package id through an
 * untrusted LSA connection, and wipes packed blocks. PackPasswordLogon writes the strings into the
 * buffer first, recording their offsets in a local header, and copies that header into place last.
 */
#include "logon_records/logon_records.h"

#include <cstddef>
#include <cstring>

namespace logon_records {

std::vector<BYTE> PackPasswordLogon(ULONG message_type, WStringView domain, WStringView user, WStringView password) {
    const size_t header = sizeof(KERB_INTERACTIVE_UNLOCK_LOGON);
    // The header is followed by the three strings back to back, with no terminators and no
    // padding. For example, domain "D", user "ab" and password "xyz" take 6 characters, so the
    // block is the header plus 12 bytes.
    std::vector<BYTE> out(header + (domain.size() + user.size() + password.size()) * sizeof(WCHAR));
    KERB_INTERACTIVE_UNLOCK_LOGON rec = {};
    rec.Logon.MessageType = static_cast<KERB_LOGON_SUBMIT_TYPE>(message_type);
    size_t at = header;
    auto put = [&](UNICODE_STRING *s, WStringView text) {
        const size_t bytes = text.size() * sizeof(WCHAR);
        s->Length = s->MaximumLength = static_cast<USHORT>(bytes);
        // Each string's offset is the running position after the header and the strings before it.
        // In the example above the domain sits at the header size, the user 2 bytes later, and the
        // password 4 bytes after that.
        s->Buffer = reinterpret_cast<PWSTR>(static_cast<uintptr_t>(at));  // an offset, as packed records keep them
        if (bytes) memcpy(out.data() + at, text.data(), bytes);
        at += bytes;
    };
    put(&rec.Logon.LogonDomainName, domain);
    put(&rec.Logon.UserName, user);
    put(&rec.Logon.Password, password);
    // Copied last because each put call fills its string's length and offset into rec first.
    memcpy(out.data(), &rec, header);
    return out;
}

ULONG MessageTypeFor(int usage_scenario) {
    return usage_scenario == 2 ? KerbWorkstationUnlockLogon : KerbInteractiveLogon;
}

bool NegotiatePackage(ULONG *id) {
    HANDLE lsa = nullptr;
    if (LsaConnectUntrusted(&lsa) != 0) return false;
    char name[] = "Negotiate";
    // Length leaves out the terminating NUL and MaximumLength counts it, as LSA_STRING expects.
    LSA_STRING s = {static_cast<USHORT>(sizeof name - 1), static_cast<USHORT>(sizeof name), name};
    NTSTATUS status = LsaLookupAuthenticationPackage(lsa, &s, id);
    // The connection is closed whether or not the lookup succeeded.
    LsaDeregisterLogonProcess(lsa);
    return status == 0;
}

void Wipe(std::vector<BYTE> *bytes) {
    if (!bytes->empty()) SecureZeroMemory(bytes->data(), bytes->size());
    bytes->clear();
}

}  // namespace logon_records
