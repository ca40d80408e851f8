// The accounts database ($PAL_ROOT/accounts.db): one SQLite connection per process (WAL, busy timeout), used
// under one mutex. Functions return Win32 errors.
#pragma once

#include <string>
#include <vector>

#include "internal/accounts.h"
#include "wide_string.h"

namespace pal::acct {

struct AccountRow {
    bool local = true;
    WString domain;  // flat name of its domain (empty for a local account)
    WString name;
    std::string sid;  // canonical text
    WString upn;
    DWORD flags = 0;
    std::string salt, hash;
};

struct DomainRow {
    WString flat, dns, dc;
    std::string sid;
};

struct Membership {
    bool joined = false;
    DomainRow domain;
    bool reachable = true;
    NTSTATUS failure = STATUS_TRUSTED_RELATIONSHIP_FAILURE;
    DWORD logon_error = ERROR_NO_LOGON_SERVERS;  // what domain logons get while unreachable
};

// Case folding for names (Windows compares account and domain names without case).
std::string fold(WStringView s);
bool same_name(WStringView a, WStringView b);
// Windows account and group names: 1 to max characters, none of "/\[]:;|=,+*?<>@ or controls, not only dots and
// blanks.
bool valid_principal_name(WStringView s, size_t max);

DWORD machine_sid(std::string *sid);
DWORD membership(Membership *m);
DWORD set_logon_error(DWORD error);
// domain empty: a local account. ERROR_NONE_MAPPED when there is none.
DWORD find_account(WStringView domain, WStringView name, AccountRow *out);
DWORD find_account_by_sid(const std::string &sid, AccountRow *out);
// Accounts of a domain whose UPN (or, without one, name@dns) is upn.
DWORD find_account_by_upn(const DomainRow &d, WStringView upn, AccountRow *out);
// Every account (domain empty), or those of one domain, in the order they were added.
DWORD list_accounts(WStringView domain, bool all, std::vector<AccountRow> *out);

DWORD add_account(WStringView domain, WStringView name, WStringView password, WStringView upn, const std::string &sid,
                  DWORD flags, std::string *sid_out);
DWORD set_account(WStringView domain, WStringView name, const WString *password, DWORD flags);
DWORD delete_account(WStringView domain, WStringView name);
DWORD join_domain(WStringView flat, WStringView dns, WStringView dc, const std::string &sid);
DWORD leave_domain();
DWORD set_reachable(bool reachable, NTSTATUS failure);

// ---- local groups (store.cpp) ----
// Built-in groups (Administrators, Users, Guests, ...) have their BUILTIN SIDs; groups added on this computer
// take the machine's next RID. Members are SIDs (users, well-known groups, other local groups).
struct GroupRow {
    std::string sid;
    WString name, comment;
    bool builtin = false;
};
DWORD find_group(WStringView name, GroupRow *out);  // ERROR_NONE_MAPPED when there is none
DWORD find_group_by_sid(const std::string &sid, GroupRow *out);
// ERROR_ALIAS_EXISTS / NERR_UserExists when the name is taken on this computer.
DWORD add_group(WStringView name, WStringView comment, std::string *sid_out);
// Adds (remove=false) or removes every SID or none: ERROR_MEMBER_IN_ALIAS / ERROR_MEMBER_NOT_IN_ALIAS,
// ERROR_INVALID_MEMBER for the group itself or a group that holds it.
DWORD change_members(const std::string &group_sid, const std::vector<std::string> &members, bool remove);
// The groups the SID belongs to, in the order the groups were made; indirect adds the groups holding those.
DWORD groups_of(const std::string &sid, bool indirect, std::vector<GroupRow> *out);

// ---- sessions (store.cpp) ----
struct SessionRow {
    DWORD id = 0;
    WString account;  // "" while nobody is signed in
    DWORD state = 0;  // WTS_CONNECTSTATE_CLASS
    DWORD flags = 0;  // PAL_SESSION_*
};
DWORD set_session(const SessionRow &row);
DWORD delete_session(DWORD id);  // ERROR_NOT_FOUND when absent
DWORD find_session(DWORD id, SessionRow *out);  // ERROR_NOT_FOUND when absent
DWORD list_sessions(std::vector<SessionRow> *out);

// ---- account rights (store.cpp): privileges and logon rights granted to a SID, in the order granted ----
// Names are kept as given (the caller checks them against the known rights); compared without case.
DWORD add_rights(const std::string &sid, const std::vector<WString> &rights);
// all: every right of the SID. ERROR_FILE_NOT_FOUND when the SID holds no rights at all.
DWORD remove_rights(const std::string &sid, const std::vector<WString> &rights, bool all);
DWORD list_rights(const std::string &sid, std::vector<WString> *out);

// ---- cached logons (store.cpp): a verifier of the password per domain account SID, newest last ----
struct CachedLogon {
    std::string salt, verifier;
};
// Makes (or replaces) the account's entry the newest, then keeps the newest `keep` entries only (0: none).
DWORD put_cached_logon(const std::string &sid, WStringView password, DWORD keep);
// The account's entry when it is among the newest `keep`; ERROR_NOT_FOUND otherwise.
DWORD find_cached_logon(const std::string &sid, DWORD keep, CachedLogon *out);

// ---- resolving names and SIDs (lookup.cpp) ----
// Where a lookup runs: on this computer, or on the joined domain's controller (which knows the domain's
// accounts and the well-known names, not this computer's accounts).
enum class Where { Local, Dc };

struct Resolved {
    SID_NAME_USE use = SidTypeUnknown;
    std::string sid;         // canonical text
    WString name, domain;    // the account's name and its domain's name ("" for Everyone and the like)
    std::string domain_sid;  // the SID of that domain ("" when it has none)
    bool is_account = false;  // a user of the accounts table (account below is filled)
    AccountRow account;
};

// This computer's NetBIOS name.
WString computer_name();
// NULL/empty/this computer: Local; the joined domain's controller: Dc (RPC_S_SERVER_UNAVAILABLE while it is
// unreachable); anything else RPC_S_SERVER_UNAVAILABLE.
DWORD which_system(WStringView system, Where *where);
// STATUS_SUCCESS, STATUS_NONE_MAPPED, or the machine's unreachable status when the name needs the domain
// controller (need_dc) and it is unreachable. isolated_local: bare names are looked up on this computer only.
NTSTATUS resolve_name(WStringView name, Where where, bool need_dc, bool isolated_local, Resolved *out);
NTSTATUS resolve_sid(const std::string &sid, Where where, bool need_dc, Resolved *out);
// The access and target of an LSA policy handle from LsaOpenPolicy; false for anything else.
bool policy_handle(LSA_HANDLE h, ACCESS_MASK *access, Where *where);

// Password hashing (PBKDF2-HMAC-SHA256 over the UTF-16LE bytes, 16-byte salt).
std::string hash_password(WStringView password, const std::string &salt);
bool verifier_matches(WStringView password, const std::string &salt, const std::string &verifier);
bool password_matches(WStringView password, const AccountRow &a);

}  // namespace pal::acct
