// Security descriptors from SDDL text (Windows self-relative layout), and the DACLs of files and directories
// recorded per machine.
#include "pal/security.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/accounts.h"
#include "internal/paths.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

// Converts between SDDL text and binary self-relative security descriptors, and keeps the DACLs of
// files and directories as record files under the machine root. Text flows through parse_sddl,
// parse_acl and parse_ace into byte strings that the Convert* functions lay out behind a 20-byte
// header. Readers reach parts by offset through SdView, which also flattens an absolute descriptor
// into a self-relative copy. Set*Security* calls turn a DACL into SDDL and store it with
// record_sddl, and GetNamedSecurityInfoW rebuilds one by merging a path's record with ACEs
// inherited from its folders up to the drive folder; every multi-byte field is little-endian.
constexpr size_t kHeaderSize = sizeof(SECURITY_DESCRIPTOR_RELATIVE);  // 20
// Upper bound on a SID's sub-authority count, used by sid_size to refuse longer SIDs and by SdView
// to bound SIDs it reaches only through a pointer.
constexpr size_t kMaxSubAuthorities = 15;

// ---- SIDs ----

void put16(std::string &s, size_t at, WORD v) {
    // Little-endian, written in place: callers size the string before calling.
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string &s, size_t at, DWORD v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
// p[1] << 8 fits in int; get32 widens the top byte to DWORD before shifting it by 24, so the shift
// never reaches int's sign bit.
WORD get16(const BYTE *p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
DWORD get32(const BYTE *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }

// An SDDL SID, an alias or "S-1-" with a decimal authority and at least one sub-authority, to binary; or empty.
std::string sid_from_sddl(WStringView s) {
    // Two-letter text is an alias: its SID text is looked up and parsed again, and an unknown
    // alias gives empty.
    if (s.size() == 2) {
        const char *sid = pal::sid_of_alias(s, false);
        return sid ? sid_from_sddl(pal::utf8_to_utf16(sid)) : std::string();
    }
    if (s.substr(0, 4) != WStringView(u"S-1-") || (s.size() > 5 && s[4] == u'0' && (s[5] == u'x' || s[5] == u'X')))
        return {};
    std::string bin;
    // Hexadecimal authorities (S-1-0x...) were refused above; bin[1] is the sub-authority count,
    // so a SID with none is refused here.
    if (!pal::sid_parse(s, &bin) || bin[1] == 0) return {};
    return bin;
}

// Size of the binary SID at p within the bytes left, or 0.
size_t sid_size(const BYTE *p, size_t left) {
    // The revision byte must be 1 and the count at most 15; the size is 8 bytes plus 4 per
    // sub-authority, so 2 sub-authorities give 16.
    if (left < 8 || p[0] != 1 || p[1] > kMaxSubAuthorities) return 0;
    size_t n = 8 + 4 * static_cast<size_t>(p[1]);
    return n <= left ? n : 0;
}

// Gives the alias when the SID has one, else the S-1-... text.
WString sid_to_sddl(const BYTE *p) {
    std::string s = pal::sid_text(p);
    if (const char16_t *alias = pal::alias_of_sid(s)) return alias;
    return pal::utf8_to_utf16(s);
}

// ---- ACEs ----

struct Code {
    const char16_t *text;
    DWORD value;
};
// Only these four ACE types are parsed or written; acl_to_sddl refuses any type byte above the
// alarm type.
constexpr Code kAceTypes[] = {{u"A", ACCESS_ALLOWED_ACE_TYPE},
                              {u"D", ACCESS_DENIED_ACE_TYPE},
                              {u"AU", SYSTEM_AUDIT_ACE_TYPE},
                              {u"AL", SYSTEM_ALARM_ACE_TYPE}};
// Two-letter flag codes; parse_code_pairs ORs them, and ace_to_sddl writes every set one in this
// order.
constexpr Code kAceFlags[] = {{u"OI", OBJECT_INHERIT_ACE},       {u"CI", CONTAINER_INHERIT_ACE},
                              {u"NP", NO_PROPAGATE_INHERIT_ACE}, {u"IO", INHERIT_ONLY_ACE},
                              {u"ID", INHERITED_ACE},            {u"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
                              {u"FA", FAILED_ACCESS_ACE_FLAG}};
// Composite rights first: they are how masks are written back.
constexpr Code kRights[] = {
    {u"FA", 0x001F01FF}, {u"FR", 0x00120089}, {u"FW", 0x00120116}, {u"FX", 0x001200A0}, {u"KA", 0x000F003F},
    {u"KR", 0x00020019}, {u"KW", 0x00020006}, {u"KX", 0x00020019}, {u"GA", 0x10000000}, {u"GR", 0x80000000},
    {u"GW", 0x40000000}, {u"GX", 0x20000000}, {u"RC", 0x00020000}, {u"SD", 0x00010000}, {u"WD", 0x00040000},
    {u"WO", 0x00080000}, {u"RP", 0x00000010}, {u"WP", 0x00000020}, {u"CC", 0x00000001}, {u"DC", 0x00000002},
    {u"LC", 0x00000004}, {u"SW", 0x00000008}, {u"LO", 0x00000080}, {u"DT", 0x00000040}, {u"CR", 0x00000100},
    {u"NR", 0x00000001}, {u"NW", 0x00000002}, {u"NX", 0x00000004}};

bool is_hex(WCHAR c) {
    return (c >= W('0') && c <= W('9')) || (c >= W('a') && c <= W('f')) || (c >= W('A') && c <= W('F'));
}

// Reads s as back-to-back two-letter codes and ORs each one's value; an odd length or an unknown
// pair fails. Example with kAceFlags: OICI gives OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, and
// an empty string succeeds with 0.
bool parse_code_pairs(WStringView s, const Code *table, size_t n, DWORD &out) {
    out = 0;
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        bool found = false;
        for (size_t k = 0; k < n && !found; ++k) {
            if (s.substr(i, 2) == WStringView(table[k].text)) {
                out |= table[k].value;
                found = true;
            }
        }
        if (!found) return false;
    }
    return true;
}

// Either 0x followed by at most eight hex digits (hence the size cap of 10), or a run of rights
// codes. A bare 0x falls to the codes and fails. Examples: 0x1F gives 31, and KRWD gives
// 0x00020019 | 0x00040000 = 0x00060019.
bool parse_rights(WStringView s, DWORD &mask) {
    if (s.size() > 2 && s[0] == W('0') && (s[1] == W('x') || s[1] == W('X'))) {
        if (s.size() > 10) return false;
        mask = 0;
        for (size_t i = 2; i < s.size(); ++i) {
            if (!is_hex(s[i])) return false;
            WCHAR c = s[i];
            DWORD d = c <= W('9') ? c - W('0') : (c | 0x20) - W('a') + 10;
            mask = (mask << 4) | d;
        }
        return true;
    }
    return !s.empty() && parse_code_pairs(s, kRights, sizeof kRights / sizeof kRights[0], mask);
}

// One ACE's text between the parentheses, appended in binary form.
bool parse_ace(WStringView s, std::string &out) {
    // Splits on semicolons into the six SDDL fields (type, flags, rights, object GUID,
    // inherited-object GUID, SID); a seventh field fails at once, and the two GUID fields must be
    // empty.
    WStringView f[7];
    size_t n = 0, start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == W(';')) {
            if (n == 7) return false;
            f[n++] = s.substr(start, i - start);
            start = i + 1;
        }
    }
    if (n != 6) return false;
    DWORD type = 0xFF;
    for (const Code &c : kAceTypes)
        if (f[0] == WStringView(c.text)) type = c.value;
    DWORD flags = 0, mask = 0;
    if (type == 0xFF || !parse_code_pairs(f[1], kAceFlags, sizeof kAceFlags / sizeof kAceFlags[0], flags) ||
        !parse_rights(f[2], mask) || !f[3].empty() || !f[4].empty())
        return false;
    std::string sid = sid_from_sddl(f[5]);
    if (sid.empty()) return false;
    // Binary ACE: type, flags, a 16-bit size of 8 plus the SID length, a 32-bit mask, then the
    // SID; a 12-byte SID gives size 20.
    size_t at = out.size();
    out.resize(at + 8);
    out[at] = static_cast<char>(type);
    out[at + 1] = static_cast<char>(flags);
    put16(out, at + 2, static_cast<WORD>(8 + sid.size()));
    put32(out, at + 4, mask);
    out += sid;
    return true;
}

// Writes the type, every set flag, then the mask. Only the first twelve kRights entries (the
// composite and generic codes) are tried, so the mask must equal one exactly: 0x00020019 gives KR,
// which comes before KX of the same value. Any other mask is written as lowercase hex, and both
// GUID fields stay empty.
WString ace_to_sddl(const BYTE *ace) {
    WString s = W("(");
    for (const Code &c : kAceTypes)
        if (c.value == ace[0]) s += c.text;
    s += W(";");
    for (const Code &c : kAceFlags)
        if (ace[1] & c.value) s += c.text;
    s += W(";");
    DWORD mask = get32(ace + 4);
    const char16_t *named = nullptr;
    for (int k = 0; k < 12 && !named; ++k)
        if (kRights[k].value == mask) named = kRights[k].text;
    if (named) {
        s += named;
    } else {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", mask);
        s += pal::utf8_to_utf16(hex);
    }
    s += W(";;;");
    s += sid_to_sddl(ace + 8);
    s += W(")");
    return s;
}

// Checks an ACL block and gives its SDDL ACE list; false when it is not a well-formed ACL of the kinds here.
bool acl_to_sddl(const BYTE *acl, WString &out) {
    // The revision must be 2 or 4 and the header size at least 8. Then count ACEs are walked from
    // offset 8: each must be at least 8 bytes, fit within the header's size, have a known type and
    // carry a well-formed SID at its offset 8 that fits in the rest of it.
    WORD size = get16(acl + 2), count = get16(acl + 4);
    if ((acl[0] != 2 && acl[0] != 4) || size < 8) return false;
    out.clear();
    size_t at = 8;
    for (WORD i = 0; i < count; ++i) {
        if (at + 8 > size) return false;
        const BYTE *ace = acl + at;
        WORD ace_size = get16(ace + 2);
        if (ace_size < 8 || at + ace_size > size || ace[0] > SYSTEM_ALARM_ACE_TYPE) return false;
        if (sid_size(ace + 8, ace_size - 8) == 0) return false;
        out += ace_to_sddl(ace);
        at += ace_size;
    }
    return true;
}

// ---- descriptors ----

struct AclPart {
    // Set whenever the D: or S: component appears, even with an empty body.
    bool present = false;
    // NO_ACCESS_CONTROL was given: the ACL is null, which differs from an empty ACL that denies
    // everything.
    bool null_acl = false;
    // SE_* control bits from P, AR and AI, already mapped to the DACL or SACL variant.
    WORD control = 0;
    std::string bytes;  // ACL header and ACEs
};

// True at O:, G:, D: or S:.
bool component_start(WStringView s, size_t i) {
    return i + 1 < s.size() && s[i + 1] == W(':') &&
           (s[i] == W('O') || s[i] == W('G') || s[i] == W('D') || s[i] == W('S'));
}

// Flag words come before the first parenthesis in any order, and each ACE is one parenthesised
// group after them. NO_ACCESS_CONTROL together with any ACE fails. Example: PAI followed by one
// ACE sets the protected and auto-inherited bits and builds an 8-byte header plus that ACE.
bool parse_acl(WStringView s, AclPart &acl, bool is_dacl) {
    size_t i = 0;
    acl.present = true;
    while (i < s.size() && s[i] != W('(')) {
        WStringView rest = s.substr(i);
        if (rest.substr(0, 17) == WStringView(u"NO_ACCESS_CONTROL")) {
            acl.null_acl = true;
            i += 17;
        } else if (rest.substr(0, 2) == WStringView(u"AI")) {
            acl.control |= is_dacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED;
            i += 2;
        } else if (rest.substr(0, 2) == WStringView(u"AR")) {
            acl.control |= is_dacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ;
            i += 2;
        } else if (rest[0] == W('P')) {
            acl.control |= is_dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
            i += 1;
        } else {
            return false;
        }
    }
    std::string aces;
    DWORD count = 0;
    while (i < s.size()) {
        if (s[i] != W('(')) return false;
        size_t close = s.find(W(')'), i);
        if (close == WStringView::npos || !parse_ace(s.substr(i + 1, close - i - 1), aces)) return false;
        ++count;
        i = close + 1;
    }
    if (acl.null_acl) return count == 0;
    // The ACL size field is 16 bits, so a larger ACE list is refused.
    if (8 + aces.size() > 0xFFFF) return false;
    acl.bytes.assign(8, '\0');
    acl.bytes[0] = ACL_REVISION;
    put16(acl.bytes, 2, static_cast<WORD>(8 + aces.size()));
    put16(acl.bytes, 4, static_cast<WORD>(count));
    acl.bytes += aces;
    return true;
}

struct Parsed {
    // owner and group stay empty when their component is absent.
    std::string owner, group;
    AclPart dacl, sacl;
};

// Each component runs to the next X: found outside parentheses. Text before the first component,
// or a component given twice, fails, and owner and group must parse as SIDs. Empty text succeeds
// with nothing present.
bool parse_sddl(WStringView s, Parsed &out) {
    size_t i = 0;
    bool seen[4] = {};
    while (i < s.size()) {
        if (!component_start(s, i)) return false;
        WCHAR kind = s[i];
        size_t start = i + 2, end = start;
        int depth = 0;
        while (end < s.size()) {
            if (s[end] == W('(')) depth++;
            if (s[end] == W(')')) depth--;
            if (depth == 0 && end > start && component_start(s, end)) break;
            end++;
        }
        WStringView body = s.substr(start, end - start);
        int idx = kind == W('O') ? 0 : kind == W('G') ? 1 : kind == W('D') ? 2 : 3;
        if (seen[idx]) return false;
        seen[idx] = true;
        if (kind == W('O') || kind == W('G')) {
            std::string sid = sid_from_sddl(body);
            if (sid.empty()) return false;
            (kind == W('O') ? out.owner : out.group) = sid;
        } else if (!parse_acl(body, kind == W('D') ? out.dacl : out.sacl, kind == W('D'))) {
            return false;
        }
        i = end;
    }
    return true;
}

// An ACL's bytes (its header's size), or 0 when it cannot be one.
size_t acl_size(const BYTE *acl) {
    WORD n = get16(acl + 2);
    return n >= 8 ? n : 0;
}

// A descriptor in the self-relative layout: the caller's own, or a copy of an absolute one gathered from its
// pointers. get() is null for anything else.
class SdView {
public:
    // A self-relative descriptor is used in place. An absolute one is copied into copy_ as a
    // header followed by SACL, DACL, owner and group, with their offsets at 12, 16, 4 and 8 and
    // SE_SELF_RELATIVE added to the control. add() refuses any part whose size reads as 0, which
    // leaves get() null. ACLs are taken only when their present bit is set, and SIDs are sized
    // against the largest legal SID because their real extent is unknown.
    explicit SdView(PSECURITY_DESCRIPTOR p) {
        auto *rel = static_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(p);
        if (!rel || rel->Revision != SECURITY_DESCRIPTOR_REVISION) return;
        if (rel->Control & SE_SELF_RELATIVE) {
            sd_ = rel;
            return;
        }
        absolute_ = static_cast<const SECURITY_DESCRIPTOR *>(p);
        copy_.assign(kHeaderSize, '\0');
        copy_[0] = SECURITY_DESCRIPTOR_REVISION;
        put16(copy_, 2, absolute_->Control | SE_SELF_RELATIVE);
        auto add = [this](const void *part, size_t n, size_t field) {
            if (!part) return true;
            if (n == 0) return false;
            put32(copy_, field, static_cast<DWORD>(copy_.size()));
            copy_.append(static_cast<const char *>(part), n);
            return true;
        };
        auto *sacl = (absolute_->Control & SE_SACL_PRESENT) ? reinterpret_cast<const BYTE *>(absolute_->Sacl) : nullptr;
        auto *dacl = (absolute_->Control & SE_DACL_PRESENT) ? reinterpret_cast<const BYTE *>(absolute_->Dacl) : nullptr;
        auto *owner = static_cast<const BYTE *>(absolute_->Owner), *group = static_cast<const BYTE *>(absolute_->Group);
        constexpr size_t kMaxSid = 8 + 4 * kMaxSubAuthorities;
        if (add(sacl, sacl ? acl_size(sacl) : 0, 12) && add(dacl, dacl ? acl_size(dacl) : 0, 16) &&
            add(owner, owner ? sid_size(owner, kMaxSid) : 0, 4) && add(group, group ? sid_size(group, kMaxSid) : 0, 8))
            sd_ = reinterpret_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(copy_.data());
    }
    const SECURITY_DESCRIPTOR_RELATIVE *get() const { return sd_; }
    // The caller's absolute descriptor, or null for a self-relative one.
    const SECURITY_DESCRIPTOR *absolute() const { return absolute_; }
    // The bytes of an absolute descriptor's parts.
    size_t parts_size() const { return copy_.size() - kHeaderSize; }

private:
    // For an absolute source sd_ points into this buffer, so it stays valid only while this SdView
    // lives.
    std::string copy_;
    const SECURITY_DESCRIPTOR_RELATIVE *sd_ = nullptr;
    const SECURITY_DESCRIPTOR *absolute_ = nullptr;
};

// The absolute descriptor a Set* call may change: 0, or the error.
DWORD writable_sd(PSECURITY_DESCRIPTOR p) {
    // The Set* functions change only absolute descriptors; a self-relative one is refused with
    // ERROR_INVALID_SECURITY_DESCR.
    auto *sd = static_cast<const SECURITY_DESCRIPTOR *>(p);
    if (!sd) return ERROR_INVALID_PARAMETER;
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return ERROR_UNKNOWN_REVISION;
    if (sd->Control & SE_SELF_RELATIVE) return ERROR_INVALID_SECURITY_DESCR;
    return ERROR_SUCCESS;
}

// Offset 0 means the part is absent.
const BYTE *part(const SECURITY_DESCRIPTOR_RELATIVE *sd, DWORD off) {
    return off ? reinterpret_cast<const BYTE *>(sd) + off : nullptr;
}

// SDDL of a DACL (with its control flags), or false when the ACL is not well formed.
bool dacl_sddl(const BYTE *acl, WORD control, bool present, WString &out) {
    // Control letters come out as P, AR, AI. A present DACL with a null ACL becomes
    // NO_ACCESS_CONTROL, which parse_acl reads back as a null DACL.
    out = W("D:");
    if (control & SE_DACL_PROTECTED) out += W("P");
    if (control & SE_DACL_AUTO_INHERIT_REQ) out += W("AR");
    if (control & SE_DACL_AUTO_INHERITED) out += W("AI");
    if (present && !acl) {
        out += W("NO_ACCESS_CONTROL");
        return true;
    }
    WString aces;
    if (acl && !acl_to_sddl(acl, aces)) return false;
    out += aces;
    return true;
}

// ---- the per-machine record of path DACLs ----

std::string records_dir() {
    // Empty when no machine root is known; callers then fail or treat the path as having no
    // record.
    std::string root = pal::machine_root();
    return root.empty() ? std::string() : root + "/security/paths";
}

// The host path that names an existing object, or empty with the Win32 error set.
std::string object_host_path(LPCWSTR path) {
    // The path is mapped to a host path and canonicalised, which needs the object to exist; the
    // canonical form is the record key, so different spellings of one path share a record. If
    // host_path set no error, ERROR_PATH_NOT_FOUND is set; a canonicalise failure gives
    // ERROR_FILE_NOT_FOUND when the parent directory exists and ERROR_PATH_NOT_FOUND otherwise.
    std::string host = pal::host_path(pal::wview(path));
    if (host.empty()) {
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
    }
    std::error_code ec;
    auto canon = std::filesystem::canonical(host, ec);
    if (ec) {
        std::filesystem::path parent = std::filesystem::path(host).parent_path();
        SetLastError(std::filesystem::is_directory(parent) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return {};
    }
    return canon.string();
}

// The record file of a host path: "<hash>[_n]" holding the path on its first line; an existing record of the
// path, else the first free name.
std::string record_file(const std::string &dir, const std::string &host, bool *exists) {
    // Hash collisions probe _1 up to _63. The first name that cannot be opened counts as free and
    // is returned; a name is taken by the path whose text equals its first line exactly. Returns
    // empty when all 64 names hold other paths.
    char name[32];
    snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(pal::name_hash(host)));
    *exists = false;
    for (int n = 0; n < 64; ++n) {
        std::string file = dir + "/" + name;
        if (n) file.append("_").append(std::to_string(n));
        std::ifstream in(file);
        if (!in) return file;
        std::string first;
        std::getline(in, first);
        if (first == host) {
            *exists = true;
            return file;
        }
    }
    return {};
}

// The record goes to a temporary file named by process and thread id and is then renamed over the
// target, so readers see the old or the new record whole. Failing to make the directory shows up
// as the temporary file failing to open (ERROR_ACCESS_DENIED), and all 64 names taken gives
// ERROR_NOT_ENOUGH_MEMORY.
DWORD record_sddl(const std::string &host, const WString &sddl) {
    std::string dir = records_dir();
    if (dir.empty()) return ERROR_PATH_NOT_FOUND;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    bool exists = false;
    std::string file = record_file(dir, host, &exists);
    if (file.empty()) return ERROR_NOT_ENOUGH_MEMORY;
    std::string tmp = file + ".tmp." + std::to_string(getpid()) + "." + std::to_string(gettid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return ERROR_ACCESS_DENIED;
        out << host << "\n" << pal::utf16_to_utf8(sddl) << "\n";
        if (!out) return ERROR_WRITE_FAULT;
    }
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        unlink(tmp.c_str());
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// The DACL is kept as SDDL text carrying only the protected flag, and a null acl is recorded as
// NO_ACCESS_CONTROL. The ACL is checked before the path, so a malformed ACL reports
// ERROR_INVALID_ACL first.
DWORD apply_dacl(LPCWSTR path, const BYTE *acl, bool is_protected) {
    WString sddl;
    if (!dacl_sddl(acl, is_protected ? SE_DACL_PROTECTED : 0, true, sddl)) return ERROR_INVALID_ACL;
    std::string host = object_host_path(path);
    if (host.empty()) return GetLastError();
    return record_sddl(host, sddl);
}

// Sets the owner or the group of an absolute descriptor.
BOOL set_sid_part(PSECURITY_DESCRIPTOR p, PSID SECURITY_DESCRIPTOR::*field, WORD defaulted_flag, PSID sid,
                  BOOL defaulted) {
    // The caller's pointer is stored as given and not copied, so the SID must outlive every use of
    // the descriptor.
    if (DWORD e = writable_sd(p)) {
        SetLastError(e);
        return FALSE;
    }
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(p);
    sd->*field = sid;
    // Only this part's defaulted bit changes; other control bits stay.
    sd->Control = static_cast<WORD>((sd->Control & ~defaulted_flag) | (defaulted ? defaulted_flag : 0));
    return TRUE;
}

// ---- ACEs as values: for merging entries and computing what a path inherits ----

struct Ace {
    BYTE type = ACCESS_ALLOWED_ACE_TYPE;
    BYTE flags = 0;
    DWORD mask = 0;
    std::string sid;  // binary
};

// The ACEs of a well-formed ACL (acl_to_sddl's check), or false.
bool read_aces(const BYTE *acl, std::vector<Ace> &out) {
    // A null ACL gives no ACEs and succeeds. acl_to_sddl runs first to check bounds, so the loop
    // below can read the sizes unchecked.
    out.clear();
    if (!acl) return true;
    WString check;
    if (!acl_to_sddl(acl, check)) return false;
    WORD count = get16(acl + 4);
    size_t at = 8;
    for (WORD i = 0; i < count; ++i) {
        const BYTE *p = acl + at;
        Ace a;
        a.type = p[0];
        a.flags = p[1];
        a.mask = get32(p + 4);
        a.sid.assign(reinterpret_cast<const char *>(p + 8), sid_size(p + 8, get16(p + 2) - 8));
        out.push_back(a);
        at += get16(p + 2);
    }
    return true;
}

// An ACL block of the ACEs; empty when it would pass the 64 KiB limit.
std::string write_aces(const std::vector<Ace> &aces) {
    // The header is written first with placeholders, and its size and count are filled in at the
    // end. Example: one ACE with a 12-byte SID gives 8 + 20 = 28 bytes.
    std::string out(8, '\0');
    out[0] = ACL_REVISION;
    for (const Ace &a : aces) {
        size_t at = out.size();
        out.resize(at + 8);
        out[at] = static_cast<char>(a.type);
        out[at + 1] = static_cast<char>(a.flags);
        put16(out, at + 2, static_cast<WORD>(8 + a.sid.size()));
        put32(out, at + 4, a.mask);
        out += a.sid;
    }
    if (out.size() > 0xFFFF) return std::string();
    put16(out, 2, static_cast<WORD>(out.size()));
    put16(out, 4, static_cast<WORD>(aces.size()));
    return out;
}

struct Dacl {
    bool present = true;  // false: a null DACL (no access control)
    bool is_protected = false;
    std::vector<Ace> aces;
};

// The recorded DACL of a host path, or false when nothing (readable) is recorded.
bool recorded_dacl(const std::string &host, Dacl *out) {
    // Reads the record's second line as SDDL; text that does not parse or has no D: component
    // counts as no record.
    std::string dir = records_dir();
    bool exists = false;
    std::string file = dir.empty() ? std::string() : record_file(dir, host, &exists);
    if (!exists) return false;
    std::ifstream in(file);
    std::string first, sddl;
    std::getline(in, first);
    std::getline(in, sddl);
    Parsed parsed;
    if (!parse_sddl(pal::utf8_to_utf16(sddl), parsed) || !parsed.dacl.present) return false;
    out->is_protected = (parsed.dacl.control & SE_DACL_PROTECTED) != 0;
    out->present = !parsed.dacl.null_acl;
    return read_aces(parsed.dacl.bytes.empty() ? nullptr : reinterpret_cast<const BYTE *>(parsed.dacl.bytes.data()),
                     out->aces);
}

// What a child (a directory or a file) inherits from its parent's ACEs.
std::vector<Ace> inherited_aces(const std::vector<Ace> &parent, bool directory) {
    // A file takes only object-inherit ACEs, with every inheritance bit removed. A directory takes
    // container-inherit ones and keeps OI/CI unless NO_PROPAGATE is set, while object-inherit-only
    // ones become inherit-only so they still reach its files. Audit success/failure bits are kept,
    // and every result is marked INHERITED_ACE. Example: a parent ACE with OI|CI gives a
    // subdirectory OI|CI|ID and a file ID.
    std::vector<Ace> out;
    for (Ace a : parent) {
        BYTE f = a.flags;
        bool oi = f & OBJECT_INHERIT_ACE, ci = f & CONTAINER_INHERIT_ACE, np = f & NO_PROPAGATE_INHERIT_ACE;
        BYTE keep = f & (SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG);
        if (!directory) {
            if (!oi) continue;
            a.flags = keep | INHERITED_ACE;
        } else if (ci) {
            a.flags = keep | INHERITED_ACE | (np ? 0 : (f & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)));
        } else if (oi && !np) {
            // Passed on to the directory's files only.
            a.flags = keep | INHERITED_ACE | OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE;
        } else {
            continue;
        }
        out.push_back(a);
    }
    return out;
}

// The drive folder ($PAL_ROOT/drive_x) a host path lies in, or empty.
std::string drive_of(const std::string &host) {
    // Compares against the canonical root plus /drive_ and keeps up to the next slash: with root
    // /r, host /r/drive_c/a/b gives /r/drive_c, and a drive folder itself gives itself.
    std::string root = pal::machine_root();
    if (root.empty()) return {};
    std::error_code ec;
    std::string canon_root = std::filesystem::weakly_canonical(root, ec).string();
    if (ec || host.compare(0, canon_root.size() + 7, canon_root + "/drive_") != 0) return {};
    size_t end = host.find('/', canon_root.size() + 7);
    return host.substr(0, end);
}

// The DACL a host path has: protected records as they are, else the explicit record and what the parents give.
Dacl effective_dacl(const std::string &host) {
    // A protected or null recorded DACL is returned as it is. Otherwise the record's explicit ACEs
    // are kept, its inherited ones dropped, and the parent's effective DACL is computed
    // recursively with its inheritable ACEs appended. The walk stops at the drive folder or at a
    // path outside every drive folder, which without a record gets three allow ACEs with OI|CI,
    // the first two carrying FA's mask. The result is always present and never protected.
    Dacl rec;
    bool recorded = recorded_dacl(host, &rec);
    if (recorded && (rec.is_protected || !rec.present)) return rec;
    Dacl out;
    for (const Ace &a : rec.aces)
        if (!(a.flags & INHERITED_ACE)) out.aces.push_back(a);
    std::string drive = drive_of(host);
    if (drive.empty() || host.size() <= drive.size()) {
        if (!recorded) {
            // A drive root as Windows sets it up.
            for (const char16_t *sid : {u"S-1-5-18", u"S-1-5-32-544"})
                out.aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 0x001F01FF,
                                       sid_from_sddl(sid)});
            out.aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 0x001200A9,
                                   sid_from_sddl(u"S-1-5-32-545")});
        }
        return out;
    }
    Dacl parent = effective_dacl(std::filesystem::path(host).parent_path().string());
    if (parent.present) {
        std::error_code ec;
        for (const Ace &a : inherited_aces(parent.aces, std::filesystem::is_directory(host, ec)))
            out.aces.push_back(a);
    }
    return out;
}

// The SID an entry's trustee names, or the Win32 error.
DWORD trustee_sid(const TRUSTEE_W &t, std::string *sid) {
    // A SID trustee is copied by its own length. A name trustee is looked up as an account, with
    // CURRENT_USER taken as the effective account, and a name with no SID gives ERROR_NONE_MAPPED.
    // Multiple trustees are refused.
    if (t.pMultipleTrustee || t.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE) return ERROR_INVALID_PARAMETER;
    if (t.TrusteeForm == TRUSTEE_IS_SID) {
        size_t n = pal::sid_length(t.ptstrName);
        if (n == 0) return ERROR_INVALID_SID;
        sid->assign(reinterpret_cast<const char *>(t.ptstrName), n);
        return ERROR_SUCCESS;
    }
    if (t.TrusteeForm != TRUSTEE_IS_NAME || !t.ptstrName) return ERROR_INVALID_PARAMETER;
    WStringView name = pal::wview(t.ptstrName);
    std::string text = name == WStringView(u"CURRENT_USER") ? pal::effective_account_sid() : pal::account_sid(name);
    if (text.empty() || !pal::sid_parse(pal::utf8_to_utf16(text), sid)) return ERROR_NONE_MAPPED;
    return ERROR_SUCCESS;
}

// Merges one explicit entry into the ACEs (see SetEntriesInAclW).
void merge_entry(std::vector<Ace> &aces, const EXPLICIT_ACCESS_W &e, const std::string &sid) {
    // Only the four inheritance bits of grfInheritance become ACE flags. GRANT ORs the access into
    // an explicit allow ACE of the same SID and flags or appends one, and DENY does the same with
    // a deny ACE. SET first drops every explicit allow and deny ACE of the SID, and REVOKE drops
    // explicit allow ACEs only. Inherited ACEs are never changed. Example: granting 0x1 and then
    // 0x2 to one SID with the same flags gives one ACE with mask 0x3.
    BYTE flags = static_cast<BYTE>(e.grfInheritance & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE |
                                                       NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE));
    auto drop = [&](bool allowed, bool denied) {
        std::vector<Ace> kept;
        for (const Ace &a : aces) {
            bool mine = !(a.flags & INHERITED_ACE) && a.sid == sid;
            if (mine && ((allowed && a.type == ACCESS_ALLOWED_ACE_TYPE) || (denied && a.type == ACCESS_DENIED_ACE_TYPE)))
                continue;
            kept.push_back(a);
        }
        aces.swap(kept);
    };
    auto add = [&](BYTE type) {
        for (Ace &a : aces) {
            if (!(a.flags & INHERITED_ACE) && a.sid == sid && a.type == type && a.flags == flags) {
                a.mask |= e.grfAccessPermissions;
                return;
            }
        }
        aces.push_back(Ace{type, flags, e.grfAccessPermissions, sid});
    };
    switch (e.grfAccessMode) {
    case GRANT_ACCESS: add(ACCESS_ALLOWED_ACE_TYPE); break;
    case SET_ACCESS:
        drop(true, true);
        add(ACCESS_ALLOWED_ACE_TYPE);
        break;
    case DENY_ACCESS: add(ACCESS_DENIED_ACE_TYPE); break;
    case REVOKE_ACCESS: drop(true, false); break;
    default: break;
    }
}

// Explicit deny, explicit allow, then the rest (inherited and other kinds) in their order.
std::vector<Ace> canonical(const std::vector<Ace> &aces) {
    // Three stable passes: explicit deny ACEs, then explicit allow ACEs, then inherited and other
    // types, each group in its input order.
    std::vector<Ace> out;
    for (int pass = 0; pass < 3; ++pass)
        for (const Ace &a : aces) {
            bool inherited = a.flags & INHERITED_ACE;
            int group = inherited ? 2 : a.type == ACCESS_DENIED_ACE_TYPE ? 0 : a.type == ACCESS_ALLOWED_ACE_TYPE ? 1 : 2;
            if (group == pass) out.push_back(a);
        }
    return out;
}

}  // namespace

// The local heap is the global one (GlobalAlloc takes the same flag values).
PALAPI HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return GlobalAlloc(flags, bytes); }

// Frees the memory the Convert* functions and SetEntriesInAclW hand out.
PALAPI HLOCAL LocalFree(HLOCAL mem) { return GlobalFree(mem); }

// sd is cleared first, so it is null on every failure. Parts absent from the text keep offset 0,
// and a null DACL sets SE_DACL_PRESENT with a Dacl offset of 0. The block comes from LocalAlloc
// and belongs to the caller.
PALAPI BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR *sd, PULONG size) {
    if (sd) *sd = nullptr;
    if (!text || !sd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    Parsed parsed;
    if (!parse_sddl(pal::wview(text), parsed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Header, then SACL, DACL, owner and group, as Windows lays them out.
    std::string blob(kHeaderSize, '\0');
    blob[0] = SECURITY_DESCRIPTOR_REVISION;
    WORD control = SE_SELF_RELATIVE;
    auto put = [&blob](const std::string &bytes, size_t field) {
        if (bytes.empty()) return;
        put32(blob, field, static_cast<DWORD>(blob.size()));
        blob += bytes;
    };
    if (parsed.sacl.present) control |= SE_SACL_PRESENT | parsed.sacl.control;
    if (parsed.dacl.present) control |= SE_DACL_PRESENT | parsed.dacl.control;
    put(parsed.sacl.bytes, 12);
    put(parsed.dacl.bytes, 16);
    put(parsed.owner, 4);
    put(parsed.group, 8);
    put16(blob, 2, control);
    void *mem = LocalAlloc(LMEM_FIXED, blob.size());
    if (!mem) return FALSE;
    memcpy(mem, blob.data(), blob.size());
    *sd = mem;
    if (size) *size = static_cast<ULONG>(blob.size());
    return TRUE;
}

// The text is read as UTF-8 and converted before the wide call.
PALAPI BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR *sd, PULONG size) {
    if (!text) {
        if (sd) *sd = nullptr;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WString w = pal::utf8_to_utf16(text);
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), revision, sd, size);
}

// SdView is built before the argument checks, so an absolute descriptor is flattened first.
// Components come out in the order O, G, D, S, each only when info asks for it and it is present,
// and zero owner or group offsets are skipped. The SACL carries only the P flag, unlike the DACL
// from dacl_sddl, and length counts the terminator.
PALAPI BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR p, DWORD revision,
                                                                 SECURITY_INFORMATION info, LPWSTR *text,
                                                                 PULONG length) {
    if (text) *text = nullptr;
    SdView view(p);
    const SECURITY_DESCRIPTOR_RELATIVE *sd = view.get();
    if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    if (!sd) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    WString out;
    if ((info & OWNER_SECURITY_INFORMATION) && sd->Owner) out += W("O:") + sid_to_sddl(part(sd, sd->Owner));
    if ((info & GROUP_SECURITY_INFORMATION) && sd->Group) out += W("G:") + sid_to_sddl(part(sd, sd->Group));
    if ((info & DACL_SECURITY_INFORMATION) && (sd->Control & SE_DACL_PRESENT)) {
        WString d;
        if (!dacl_sddl(part(sd, sd->Dacl), sd->Control, true, d)) {
            SetLastError(ERROR_INVALID_ACL);
            return FALSE;
        }
        out += d;
    }
    if ((info & SACL_SECURITY_INFORMATION) && (sd->Control & SE_SACL_PRESENT)) {
        WString aces;
        if (sd->Sacl && !acl_to_sddl(part(sd, sd->Sacl), aces)) {
            SetLastError(ERROR_INVALID_ACL);
            return FALSE;
        }
        out += W("S:");
        if (sd->Control & SE_SACL_PROTECTED) out += W("P");
        out += sd->Sacl ? aces : WString(W("NO_ACCESS_CONTROL"));
    }
    auto *mem = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (out.size() + 1) * sizeof(WCHAR)));
    if (!mem) return FALSE;
    memcpy(mem, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
    *text = mem;
    if (length) *length = static_cast<ULONG>(out.size() + 1);
    return TRUE;
}

// Valid means SdView could read it: the right revision and, for an absolute descriptor, a non-zero
// size for every part present. The offsets of a self-relative descriptor are not checked.
PALAPI BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR p) {
    if (!SdView(p).get()) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    return TRUE;
}

// A self-relative length is the furthest end of any part: an ACL's header size, or 8 plus 4 per
// sub-authority for a SID, and never less than the 20-byte header. Example: a DACL at 20 of size
// 28 and an owner at 48 with 2 sub-authorities give 64.
PALAPI DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR p) {
    SdView view(p);
    const SECURITY_DESCRIPTOR_RELATIVE *sd = view.get();
    if (!sd) return 0;
    // An absolute descriptor counts its own structure and every part it points to.
    if (view.absolute()) return static_cast<DWORD>(sizeof(SECURITY_DESCRIPTOR) + view.parts_size());
    size_t end = kHeaderSize;
    for (DWORD off : {sd->Sacl, sd->Dacl})
        if (off) end = std::max<size_t>(end, off + get16(part(sd, off) + 2));
    for (DWORD off : {sd->Owner, sd->Group})
        if (off) end = std::max<size_t>(end, off + 8 + 4 * static_cast<size_t>(part(sd, off)[1]));
    return static_cast<DWORD>(end);
}

PALAPI BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR p, PSECURITY_DESCRIPTOR_CONTROL control,
                                         LPDWORD revision) {
    // Both layouts begin with the revision and the control.
    const auto *sd = SdView(p).get() ? static_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(p) : nullptr;
    if (!sd || !control || !revision) {
        SetLastError(sd ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    *control = sd->Control;
    *revision = sd->Revision;
    return TRUE;
}

// For a self-relative descriptor the returned ACL points into the caller's buffer. *dacl is null
// both for an absent DACL and for a null one, and *present tells them apart.
PALAPI BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR p, LPBOOL present, PACL *dacl, LPBOOL defaulted) {
    SdView view(p);
    const SECURITY_DESCRIPTOR_RELATIVE *sd = view.get();
    if (!sd || !present || !dacl || !defaulted) {
        SetLastError(sd ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    *present = (sd->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *defaulted = (sd->Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    if (view.absolute()) *dacl = *present ? view.absolute()->Dacl : nullptr;  // the caller's own ACL
    else *dacl = (*present && sd->Dacl) ? reinterpret_cast<PACL>(const_cast<BYTE *>(part(sd, sd->Dacl))) : nullptr;
    return TRUE;
}

// Only the DACL is recorded; without DACL_SECURITY_INFORMATION the call only checks that the path
// exists. The thread's last error is restored because the status is the return value.
PALAPI DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID, PSID,
                                   PACL dacl, PACL) {
    if (!name) return ERROR_INVALID_PARAMETER;
    if (type != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
    DWORD saved = GetLastError();
    DWORD rc = ERROR_SUCCESS;
    if (info & DACL_SECURITY_INFORMATION) {
        rc = apply_dacl(name, reinterpret_cast<const BYTE *>(dacl), (info & PROTECTED_DACL_SECURITY_INFORMATION) != 0);
    } else if (object_host_path(name).empty()) {
        rc = GetLastError();
    }
    SetLastError(saved);
    return rc;
}

// The DACL counts as protected when either the descriptor's control or info says so. A present
// DACL with offset 0 gives a null ACL, which is recorded as NO_ACCESS_CONTROL.
PALAPI BOOL SetFileSecurityW(LPCWSTR name, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR p) {
    SdView view(p);
    const SECURITY_DESCRIPTOR_RELATIVE *sd = view.get();
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!sd) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    DWORD rc = ERROR_SUCCESS;
    if (info & DACL_SECURITY_INFORMATION) {
        const BYTE *acl = (sd->Control & SE_DACL_PRESENT) ? part(sd, sd->Dacl) : nullptr;
        bool prot = (sd->Control & SE_DACL_PROTECTED) || (info & PROTECTED_DACL_SECURITY_INFORMATION);
        rc = apply_dacl(name, acl, prot);
    } else if (object_host_path(name).empty()) {
        rc = GetLastError();
    }
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

// Returns the record's SDDL text as stored, not merged with inherited ACEs. On success the count
// leaves out the terminator and on a short buffer it includes it, so a call with cch 0 gives the
// size to allocate. A path without a record fails with ERROR_FILE_NOT_FOUND.
PALAPI DWORD PalGetPathSddl(LPCWSTR path, LPWSTR buffer, DWORD cch) {
    if (!path || (!buffer && cch)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string host = object_host_path(path);
    if (host.empty()) return 0;
    std::string dir = records_dir();
    bool exists = false;
    std::string file = dir.empty() ? std::string() : record_file(dir, host, &exists);
    if (!exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::ifstream in(file);
    std::string first, sddl;
    std::getline(in, first);
    std::getline(in, sddl);
    WString w = pal::utf8_to_utf16(sddl);
    if (w.size() + 1 > cch) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return static_cast<DWORD>(w.size() + 1);
    }
    memcpy(buffer, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(w.size());
}

// Zeroes the absolute structure, so owner, group and both ACLs are null and no control bit is set.
PALAPI BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR p, DWORD revision) {
    if (!p) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    memset(p, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR *>(p)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

// The ACL pointer is stored as given; present FALSE clears both the pointer and the defaulted bit.
PALAPI BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR p, BOOL present, PACL dacl, BOOL defaulted) {
    if (DWORD e = writable_sd(p)) {
        SetLastError(e);
        return FALSE;
    }
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(p);
    sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    sd->Dacl = present ? dacl : nullptr;
    if (present) sd->Control |= SE_DACL_PRESENT | (defaulted ? SE_DACL_DEFAULTED : 0);
    return TRUE;
}

PALAPI BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR p, PSID owner, BOOL defaulted) {
    return set_sid_part(p, &SECURITY_DESCRIPTOR::Owner, SE_OWNER_DEFAULTED, owner, defaulted);
}

PALAPI BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR p, PSID group, BOOL defaulted) {
    return set_sid_part(p, &SECURITY_DESCRIPTOR::Group, SE_GROUP_DEFAULTED, group, defaulted);
}

// Reads old_acl (null means no ACEs), merges the entries in order, sorts the result canonically
// and returns a LocalAlloc'ed ACL the caller frees with LocalFree. NOT_USED entries are skipped,
// and every failure returns before allocating, so *new_acl stays null. An ACL past 64 KiB gives
// ERROR_INVALID_PARAMETER.
PALAPI DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL old_acl, PACL *new_acl) {
    if (!new_acl) return ERROR_INVALID_PARAMETER;
    *new_acl = nullptr;
    if (count && !entries) return ERROR_INVALID_PARAMETER;
    std::vector<Ace> aces;
    if (!read_aces(reinterpret_cast<const BYTE *>(old_acl), aces)) return ERROR_INVALID_ACL;
    for (ULONG i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS_W &e = entries[i];
        if (e.grfAccessMode == NOT_USED_ACCESS) continue;
        if (e.grfAccessMode > REVOKE_ACCESS) return ERROR_INVALID_PARAMETER;
        std::string sid;
        if (DWORD rc = trustee_sid(e.Trustee, &sid)) return rc;
        merge_entry(aces, e, sid);
    }
    std::string bytes = write_aces(canonical(aces));
    if (bytes.empty()) return ERROR_INVALID_PARAMETER;
    void *mem = LocalAlloc(LMEM_FIXED, bytes.size());
    if (!mem) return ERROR_NOT_ENOUGH_MEMORY;
    memcpy(mem, bytes.data(), bytes.size());
    *new_acl = static_cast<PACL>(mem);
    return ERROR_SUCCESS;
}

// Every output is nulled first. The part pointers are accepted only together with sd, because they
// point into the one block allocated for it. The DACL is the effective one built from records and
// inheritance, while owner and group are fixed SIDs. With no sd the call only checks that the path
// exists.
PALAPI DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID *owner,
                                   PSID *group, PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *sd) {
    for (void **out : {reinterpret_cast<void **>(owner), reinterpret_cast<void **>(group),
                       reinterpret_cast<void **>(dacl), reinterpret_cast<void **>(sacl), sd})
        if (out) *out = nullptr;
    if (!name || (!sd && (owner || group || dacl || sacl))) return ERROR_INVALID_PARAMETER;
    if (type != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
    DWORD saved = GetLastError();
    std::string host = object_host_path(name);
    if (host.empty()) {
        DWORD rc = GetLastError();
        SetLastError(saved);
        return rc;
    }
    SetLastError(saved);
    if (!sd) return ERROR_SUCCESS;
    // Header, DACL, owner, group.
    std::string blob(kHeaderSize, '\0');
    blob[0] = SECURITY_DESCRIPTOR_REVISION;
    WORD control = SE_SELF_RELATIVE;
    size_t dacl_at = 0, owner_at = 0, group_at = 0;
    if (info & DACL_SECURITY_INFORMATION) {
        Dacl d = effective_dacl(host);
        // A protected DACL is flagged protected and any other auto-inherited; a null DACL is
        // present with offset 0.
        control |= SE_DACL_PRESENT | (d.is_protected ? SE_DACL_PROTECTED : SE_DACL_AUTO_INHERITED);
        if (d.present) {
            std::string bytes = write_aces(d.aces);
            if (bytes.empty()) return ERROR_INVALID_ACL;
            dacl_at = blob.size();
            put32(blob, 16, static_cast<DWORD>(dacl_at));
            blob += bytes;
        }
    }
    if (info & OWNER_SECURITY_INFORMATION) {
        owner_at = blob.size();
        put32(blob, 4, static_cast<DWORD>(owner_at));
        blob += sid_from_sddl(u"S-1-5-32-544");
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        group_at = blob.size();
        put32(blob, 8, static_cast<DWORD>(group_at));
        blob += sid_from_sddl(u"S-1-5-18");
    }
    put16(blob, 2, control);
    BYTE *mem = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, blob.size()));
    if (!mem) return ERROR_NOT_ENOUGH_MEMORY;
    memcpy(mem, blob.data(), blob.size());
    *sd = mem;
    if (dacl && dacl_at) *dacl = reinterpret_cast<PACL>(mem + dacl_at);
    if (owner && owner_at) *owner = mem + owner_at;
    if (group && group_at) *group = mem + group_at;
    return ERROR_SUCCESS;
}
