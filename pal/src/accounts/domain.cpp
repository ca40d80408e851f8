// The domain: locating its controller (DsGetDcName), the join state, and the machine tool's functions that add
// accounts and join domains.
#include <stdlib.h>
#include <string.h>

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "internal/accounts_store.h"
#include "pal/sysinfo.h"
#include "internal/utf.h"
#include "wide_string.h"

using namespace pal::acct;

// Bound when the sysinfo facility is built.
#pragma weak GetVersionExW

namespace {

// These are the fixed site and address texts reported in every controller record. The site fills
// both DcSiteName and ClientSiteName.
constexpr WCHAR kSite[] = u"Default-First-Site-Name";
constexpr WCHAR kDcAddress[] = u"\\\\192.0.2.10";

// Only ASCII letters and digits count, so every name check below rejects non-ASCII letters.
bool is_alnum(WCHAR c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); }

// NetBIOS domain names as this machine accepts them: letters, digits, '-' and '_', at most 15.
bool valid_flat_name(WStringView s) {
    // For example, "SALES-01" passes, while "sales.example" fails on the dot and a 16-character
    // name fails on length.
    if (s.empty() || s.size() > 15) return false;
    for (WCHAR c : s)
        if (!is_alnum(c) && c != u'-' && c != u'_') return false;
    return true;
}

// DNS names: dot-separated labels of letters, digits and '-' (not at either end), at most 253.
bool valid_dns_name(WStringView s) {
    // Labels are checked one by one. For example, "a.b-c" passes as "a" and "b-c". "a..b" and a
    // trailing dot such as "a.b." both fail on an empty label, so find_dc strips a trailing dot
    // before names are compared.
    if (s.empty() || s.size() > 253) return false;
    size_t start = 0;
    while (true) {
        size_t dot = s.find(u'.', start);
        WStringView label = s.substr(start, dot == WStringView::npos ? WStringView::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-') return false;
        for (WCHAR c : label)
            if (!is_alnum(c) && c != u'-') return false;
        if (dot == WStringView::npos) return true;
        start = dot + 1;
    }
}

// The split is at the last '@', which needs text on both sides: "@x" and "a@" fail. Whitespace,
// control characters and slashes are refused anywhere, and the suffix must pass valid_dns_name.
bool valid_upn(WStringView s) {
    size_t at = s.rfind(u'@');
    if (at == 0 || at == WStringView::npos || at + 1 == s.size() || s.size() > 256) return false;
    for (WCHAR c : s)
        if (c <= 0x20 || c == u'\\' || c == u'/') return false;
    return valid_dns_name(s.substr(at + 1));
}

// Only ASCII letters are changed: subtracting 32 maps 'a' (0x61) to 'A' (0x41). Other characters
// pass through unchanged.
WString upper(WStringView s) {
    WString u(s);
    for (WCHAR &c : u)
        if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - 32);
    return u;
}

// Text is cut to N - 1 units and always terminated. For example, with N = 16 and a 20-character
// name, the first 15 characters are kept.
template <size_t N> void copy_to(WCHAR (&dst)[N], WStringView s) {
    size_t n = s.size() < N - 1 ? s.size() : N - 1;
    memcpy(dst, s.data(), n * sizeof(WCHAR));
    dst[n] = 0;
}

// The GUID is the first 16 bytes of SHA-256 over the SID text, with the version nibble set to 4
// and the variant bits set to 10. The same SID therefore always yields the same domain GUID,
// shaped as a version-4 GUID.
GUID domain_guid(const std::string &sid) {
    unsigned char h[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(sid.data()), sid.size(), h);
    GUID g;
    memcpy(&g, h, sizeof g);
    g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

// The domain state, asked of a system that can answer it (this computer or the domain controller).
DWORD membership_of(WStringView computer, Membership *m) {
    Where where;
    DWORD err = which_system(computer, &where);
    return err ? err : membership(m);
}

// The domain controller record's texts.
struct DcInfo {
    // The texts are held as UTF-16, so one record serves both the W and the A packing.
    WString dc_name, address, domain, forest, site;
    GUID guid{};
    ULONG flags = 0;
};

// The checks run in order: flag conflicts, membership, join state, name match, then reachability.
// A trailing dot is stripped only when more than one character remains. DS_IS_FLAT_NAME compares
// only the flat name and DS_IS_DNS_NAME only the DNS name; with neither flag, either name matches.
// With DS_RETURN_FLAT_NAME, a controller "dc01.sales.example" is reported as "\\DC01", its
// upper-cased first label; otherwise it is reported as "\\dc01.sales.example" and the three DNS
// flags are added.
DWORD find_dc(WStringView computer, WStringView domain, ULONG flags, DcInfo *out) {
    if ((flags & DS_IS_FLAT_NAME) && (flags & DS_IS_DNS_NAME)) return ERROR_INVALID_FLAGS;
    if ((flags & DS_RETURN_DNS_NAME) && (flags & DS_RETURN_FLAT_NAME)) return ERROR_INVALID_FLAGS;
    Membership m;
    DWORD err = membership_of(computer, &m);
    if (err) return err;
    if (!m.joined) return ERROR_NO_SUCH_DOMAIN;
    if (!domain.empty()) {
        if (domain.size() > 1 && domain.back() == u'.') domain.remove_suffix(1);
        bool flat = same_name(domain, m.domain.flat), dns = same_name(domain, m.domain.dns);
        if ((flags & DS_IS_FLAT_NAME) ? !flat : (flags & DS_IS_DNS_NAME) ? !dns : !(flat || dns))
            return ERROR_NO_SUCH_DOMAIN;
    }
    if (!m.reachable) return ERROR_NO_SUCH_DOMAIN;
    bool flat_names = (flags & DS_RETURN_FLAT_NAME) != 0;
    WStringView dc = m.domain.dc;
    out->dc_name = u"\\\\" + (flat_names ? upper(dc.substr(0, dc.find(u'.'))) : WString(dc));
    out->address = kDcAddress;
    out->domain = flat_names ? m.domain.flat : m.domain.dns;
    out->forest = m.domain.dns;
    out->site = kSite;
    out->guid = domain_guid(m.domain.sid);
    out->flags = DS_PDC_FLAG | DS_GC_FLAG | DS_LDAP_FLAG | DS_DS_FLAG | DS_KDC_FLAG | DS_TIMESERV_FLAG |
                 DS_CLOSEST_FLAG | DS_WRITABLE_FLAG | DS_GOOD_TIMESERV_FLAG;
    if (!flat_names) out->flags |= DS_DNS_CONTROLLER_FLAG | DS_DNS_DOMAIN_FLAG | DS_DNS_FOREST_FLAG;
    return ERROR_SUCCESS;
}

// One block holding the record and its texts, as NetApiBufferFree releases it.
template <class Info, class Char> Info *pack(const DcInfo &d, const std::vector<std::basic_string<Char>> &texts) {
    size_t size = sizeof(Info);
    for (auto &t : texts) size += (t.size() + 1) * sizeof(Char);
    BYTE *mem = static_cast<BYTE *>(calloc(1, size));
    if (!mem) return nullptr;
    Info *info = reinterpret_cast<Info *>(mem);
    Char *at = reinterpret_cast<Char *>(mem + sizeof(Info));
    Char *ptrs[6];
    for (size_t i = 0; i < texts.size(); ++i) {
        memcpy(at, texts[i].c_str(), (texts[i].size() + 1) * sizeof(Char));
        ptrs[i] = at;
        at += texts[i].size() + 1;
    }
    info->DomainControllerName = ptrs[0];
    info->DomainControllerAddress = ptrs[1];
    info->DomainControllerAddressType = DS_INET_ADDRESS;
    info->DomainGuid = d.guid;
    info->DomainName = ptrs[2];
    info->DnsForestName = ptrs[3];
    info->Flags = d.flags;
    info->DcSiteName = ptrs[4];
    info->ClientSiteName = ptrs[5];
    return info;
}

}  // namespace

// The GUID and site-name arguments are unused. *info is cleared first, so it stays null on every
// failure.
PALAPI DWORD DsGetDcNameW(LPCWSTR computer, LPCWSTR domain, GUID *, LPCWSTR, ULONG flags,
                          PDOMAIN_CONTROLLER_INFOW *info) {
    if (!info) return ERROR_INVALID_PARAMETER;
    *info = nullptr;
    DcInfo d;
    DWORD err = find_dc(pal::wview(computer), pal::wview(domain), flags, &d);
    if (err) return err;
    *info = pack<DOMAIN_CONTROLLER_INFOW, WCHAR>(d, {d.dc_name, d.address, d.domain, d.forest, d.site, d.site});
    return *info ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

// The inputs are widened to UTF-16 for the same lookup, and each result text is turned into UTF-8
// before packing. The A block therefore holds char strings.
PALAPI DWORD DsGetDcNameA(LPCSTR computer, LPCSTR domain, GUID *, LPCSTR, ULONG flags, PDOMAIN_CONTROLLER_INFOA *info) {
    if (!info) return ERROR_INVALID_PARAMETER;
    *info = nullptr;
    DcInfo d;
    DWORD err = find_dc(pal::wide_text(computer), pal::wide_text(domain), flags, &d);
    if (err) return err;
    using pal::utf16_to_utf8;
    *info = pack<DOMAIN_CONTROLLER_INFOA, char>(d, {utf16_to_utf8(d.dc_name), utf16_to_utf8(d.address),
                                                    utf16_to_utf8(d.domain), utf16_to_utf8(d.forest),
                                                    utf16_to_utf8(d.site), utf16_to_utf8(d.site)});
    return *info ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

// *buffer is cleared before any check, so it is null on every failure.
PALAPI DWORD DsRoleGetPrimaryDomainInformation(LPCWSTR server, DSROLE_PRIMARY_DOMAIN_INFO_LEVEL level, PBYTE *buffer) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    *buffer = nullptr;
    if (level != DsRolePrimaryDomainInfoBasic) return ERROR_INVALID_PARAMETER;
    Membership m;
    DWORD err = membership_of(pal::wview(server), &m);
    if (err) return err;
    // GetVersionExW is weak. When the sysinfo facility is not linked, its address is null and the
    // machine counts as a workstation.
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    bool server_os = GetVersionExW && GetVersionExW(reinterpret_cast<OSVERSIONINFOW *>(&version)) &&
                     version.wProductType != VER_NT_WORKSTATION;
    // A machine that is not joined reports WORKGROUP. It leaves DomainNameDns, DomainForestName
    // and DomainGuid at the zero that calloc gave them.
    WString flat = m.joined ? m.domain.flat : WString(u"WORKGROUP");
    WString dns = m.joined ? m.domain.dns : WString();
    // The DNS name is stored twice, once as the DNS name and once as the forest. For flat "SALES"
    // and DNS "sales.example", this reserves (6 + 2 * 14) * 2 = 68 bytes after the header.
    size_t size = sizeof(DSROLE_PRIMARY_DOMAIN_INFO_BASIC) + (flat.size() + 1 + 2 * (dns.size() + 1)) * sizeof(WCHAR);
    BYTE *mem = static_cast<BYTE *>(calloc(1, size));
    if (!mem) return ERROR_NOT_ENOUGH_MEMORY;
    auto *info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC *>(mem);
    auto *at = reinterpret_cast<WCHAR *>(mem + sizeof *info);
    auto put = [&at](const WString &text) {
        memcpy(at, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        WCHAR *p = at;
        at += text.size() + 1;
        return p;
    };
    info->DomainNameFlat = put(flat);
    if (m.joined) {
        info->MachineRole = server_os ? DsRole_RoleMemberServer : DsRole_RoleMemberWorkstation;
        info->DomainNameDns = put(dns);
        info->DomainForestName = put(dns);
        info->Flags = DSROLE_PRIMARY_DOMAIN_GUID_PRESENT;
        info->DomainGuid = domain_guid(m.domain.sid);
    } else {
        info->MachineRole = server_os ? DsRole_RoleStandaloneServer : DsRole_RoleStandaloneWorkstation;
    }
    *buffer = mem;
    return ERROR_SUCCESS;
}

// The blocks handed out in this file come from calloc or malloc, so free releases them.
PALAPI VOID DsRoleFreeMemory(PVOID buffer) { free(buffer); }

PALAPI NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
    free(buffer);
    return NERR_Success;
}

// *name receives its own malloc'd copy, which is released with NetApiBufferFree.
PALAPI NET_API_STATUS NetGetJoinInformation(LPCWSTR server, LPWSTR *name, PNETSETUP_JOIN_STATUS type) {
    if (!name || !type) return ERROR_INVALID_PARAMETER;
    *name = nullptr;
    Membership m;
    DWORD err = membership_of(pal::wview(server), &m);
    if (err) return err;
    WString text = m.joined ? m.domain.flat : WString(u"WORKGROUP");
    auto *mem = static_cast<LPWSTR>(malloc((text.size() + 1) * sizeof(WCHAR)));
    if (!mem) return ERROR_NOT_ENOUGH_MEMORY;
    memcpy(mem, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *name = mem;
    *type = m.joined ? NetSetupDomainName : NetSetupWorkgroupName;
    return NERR_Success;
}

// ---- the machine tool's functions ----

PALAPI DWORD PalAddAccount(LPCWSTR domain, LPCWSTR name, LPCWSTR password, LPCWSTR upn, LPCWSTR sid, DWORD flags) {
    // The checks run in order: name (at most 20 characters), password (required, at most 256),
    // unknown flags, domain, UPN and SID. A UPN is accepted only together with a flat domain name.
    // A SID whose canonical form comes back empty is refused.
    WStringView dom = pal::wview(domain), n = pal::wview(name), u = pal::wview(upn);
    if (!valid_principal_name(n, 20)) return ERROR_INVALID_ACCOUNT_NAME;  // user names: at most 20
    if (!password || pal::wview(password).size() > 256 || (flags & ~PAL_ACCOUNT_ALL_FLAGS))
        return ERROR_INVALID_PARAMETER;
    if (!dom.empty() && !valid_flat_name(dom)) return ERROR_NO_SUCH_DOMAIN;
    if (!u.empty() && (dom.empty() || !valid_upn(u))) return ERROR_INVALID_PARAMETER;
    std::string canonical;
    if (sid) {
        canonical = pal::sid_canonical(pal::wview(sid));
        if (canonical.empty()) return ERROR_INVALID_SID;
    }
    return add_account(dom, n, pal::wview(password), u, canonical, flags, nullptr);
}

PALAPI DWORD PalSetAccount(LPCWSTR domain, LPCWSTR name, LPCWSTR password, DWORD flags) {
    // PAL_ACCOUNT_KEEP_FLAGS is let through as it is, even though it may lie outside
    // PAL_ACCOUNT_ALL_FLAGS.
    if (!name || (flags != PAL_ACCOUNT_KEEP_FLAGS && (flags & ~PAL_ACCOUNT_ALL_FLAGS))) return ERROR_INVALID_PARAMETER;
    if (password && pal::wview(password).size() > 256) return ERROR_INVALID_PARAMETER;
    // A NULL password hands set_account a null pointer rather than an empty string.
    WString pw(pal::wview(password));
    return set_account(pal::wview(domain), pal::wview(name), password ? &pw : nullptr, flags);
}

PALAPI DWORD PalDeleteAccount(LPCWSTR domain, LPCWSTR name) {
    if (!name) return ERROR_INVALID_PARAMETER;
    return delete_account(pal::wview(domain), pal::wview(name));
}

// The whole list is rebuilt on each call and indexed directly. Past its end the call returns
// ERROR_NO_MORE_ITEMS. Local rows report the computer name as their domain, and copy_to cuts any
// field that is too long.
PALAPI DWORD PalEnumAccounts(DWORD index, PPAL_ACCOUNT_INFO info) {
    if (!info) return ERROR_INVALID_PARAMETER;
    std::vector<AccountRow> rows;
    DWORD err = list_accounts(u"", true, &rows);
    if (err) return err;
    if (index >= rows.size()) return ERROR_NO_MORE_ITEMS;
    const AccountRow &a = rows[index];
    memset(info, 0, sizeof *info);
    copy_to(info->Domain, a.local ? computer_name() : a.domain);
    copy_to(info->Name, a.name);
    copy_to(info->Sid, pal::utf8_to_utf16(a.sid));
    copy_to(info->Upn, a.upn);
    info->Flags = a.flags;
    info->Local = a.local;
    return ERROR_SUCCESS;
}

// Without dc, the controller defaults to "DC01." plus the DNS name: "sales.example" gives
// "DC01.sales.example". A given dc must pass the same DNS check.
PALAPI DWORD PalJoinDomain(LPCWSTR flat, LPCWSTR dns, LPCWSTR dc, LPCWSTR sid) {
    WStringView f = pal::wview(flat), d = pal::wview(dns);
    if (!valid_flat_name(f) || !valid_dns_name(d)) return ERROR_INVALID_PARAMETER;
    WString dc_name = dc ? WString(pal::wview(dc)) : u"DC01." + WString(d);
    if (!valid_dns_name(dc_name)) return ERROR_INVALID_PARAMETER;
    std::string canonical;
    if (sid) {
        canonical = pal::sid_canonical(pal::wview(sid));
        if (canonical.empty()) return ERROR_INVALID_SID;
    }
    return join_domain(f, d, dc_name, canonical);
}

PALAPI DWORD PalLeaveDomain(void) { return leave_domain(); }

PALAPI DWORD PalSetDomainReachable(BOOL reachable, NTSTATUS failure) {
    // A failure status of 0 becomes STATUS_TRUSTED_RELATIONSHIP_FAILURE, and any nonzero BOOL
    // counts as reachable.
    return set_reachable(reachable != FALSE, failure ? failure : STATUS_TRUSTED_RELATIONSHIP_FAILURE);
}

PALAPI DWORD PalSetDomainLogonError(DWORD error) { return set_logon_error(error); }

// This reads this machine's membership directly. When the machine is not joined, it returns
// NERR_SetupNotJoined before *info is cleared or filled.
PALAPI DWORD PalGetDomainInfo(PPAL_DOMAIN_INFO info) {
    if (!info) return ERROR_INVALID_PARAMETER;
    Membership m;
    DWORD err = membership(&m);
    if (err) return err;
    if (!m.joined) return NERR_SetupNotJoined;
    memset(info, 0, sizeof *info);
    copy_to(info->FlatName, m.domain.flat);
    copy_to(info->DnsName, m.domain.dns);
    copy_to(info->DcName, m.domain.dc);
    copy_to(info->Sid, pal::utf8_to_utf16(m.domain.sid));
    info->Reachable = m.reachable;
    info->FailureStatus = m.failure;
    return ERROR_SUCCESS;
}
