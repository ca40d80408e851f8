// Local users and groups as the network management functions show them: NetUserEnum, NetUserGetInfo,
// NetUserGetLocalGroups and the local group changes. Every answer is one block (NetApiBufferFree) of fixed
// records followed by the texts and SIDs they point to.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "internal/accounts_store.h"
#include "internal/utf.h"
#include "wide_string.h"

using namespace pal::acct;

namespace {

// Fixed records of type T, then the variable data; pointer fields are fixed up when the block is made.
template <class T> class Packer {
public:
    // Records where this record's tail data and fixes begin, so drop_last can undo exactly this
    // record.
    T &add() {
        recs_.emplace_back();
        starts_.push_back(tail_.size());
        fixes_start_.push_back(fixes_.size());
        return recs_.back();
    }
    // The text is WCHAR-aligned and terminated; the fix notes which record, the field's byte
    // offset in it, and where in the tail the text starts.
    void text(size_t field, WStringView s) {
        align(alignof(WCHAR));
        size_t at = tail_.size();
        const BYTE *b = reinterpret_cast<const BYTE *>(s.data());
        tail_.insert(tail_.end(), b, b + s.size() * sizeof(WCHAR));
        tail_.insert(tail_.end(), sizeof(WCHAR), 0);
        fixes_.push_back({recs_.size() - 1, field, at});
    }
    // Binary data is aligned to a DWORD.
    void bytes(size_t field, const void *p, size_t n) {
        align(sizeof(DWORD));
        size_t at = tail_.size();
        const BYTE *b = static_cast<const BYTE *>(p);
        tail_.insert(tail_.end(), b, b + n);
        fixes_.push_back({recs_.size() - 1, field, at});
    }
    size_t count() const { return recs_.size(); }
    // The last record's full cost: its fixed size plus every tail byte it added, padding included.
    size_t last_size() const { return sizeof(T) + tail_.size() - starts_.back(); }
    // Undoes the last add with all its tail bytes and fixes, leaving the packer as it was before
    // it.
    void drop_last() {
        tail_.resize(starts_.back());
        fixes_.resize(fixes_start_.back());
        recs_.pop_back();
        starts_.pop_back();
        fixes_start_.pop_back();
    }
    // The block, or nullptr when memory ran out.
    LPBYTE finish() {
        // The records are padded to 8 bytes so the tail, aligned relative to its own start, keeps
        // that alignment in the block; the extra byte keeps calloc from being asked for zero.
        size_t head = (recs_.size() * sizeof(T) + 7) & ~size_t(7);
        BYTE *mem = static_cast<BYTE *>(calloc(1, head + tail_.size() + 1));
        if (!mem) return nullptr;
        if (!recs_.empty()) memcpy(mem, recs_.data(), recs_.size() * sizeof(T));
        if (!tail_.empty()) memcpy(mem + head, tail_.data(), tail_.size());
        // Each fix writes an absolute pointer into the field through memcpy, so record fields need
        // no particular alignment.
        for (const Fix &f : fixes_) {
            void *ptr = mem + head + f.at;
            memcpy(mem + f.rec * sizeof(T) + f.field, &ptr, sizeof ptr);
        }
        return mem;
    }

private:
    struct Fix {
        size_t rec, field, at;
    };
    // Pads with zeros up to a multiple of a, e.g. 5 bytes with a 4 become 8.
    void align(size_t a) { tail_.resize((tail_.size() + a - 1) / a * a, 0); }
    std::vector<T> recs_;
    std::vector<BYTE> tail_;
    std::vector<size_t> starts_, fixes_start_;
    std::vector<Fix> fixes_;
};

// Adds records from `from` on while they fit prefmaxlen (at least one); the number added.
template <class T, class Put> size_t fill(Packer<T> &p, size_t from, size_t total, DWORD prefmaxlen, Put put) {
    size_t used = 0;
    for (size_t i = from; i < total; ++i) {
        put(p, i);
        used += p.last_size();
        if (prefmaxlen != MAX_PREFERRED_LENGTH && used > prefmaxlen && p.count() > 1) {
            p.drop_last();
            break;
        }
    }
    return p.count();
}

// Where a Net call runs: this computer or the joined domain's controller.
DWORD net_server(LPCWSTR server, Where *where) {
    WStringView name = pal::wview(server);
    DWORD e = which_system(name, where);
    if (e == ERROR_SUCCESS) return e;
    while (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
    Membership m;
    if (membership(&m) == ERROR_SUCCESS && m.joined) {
        WStringView dc = m.domain.dc;
        if (same_name(name, dc) || same_name(name, dc.substr(0, dc.find(u'.')))) return RPC_S_SERVER_UNAVAILABLE;
    }
    return ERROR_BAD_NETPATH;
}

// Calls that change or read only this computer's groups refuse the controller with
// ERROR_NOT_SUPPORTED.
DWORD local_server(LPCWSTR server) {
    Where where;
    DWORD e = net_server(server, &where);
    if (e) return e;
    return where == Where::Local ? ERROR_SUCCESS : DWORD(ERROR_NOT_SUPPORTED);
}

// What the user records are made from.
struct User {
    AccountRow a;
    DWORD rid = 0, priv = USER_PRIV_USER, flags = 0;
    std::string sid;  // binary
};

User user_of(const AccountRow &a) {
    User u;
    u.a = a;
    // The RID is the number after the last dash, e.g. "...-1001" gives 1001.
    u.rid = static_cast<DWORD>(strtoul(a.sid.c_str() + a.sid.rfind('-') + 1, nullptr, 10));
    pal::sid_parse(pal::utf8_to_utf16(a.sid), &u.sid);
    u.flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
    if (a.flags & PAL_ACCOUNT_DISABLED) u.flags |= UF_ACCOUNTDISABLE;
    if (a.flags & PAL_ACCOUNT_LOCKED_OUT) u.flags |= UF_LOCKOUT;
    if (a.flags & (PAL_ACCOUNT_PASSWORD_EXPIRED | PAL_ACCOUNT_MUST_CHANGE)) u.flags |= UF_PASSWORD_EXPIRED;
    std::vector<GroupRow> groups;
    // Privilege comes from this computer's direct group memberships only; Administrators outranks
    // Guests whichever comes first.
    if (a.local && groups_of(a.sid, false, &groups) == ERROR_SUCCESS) {
        for (const GroupRow &g : groups) {
            if (g.sid == "S-1-5-32-544") u.priv = USER_PRIV_ADMIN;
            if (g.sid == "S-1-5-32-546" && u.priv != USER_PRIV_ADMIN) u.priv = USER_PRIV_GUEST;
        }
    }
    return u;
}

// Expects a Packer named p in scope.
#define TEXT_FIELD(T, field, value) p.text(offsetof(T, field), value)

// Texts with no source are written as empty strings, so every text field points into the block and
// none is null.
template <class T> void put_user(Packer<T> &p, const User &u) {
    T &r = p.add();
    if constexpr (std::is_same_v<T, USER_INFO_0>) {
        TEXT_FIELD(T, usri0_name, u.a.name);
    } else if constexpr (std::is_same_v<T, USER_INFO_1>) {
        r.usri1_priv = u.priv;
        r.usri1_flags = u.flags;
        TEXT_FIELD(T, usri1_name, u.a.name);
        TEXT_FIELD(T, usri1_home_dir, u"");
        TEXT_FIELD(T, usri1_comment, u"");
        TEXT_FIELD(T, usri1_script_path, u"");
    } else if constexpr (std::is_same_v<T, USER_INFO_3>) {
        r.usri3_priv = u.priv;
        r.usri3_flags = u.flags;
        r.usri3_acct_expires = TIMEQ_FOREVER;
        r.usri3_max_storage = USER_MAXSTORAGE_UNLIMITED;
        r.usri3_units_per_week = UNITS_PER_WEEK;
        r.usri3_user_id = u.rid;
        r.usri3_primary_group_id = DOMAIN_GROUP_RID_USERS;
        r.usri3_password_expired = (u.flags & UF_PASSWORD_EXPIRED) ? 1 : 0;
        TEXT_FIELD(T, usri3_name, u.a.name);
        TEXT_FIELD(T, usri3_home_dir, u"");
        TEXT_FIELD(T, usri3_comment, u"");
        TEXT_FIELD(T, usri3_script_path, u"");
        TEXT_FIELD(T, usri3_full_name, u"");
        TEXT_FIELD(T, usri3_usr_comment, u"");
        TEXT_FIELD(T, usri3_parms, u"");
        TEXT_FIELD(T, usri3_workstations, u"");
        // The C literal is the two characters backslash backslash followed by '*'.
        TEXT_FIELD(T, usri3_logon_server, u"\\\\*");
        TEXT_FIELD(T, usri3_profile, u"");
        TEXT_FIELD(T, usri3_home_dir_drive, u"");
        // One bit per hour of the week: all allowed, or none for an account outside its hours.
        BYTE hours[UNITS_PER_WEEK / 8];
        memset(hours, (u.a.flags & PAL_ACCOUNT_LOGON_HOURS) ? 0x00 : 0xFF, sizeof hours);
        p.bytes(offsetof(T, usri3_logon_hours), hours, sizeof hours);
    } else if constexpr (std::is_same_v<T, USER_INFO_10>) {
        TEXT_FIELD(T, usri10_name, u.a.name);
        TEXT_FIELD(T, usri10_comment, u"");
        TEXT_FIELD(T, usri10_usr_comment, u"");
        TEXT_FIELD(T, usri10_full_name, u"");
    } else if constexpr (std::is_same_v<T, USER_INFO_20>) {
        r.usri20_flags = u.flags;
        r.usri20_user_id = u.rid;
        TEXT_FIELD(T, usri20_name, u.a.name);
        TEXT_FIELD(T, usri20_full_name, u"");
        TEXT_FIELD(T, usri20_comment, u"");
    } else {
        static_assert(std::is_same_v<T, USER_INFO_23>);
        r.usri23_flags = u.flags;
        TEXT_FIELD(T, usri23_name, u.a.name);
        TEXT_FIELD(T, usri23_full_name, u"");
        TEXT_FIELD(T, usri23_comment, u"");
        // The binary SID is stored and usri23_user_sid points to it.
        p.bytes(offsetof(T, usri23_user_sid), u.sid.data(), u.sid.size());
    }
}

template <class T>
NET_API_STATUS enum_users(const std::vector<AccountRow> &rows, DWORD prefmaxlen, LPBYTE *bufptr, LPDWORD read,
                          LPDWORD total, PDWORD resume) {
    // The resume handle is the index of the next row; an index past the end yields no records.
    size_t from = resume ? *resume : 0;
    if (from > rows.size()) from = rows.size();
    Packer<T> p;
    size_t n = fill(p, from, rows.size(), prefmaxlen, [&](Packer<T> &pk, size_t i) { put_user(pk, user_of(rows[i])); });
    LPBYTE block = p.finish();
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    *bufptr = block;
    *read = static_cast<DWORD>(n);
    *total = static_cast<DWORD>(rows.size() - from);
    bool more = from + n < rows.size();
    // Example: 10 rows, resuming at 4 with 3 fitting, reads 3, reports 6, sets the handle to 7 and
    // returns ERROR_MORE_DATA; at the end the handle is reset to 0.
    if (resume) *resume = more ? static_cast<DWORD>(from + n) : 0;
    return more ? ERROR_MORE_DATA : NERR_Success;
}

template <class T> NET_API_STATUS user_info(const AccountRow &a, LPBYTE *bufptr) {
    Packer<T> p;
    put_user(p, user_of(a));
    LPBYTE block = p.finish();
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    *bufptr = block;
    return NERR_Success;
}

// The SIDs (text) a member list names; ERROR_NO_SUCH_MEMBER / ERROR_INVALID_MEMBER / ERROR_INVALID_PARAMETER.
DWORD member_sids(DWORD level, LPBYTE buf, DWORD count, bool adding, std::vector<std::string> *out) {
    for (DWORD i = 0; i < count; ++i) {
        Resolved r;
        NTSTATUS st;
        if (level == 0) {
            PSID sid = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_0 *>(buf)[i].lgrmi0_sid;
            if (!pal::sid_length(sid)) return ERROR_INVALID_PARAMETER;
            std::string text = pal::sid_text(sid);
            if (!adding) {
                // A member may be removed by SID even when the SID no longer names anything.
                out->push_back(text);
                continue;
            }
            // Adding by SID requires the SID to resolve now, without needing the controller.
            st = resolve_sid(text, Where::Local, false, &r);
        } else {
            LPCWSTR name = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_3 *>(buf)[i].lgrmi3_domainandname;
            if (!name) return ERROR_INVALID_PARAMETER;
            st = resolve_name(pal::wview(name), Where::Local, false, false, &r);
        }
        if (st != STATUS_SUCCESS) return ERROR_NO_SUCH_MEMBER;
        // A domain (the computer, BUILTIN or the joined domain) may not be added as a member.
        if (adding && r.use == SidTypeDomain) return ERROR_INVALID_MEMBER;
        out->push_back(r.sid);
    }
    return ERROR_SUCCESS;
}

// Checks run in order: level, arguments, server, group, then every member, so an unknown group is
// reported before bad members.
NET_API_STATUS change_group(LPCWSTR server, LPCWSTR groupname, DWORD level, LPBYTE buf, DWORD count, bool adding) {
    if (level != 0 && level != 3) return ERROR_INVALID_LEVEL;
    if (!groupname || (count && !buf)) return ERROR_INVALID_PARAMETER;
    if (DWORD e = local_server(server)) return e;
    GroupRow g;
    if (find_group(pal::wview(groupname), &g) != ERROR_SUCCESS) return NERR_GroupNotFound;
    std::vector<std::string> sids;
    if (DWORD e = member_sids(level, buf, count, adding, &sids)) return e;
    // The last argument means removal.
    return change_members(g.sid, sids, !adding);
}

}  // namespace

PALAPI NET_API_STATUS NetUserEnum(LPCWSTR servername, DWORD level, DWORD filter, LPBYTE *bufptr, DWORD prefmaxlen,
                                  LPDWORD entriesread, LPDWORD totalentries, PDWORD resume_handle) {
    if (!bufptr || !entriesread || !totalentries) return ERROR_INVALID_PARAMETER;
    *bufptr = nullptr;
    *entriesread = *totalentries = 0;
    // Level 23 is accepted by NetUserGetInfo but not here.
    if (level != 0 && level != 1 && level != 3 && level != 10 && level != 20) return ERROR_INVALID_LEVEL;
    Where where;
    if (DWORD e = net_server(servername, &where)) return e;
    std::vector<AccountRow> rows;
    // Filter 0 or one including FILTER_NORMAL_ACCOUNT lists accounts; any other filter gives an
    // empty, successful listing.
    if (filter == 0 || (filter & FILTER_NORMAL_ACCOUNT)) {
        WString domain;
        // On the controller the domain's accounts are listed by its flat name; locally the empty
        // domain selects this computer's.
        if (where == Where::Dc) {
            Membership m;
            if (DWORD e = membership(&m)) return e;
            domain = m.domain.flat;
        }
        if (DWORD e = list_accounts(domain, false, &rows)) return e;
    }
    switch (level) {
    case 0: return enum_users<USER_INFO_0>(rows, prefmaxlen, bufptr, entriesread, totalentries, resume_handle);
    case 1: return enum_users<USER_INFO_1>(rows, prefmaxlen, bufptr, entriesread, totalentries, resume_handle);
    case 3: return enum_users<USER_INFO_3>(rows, prefmaxlen, bufptr, entriesread, totalentries, resume_handle);
    case 10: return enum_users<USER_INFO_10>(rows, prefmaxlen, bufptr, entriesread, totalentries, resume_handle);
    // The default is level 20, the only one left after the level check.
    default: return enum_users<USER_INFO_20>(rows, prefmaxlen, bufptr, entriesread, totalentries, resume_handle);
    }
}

PALAPI NET_API_STATUS NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE *bufptr) {
    if (!bufptr) return ERROR_INVALID_PARAMETER;
    *bufptr = nullptr;
    if (!username) return ERROR_INVALID_PARAMETER;
    if (level != 0 && level != 1 && level != 3 && level != 10 && level != 20 && level != 23)
        return ERROR_INVALID_LEVEL;
    Where where;
    if (DWORD e = net_server(servername, &where)) return e;
    WString domain;
    if (where == Where::Dc) {
        Membership m;
        if (DWORD e = membership(&m)) return e;
        domain = m.domain.flat;
    }
    AccountRow a;
    WStringView name = pal::wview(username);
    // An empty user name is reported as not found, not as a bad parameter.
    if (name.empty() || find_account(domain, name, &a) != ERROR_SUCCESS) return NERR_UserNotFound;
    switch (level) {
    case 0: return user_info<USER_INFO_0>(a, bufptr);
    case 1: return user_info<USER_INFO_1>(a, bufptr);
    case 3: return user_info<USER_INFO_3>(a, bufptr);
    case 10: return user_info<USER_INFO_10>(a, bufptr);
    case 20: return user_info<USER_INFO_20>(a, bufptr);
    default: return user_info<USER_INFO_23>(a, bufptr);
    }
}

PALAPI NET_API_STATUS NetUserGetLocalGroups(LPCWSTR servername, LPCWSTR username, DWORD level, DWORD flags,
                                            LPBYTE *bufptr, DWORD prefmaxlen, LPDWORD entriesread,
                                            LPDWORD totalentries) {
    if (!bufptr || !entriesread || !totalentries) return ERROR_INVALID_PARAMETER;
    *bufptr = nullptr;
    *entriesread = *totalentries = 0;
    if (level != 0) return ERROR_INVALID_LEVEL;
    // LG_INCLUDE_INDIRECT is the only flag accepted.
    if (!username || (flags & ~DWORD(LG_INCLUDE_INDIRECT))) return ERROR_INVALID_PARAMETER;
    if (DWORD e = local_server(servername)) return e;
    Resolved r;
    // The name must resolve to a user; a group or well-known name gives NERR_UserNotFound.
    if (resolve_name(pal::wview(username), Where::Local, false, false, &r) != STATUS_SUCCESS || r.use != SidTypeUser)
        return NERR_UserNotFound;
    std::vector<GroupRow> groups;
    if (DWORD e = groups_of(r.sid, (flags & LG_INCLUDE_INDIRECT) != 0, &groups)) return e;
    Packer<LOCALGROUP_USERS_INFO_0> p;
    size_t n = fill(p, 0, groups.size(), prefmaxlen, [&](Packer<LOCALGROUP_USERS_INFO_0> &pk, size_t i) {
        pk.add();
        pk.text(offsetof(LOCALGROUP_USERS_INFO_0, lgrui0_name), groups[i].name);
    });
    LPBYTE block = p.finish();
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    *bufptr = block;
    *entriesread = static_cast<DWORD>(n);
    *totalentries = static_cast<DWORD>(groups.size());
    // The counts follow fill: groups past prefmaxlen are left out and ERROR_MORE_DATA is returned.
    return n < groups.size() ? ERROR_MORE_DATA : NERR_Success;
}

PALAPI NET_API_STATUS NetLocalGroupAdd(LPCWSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err) {
    if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
    if (!buf) return ERROR_INVALID_PARAMETER;
    if (DWORD e = local_server(servername)) return e;
    // Both levels start with the name; level 1 adds the comment.
    LPCWSTR name = reinterpret_cast<LOCALGROUP_INFO_0 *>(buf)->lgrpi0_name;
    // Level 0 has no comment, so none is passed on.
    LPCWSTR comment = level == 1 ? reinterpret_cast<LOCALGROUP_INFO_1 *>(buf)->lgrpi1_comment : nullptr;
    if (!name || !valid_principal_name(pal::wview(name), GNLEN)) {
        if (parm_err) *parm_err = LOCALGROUP_NAME_PARMNUM;
        return ERROR_INVALID_PARAMETER;
    }
    if (comment && pal::wview(comment).size() > MAXCOMMENTSZ) {
        if (parm_err) *parm_err = LOCALGROUP_COMMENT_PARMNUM;
        return ERROR_INVALID_PARAMETER;
    }
    // Names this computer already answers for (well-known names, its own name, its users and groups).
    Resolved r;
    // Isolated so bare names are checked only against this computer; a domain account found
    // through a "DOMAIN\name" form does not block the name. Users report NERR_UserExists,
    // everything else ERROR_ALIAS_EXISTS.
    if (resolve_name(pal::wview(name), Where::Local, false, true, &r) == STATUS_SUCCESS &&
        !(r.is_account && !r.account.local))
        return r.use == SidTypeUser ? NET_API_STATUS(NERR_UserExists) : NET_API_STATUS(ERROR_ALIAS_EXISTS);
    return add_group(pal::wview(name), pal::wview(comment), nullptr);
}

PALAPI NET_API_STATUS NetLocalGroupAddMembers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                              DWORD totalentries) {
    return change_group(servername, groupname, level, buf, totalentries, true);
}

PALAPI NET_API_STATUS NetLocalGroupDelMembers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                              DWORD totalentries) {
    return change_group(servername, groupname, level, buf, totalentries, false);
}
