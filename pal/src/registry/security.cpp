// Key security: descriptors are kept in self-relative form and handed back for the parts asked. They are
// stored, not evaluated: what a handle may do is decided by the rights it was opened with.
#include <string.h>

#include "internal/registry_store.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace pal::reg {

namespace {

// Security descriptor control bits.
constexpr WORD kOwnerDefaulted = 0x0001, kGroupDefaulted = 0x0002, kDaclPresent = 0x0004, kSaclPresent = 0x0010,
               kDaclProtected = 0x1000, kSaclProtected = 0x2000, kSelfRelative = 0x8000;
// Parses security descriptors in self-relative or absolute form into Parts, meaning control bits
// plus the raw owner, group, SACL and DACL bytes, and build writes them back in self-relative
// form. sd_merge replaces only the parts named by a SECURITY_INFORMATION mask, and sd_select keeps
// only those parts. Both fall back to default_sd when the stored bytes do not parse. The exported
// functions compare the handle's access with rights_for before calling the store. Data validity is
// checked only in parse, so sd_to_self_relative is the gate that incoming descriptors pass
// through. This line holds the DACL's control bits, including kDaclPresent and kDaclProtected,
// which are copied or replaced together with the DACL.
constexpr WORD kDaclBits = 0x0004 | 0x0008 | 0x0100 | 0x0400 | 0x1000;
// The SACL's control bits, including kSaclPresent and kSaclProtected, handled the same way as
// kDaclBits.
constexpr WORD kSaclBits = 0x0010 | 0x0020 | 0x0200 | 0x0800 | 0x2000;
// The self-relative header: revision and a padding byte, the 16-bit control field, then four
// 32-bit offsets at 4, 8, 12 and 16 for owner, group, SACL and DACL.
constexpr size_t kHeader = 20;
// Offsets that point into the header or past this bound are rejected as not a descriptor.
constexpr uint32_t kMaxOffset = 0x10000;  // a descriptor never comes near this

// An empty string means the part is absent; control never holds kSelfRelative, because parse
// clears it and build sets it.
struct Parts {
    WORD control = 0;
    std::string owner, group, sacl, dacl;
};

// All fields are little-endian, read and written byte by byte so alignment does not matter.
WORD rd16(const uint8_t *p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void wr16(std::string &s, size_t at, WORD v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
void wr32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A SID's bytes, or false when p is not a SID.
bool take_sid(const uint8_t *p, std::string &out) {
    // A null pointer means the part is absent and is not an error.
    if (!p) return true;
    if (p[0] != 1 || p[1] > 15) return false;
    // Length is the 8-byte header plus four bytes per subauthority: a count of 2 gives 16 bytes.
    out.assign(reinterpret_cast<const char *>(p), 8 + 4 * p[1]);
    return true;
}

bool take_acl(const uint8_t *p, std::string &out) {
    if (!p) return true;
    WORD size = rd16(p + 2);
    // Revision must be 2 to 4, and the size field at offset 2 must at least cover the 8-byte ACL
    // header.
    if (p[0] < 2 || p[0] > 4 || size < 8) return false;
    out.assign(reinterpret_cast<const char *>(p), size);
    return true;
}

bool parse(const void *sd, Parts &out) {
    const auto *p = static_cast<const uint8_t *>(sd);
    // Only revision 1 is accepted; out is reset so no parts of an earlier parse remain.
    if (!p || p[0] != 1) return false;
    out = Parts();
    out.control = rd16(p + 2);
    const uint8_t *owner, *group, *sacl, *dacl;
    if (out.control & kSelfRelative) {
        uint32_t off[4];
        for (int i = 0; i < 4; ++i) {
            off[i] = rd32(p + 4 + 4 * i);
            // A zero offset means the part is absent.
            if (off[i] && (off[i] < kHeader || off[i] > kMaxOffset)) return false;
        }
        owner = off[0] ? p + off[0] : nullptr;
        group = off[1] ? p + off[1] : nullptr;
        sacl = off[2] ? p + off[2] : nullptr;
        dacl = off[3] ? p + off[3] : nullptr;
    } else {
        // Absolute form: pointers after the 8-byte aligned header.
        const uint8_t *ptr[4];
        // Pointers start at byte 8 of the absolute structure, after revision, padding, control and
        // alignment padding.
        memcpy(ptr, p + 8, sizeof ptr);
        owner = ptr[0];
        group = ptr[1];
        sacl = ptr[2];
        dacl = ptr[3];
    }
    // A SACL or DACL pointer counts only when its present bit is set.
    if (!(out.control & kSaclPresent)) sacl = nullptr;
    if (!(out.control & kDaclPresent)) dacl = nullptr;
    out.control &= ~kSelfRelative;
    return take_sid(owner, out.owner) && take_sid(group, out.group) && take_acl(sacl, out.sacl) &&
           take_acl(dacl, out.dacl);
}

// Self-relative bytes: header, then SACL, DACL, owner, group.
std::string build(const Parts &p) {
    std::string s(kHeader, '\0');
    s[0] = 1;
    wr16(s, 2, p.control | kSelfRelative);
    auto put = [&](const std::string &part, size_t field) {
        if (part.empty()) return;
        wr32(s, field, static_cast<uint32_t>(s.size()));
        s += part;
    };
    put(p.sacl, 12);
    put(p.dacl, 16);
    put(p.owner, 4);
    put(p.group, 8);
    return s;
}

std::string sid(std::initializer_list<uint32_t> subs) {
    std::string s(8, '\0');
    s[0] = 1;
    s[1] = static_cast<char>(subs.size());
    // The authority is the 6-byte big-endian field at bytes 2..7, so only its last byte is set.
    s[7] = 5;  // NT authority
    for (uint32_t v : subs) {
        size_t at = s.size();
        s.resize(at + 4);
        wr32(s, at, v);
    }
    return s;
}

std::string acl(std::initializer_list<std::pair<uint32_t, std::string>> aces) {
    std::string s(8, '\0');
    s[0] = 2;
    // Each ACE has an 8-byte header (type byte left zero, flags, total size, access mask) followed
    // by the SID bytes.
    for (auto &[mask, who] : aces) {
        std::string a(8, '\0');
        a[1] = 0x02;  // container inherit
        wr16(a, 2, static_cast<WORD>(8 + who.size()));
        wr32(a, 4, mask);
        s += a + who;
    }
    // The ACL's total size and ACE count are filled in after all ACEs are appended.
    wr16(s, 2, static_cast<WORD>(s.size()));
    wr16(s, 4, static_cast<WORD>(aces.size()));
    return s;
}

// Owner and group need WRITE_OWNER to set and READ_CONTROL to read; the DACL needs WRITE_DAC or
// READ_CONTROL; the SACL needs ACCESS_SYSTEM_SECURITY both ways.
DWORD rights_for(SECURITY_INFORMATION info, bool write) {
    DWORD need = 0;
    if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) need |= write ? WRITE_OWNER : READ_CONTROL;
    if (info & (DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION |
                UNPROTECTED_DACL_SECURITY_INFORMATION))
        need |= write ? WRITE_DAC : READ_CONTROL;
    if (info & (SACL_SECURITY_INFORMATION | PROTECTED_SACL_SECURITY_INFORMATION |
                UNPROTECTED_SACL_SECURITY_INFORMATION))
        need |= ACCESS_SYSTEM_SECURITY;
    return need;
}

}  // namespace

bool sd_to_self_relative(const void *sd, std::string &out) {
    Parts p;
    if (!parse(sd, p)) return false;
    out = build(p);
    return true;
}

// Built once on first use and shared by every caller.
const std::string &default_sd() {
    // Administrators own it; SYSTEM and Administrators have full control, Users may read.
    static const std::string sd = [] {
        Parts p;
        std::string system = sid({18}), admins = sid({32, 544}), users = sid({32, 545});
        p.control = kDaclPresent;
        p.owner = admins;
        p.group = system;
        p.dacl = acl({{KEY_ALL_ACCESS, system}, {KEY_ALL_ACCESS, admins}, {KEY_READ, users}});
        return build(p);
    }();
    return sd;
}

// Parts not named in info keep their current bytes and control bits. The protection flags are
// applied last, so they override the bits copied with a replaced DACL or SACL.
std::string sd_merge(const std::string &current, const std::string &incoming, SECURITY_INFORMATION info) {
    Parts cur, in;
    if (!parse(current.data(), cur)) parse(default_sd().data(), cur);
    parse(incoming.data(), in);
    if (info & OWNER_SECURITY_INFORMATION) {
        cur.owner = in.owner;
        cur.control = (cur.control & ~kOwnerDefaulted) | (in.control & kOwnerDefaulted);
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        cur.group = in.group;
        cur.control = (cur.control & ~kGroupDefaulted) | (in.control & kGroupDefaulted);
    }
    if (info & DACL_SECURITY_INFORMATION) {
        cur.dacl = in.dacl;
        cur.control = (cur.control & ~kDaclBits) | (in.control & kDaclBits);
    }
    if (info & SACL_SECURITY_INFORMATION) {
        cur.sacl = in.sacl;
        cur.control = (cur.control & ~kSaclBits) | (in.control & kSaclBits);
    }
    if (info & PROTECTED_DACL_SECURITY_INFORMATION) cur.control |= kDaclProtected;
    if (info & UNPROTECTED_DACL_SECURITY_INFORMATION) cur.control &= ~kDaclProtected;
    if (info & PROTECTED_SACL_SECURITY_INFORMATION) cur.control |= kSaclProtected;
    if (info & UNPROTECTED_SACL_SECURITY_INFORMATION) cur.control &= ~kSaclProtected;
    return build(cur);
}

// The output control holds only the bits of the selected parts; build adds kSelfRelative.
std::string sd_select(const std::string &sd, SECURITY_INFORMATION info) {
    Parts all, out;
    if (!parse(sd.data(), all)) parse(default_sd().data(), all);
    if (info & OWNER_SECURITY_INFORMATION) {
        out.owner = all.owner;
        out.control |= all.control & kOwnerDefaulted;
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        out.group = all.group;
        out.control |= all.control & kGroupDefaulted;
    }
    if (info & DACL_SECURITY_INFORMATION) {
        out.dacl = all.dacl;
        out.control |= all.control & kDaclBits;
    }
    if (info & SACL_SECURITY_INFORMATION) {
        out.sacl = all.sacl;
        out.control |= all.control & kSaclBits;
    }
    return build(out);
}

}  // namespace pal::reg

using namespace pal::reg;

PALAPI LSTATUS RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    // An empty SecurityInformation is rejected as well as a null descriptor.
    if (!pSecurityDescriptor || !SecurityInformation) return ERROR_INVALID_PARAMETER;
    std::string incoming;
    if (!sd_to_self_relative(pSecurityDescriptor, incoming)) return ERROR_INVALID_SECURITY_DESCR;
    return run([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        if (r != ERROR_SUCCESS) return r;
        DWORD need = rights_for(SecurityInformation, true);
        // The access check is made against the rights the handle was opened with, inside the same
        // run call as the store write.
        if ((k.access & need) != need) return ERROR_ACCESS_DENIED;
        return set_security(k, SecurityInformation, incoming);
    });
}

PALAPI LSTATUS RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor) {
    if (!lpcbSecurityDescriptor) return ERROR_INVALID_PARAMETER;
    std::string sd;
    LSTATUS r = run([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        if (r != ERROR_SUCCESS) return r;
        DWORD need = rights_for(SecurityInformation, false);
        if ((k.access & need) != need) return ERROR_ACCESS_DENIED;
        return get_security(k, sd);
    });
    if (r != ERROR_SUCCESS) return r;
    std::string part = sd_select(sd, SecurityInformation);
    DWORD size = static_cast<DWORD>(part.size());
    // A null buffer and a short one both report the needed size, here with
    // ERROR_INSUFFICIENT_BUFFER and not ERROR_MORE_DATA.
    if (!pSecurityDescriptor || *lpcbSecurityDescriptor < size) {
        *lpcbSecurityDescriptor = size;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(pSecurityDescriptor, part.data(), size);
    *lpcbSecurityDescriptor = size;
    return ERROR_SUCCESS;
}

PALAPI LSTATUS PalRegSetKeySddl(HKEY hKey, LPCWSTR pszSddl) {
    std::string text;
    if (pszSddl) text = pal::utf16_to_utf8(pal::wview(pszSddl));
    return run([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        if (r != ERROR_SUCCESS) return r;
        if (!(k.access & WRITE_DAC)) return ERROR_ACCESS_DENIED;
        // A null pszSddl is passed on as a null pointer, not as empty text.
        return set_sddl(k, pszSddl ? &text : nullptr);
    });
}

PALAPI LSTATUS PalRegGetKeySddl(HKEY hKey, LPWSTR pszSddl, LPDWORD pcchSddl) {
    if (!pcchSddl) return ERROR_INVALID_PARAMETER;
    bool has = false;
    std::string text;
    LSTATUS r = run([&]() -> LSTATUS {
        Key k;
        LSTATUS r = resolve(hKey, k);
        if (r != ERROR_SUCCESS) return r;
        if (!(k.access & READ_CONTROL)) return ERROR_ACCESS_DENIED;
        return get_sddl(k, has, text);
    });
    if (r != ERROR_SUCCESS) return r;
    // A key with no SDDL text gives ERROR_FILE_NOT_FOUND.
    if (!has) return ERROR_FILE_NOT_FOUND;
    WString w = pal::utf8_to_utf16(text);
    // Unlike give_name, the count includes the terminator both on input and on output: text "D:"
    // needs 3.
    DWORD need = static_cast<DWORD>(w.size() + 1);
    if (pszSddl && *pcchSddl < need) {
        *pcchSddl = need;
        return ERROR_MORE_DATA;
    }
    if (pszSddl) memcpy(pszSddl, w.c_str(), need * sizeof(WCHAR));
    *pcchSddl = need;
    return ERROR_SUCCESS;
}
