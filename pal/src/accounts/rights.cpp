// LSA account rights: the privileges and logon rights the local security policy grants to a SID. Kept in the
// accounts database per SID (any SID: LSA makes an account object for it on the first grant).
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "internal/accounts_store.h"
#include "internal/utf.h"
#include "wide_string.h"

using namespace pal::acct;

namespace {

// The rights Windows knows by name: privileges and the logon rights.
constexpr const char16_t *kRights[] = {
    u"SeAssignPrimaryTokenPrivilege", u"SeAuditPrivilege", u"SeBackupPrivilege", u"SeChangeNotifyPrivilege",
    u"SeCreateGlobalPrivilege", u"SeCreatePagefilePrivilege", u"SeCreatePermanentPrivilege",
    u"SeCreateSymbolicLinkPrivilege", u"SeCreateTokenPrivilege", u"SeDebugPrivilege",
    u"SeDelegateSessionUserImpersonatePrivilege", u"SeEnableDelegationPrivilege", u"SeImpersonatePrivilege",
    u"SeIncreaseBasePriorityPrivilege", u"SeIncreaseQuotaPrivilege", u"SeIncreaseWorkingSetPrivilege",
    u"SeLoadDriverPrivilege", u"SeLockMemoryPrivilege", u"SeMachineAccountPrivilege", u"SeManageVolumePrivilege",
    u"SeProfileSingleProcessPrivilege", u"SeRelabelPrivilege", u"SeRemoteShutdownPrivilege",
    u"SeRestorePrivilege", u"SeSecurityPrivilege", u"SeShutdownPrivilege", u"SeSyncAgentPrivilege",
    u"SeSystemEnvironmentPrivilege", u"SeSystemProfilePrivilege", u"SeSystemtimePrivilege",
    u"SeTakeOwnershipPrivilege", u"SeTcbPrivilege", u"SeTimeZonePrivilege", u"SeTrustedCredManAccessPrivilege",
    u"SeUndockPrivilege", u"SeInteractiveLogonRight", u"SeNetworkLogonRight", u"SeBatchLogonRight",
    u"SeServiceLogonRight", u"SeRemoteInteractiveLogonRight", u"SeDenyInteractiveLogonRight",
    u"SeDenyNetworkLogonRight", u"SeDenyBatchLogonRight", u"SeDenyServiceLogonRight",
    u"SeDenyRemoteInteractiveLogonRight",
};

// The canonical spelling of a right's name, or empty when Windows has no such right.
WString known_right(WStringView name) {
    // Matching goes through same_name, so the caller's spelling may differ from the table's as far
    // as same_name allows. The table's own string is returned, so names that pass through here
    // always carry its spelling.
    for (const char16_t *r : kRights)
        if (same_name(name, r)) return r;
    // An empty result is the not-found signal; read_rights turns it into STATUS_NO_SUCH_PRIVILEGE.
    return WString();
}

// Checks the handle and the SID; the SID's text in *sid.
NTSTATUS check(LSA_HANDLE policy, PSID sid, std::string *text) {
    ACCESS_MASK access = 0;
    Where where;
    // The handle is checked first, so a bad handle reports STATUS_INVALID_HANDLE even when the SID
    // is also null. policy_handle also yields the access mask and location that the next checks
    // use.
    if (!policy_handle(policy, &access, &where)) return STATUS_INVALID_HANDLE;
    if (!sid) return STATUS_INVALID_PARAMETER;
    // All three account-rights calls here, adding and removing included, need only
    // POLICY_LOOKUP_NAMES on the handle.
    if (!(access & POLICY_LOOKUP_NAMES)) return STATUS_ACCESS_DENIED;
    // Rights are kept by this computer's policy only.
    if (where != Where::Local) return STATUS_NOT_SUPPORTED;
    // A SID with a wrong revision or too many sub-authorities has length zero. The text is built
    // only after this test, since sid_text uses the count byte as is.
    if (pal::sid_length(sid) == 0) return STATUS_INVALID_SID;
    *text = pal::sid_text(sid);
    return STATUS_SUCCESS;
}

// The rights named by an LSA string array, canonically spelled; STATUS_NO_SUCH_PRIVILEGE for an unknown one.
NTSTATUS read_rights(PLSA_UNICODE_STRING rights, ULONG count, std::vector<WString> *out) {
    // A zero count succeeds with nothing read, even with a null array.
    if (count && !rights) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < count; ++i) {
        const LSA_UNICODE_STRING &r = rights[i];
        // Length and MaximumLength are byte counts of UTF-16 text, so an odd Length is malformed.
        // A null Buffer is accepted only with Length zero; it then reads as an empty name, which
        // matches no right.
        if ((r.Length % 2) || r.Length > r.MaximumLength || (!r.Buffer && r.Length)) return STATUS_INVALID_PARAMETER;
        // Length is in bytes, so a Length of 32 gives a view of 16 characters.
        WString name = known_right(WStringView(r.Buffer ? r.Buffer : u"", r.Length / sizeof(WCHAR)));
        // The first unknown name ends the loop. Entries already pushed stay in *out, but the
        // callers return the error without using them.
        if (name.empty()) return STATUS_NO_SUCH_PRIVILEGE;
        out->push_back(name);
    }
    return STATUS_SUCCESS;
}

// Maps accounts-store error codes to NTSTATUS. Any code not listed becomes STATUS_INTERNAL_ERROR.
NTSTATUS from_error(DWORD e) {
    switch (e) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_NOT_ENOUGH_MEMORY: return STATUS_NO_MEMORY;
    default: return STATUS_INTERNAL_ERROR;
    }
}

}  // namespace

namespace pal {

// Looks for the right first on the SID itself, then on each SID that groups_of reports for it. The
// first holder whose list contains the right ends the search.
bool has_account_right(const std::string &sid, WStringView right) {
    std::vector<std::string> holders{sid};
    std::vector<GroupRow> groups;
    // If the group lookup fails, only the SID's own rights are checked.
    if (groups_of(sid, true, &groups) == ERROR_SUCCESS)
        for (const GroupRow &g : groups) holders.push_back(g.sid);
    for (const std::string &h : holders) {
        std::vector<WString> rights;
        // A holder whose rights cannot be listed is skipped, and the search goes on with the next
        // one.
        if (list_rights(h, &rights) != ERROR_SUCCESS) continue;
        for (const WString &r : rights)
            if (same_name(r, right)) return true;
    }
    return false;
}

}  // namespace pal

PALAPI NTSTATUS LsaAddAccountRights(LSA_HANDLE policy, PSID sid, PLSA_UNICODE_STRING rights, ULONG count) {
    std::string text;
    // check runs before read_rights, so handle and SID errors take precedence over a bad rights
    // array.
    if (NTSTATUS st = check(policy, sid, &text)) return st;
    std::vector<WString> names;
    if (NTSTATUS st = read_rights(rights, count, &names)) return st;
    // The store is reached only when every name was known; its result goes through from_error.
    return from_error(add_rights(text, names));
}

PALAPI NTSTATUS LsaRemoveAccountRights(LSA_HANDLE policy, PSID sid, BOOLEAN all, PLSA_UNICODE_STRING rights,
                                       ULONG count) {
    std::string text;
    if (NTSTATUS st = check(policy, sid, &text)) return st;
    std::vector<WString> names;
    // With all set the rights array is never read, and an empty list goes to the store together
    // with the all flag.
    if (!all)
        if (NTSTATUS st = read_rights(rights, count, &names)) return st;
    return from_error(remove_rights(text, names, all != 0));
}

PALAPI NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE policy, PSID sid, PLSA_UNICODE_STRING *rights, PULONG count) {
    // Outputs are cleared before any check, so every failure leaves a null pointer and a zero
    // count.
    if (rights) *rights = nullptr;
    if (count) *count = 0;
    std::string text;
    if (NTSTATUS st = check(policy, sid, &text)) return st;
    // The output pointers are tested after check, so handle and SID errors are reported first.
    if (!rights || !count) return STATUS_INVALID_PARAMETER;
    std::vector<WString> names;
    if (DWORD e = list_rights(text, &names)) return from_error(e);
    // A SID with no rights yields STATUS_OBJECT_NAME_NOT_FOUND, not an empty success.
    if (names.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // One block: the strings' headers, then their texts.
    size_t size = names.size() * sizeof(LSA_UNICODE_STRING);
    // Each text takes its characters plus a terminator. For one name of 16 characters, the block
    // is one header plus 34 bytes.
    for (const WString &n : names) size += (n.size() + 1) * sizeof(WCHAR);
    BYTE *mem = static_cast<BYTE *>(calloc(1, size));
    if (!mem) return STATUS_NO_MEMORY;
    auto *out = reinterpret_cast<PLSA_UNICODE_STRING>(mem);
    // The texts start right after the last header and are laid end to end.
    auto *text_at = reinterpret_cast<WCHAR *>(mem + names.size() * sizeof(LSA_UNICODE_STRING));
    for (size_t i = 0; i < names.size(); ++i) {
        memcpy(text_at, names[i].c_str(), (names[i].size() + 1) * sizeof(WCHAR));
        out[i].Buffer = text_at;
        // Length leaves out the terminator and MaximumLength counts it: 32 and 34 bytes for a name
        // of 16 characters.
        out[i].Length = static_cast<USHORT>(names[i].size() * sizeof(WCHAR));
        out[i].MaximumLength = static_cast<USHORT>((names[i].size() + 1) * sizeof(WCHAR));
        text_at += names[i].size() + 1;
    }
    *rights = out;
    *count = static_cast<ULONG>(names.size());
    return STATUS_SUCCESS;
}
