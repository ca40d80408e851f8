// Resources embedded by tw_add_resources: each module exports a table of (type, name, bytes) and a
// string table, which is laid out here as Windows lays out RT_STRING: blocks of 16 counted strings,
// block id = string id / 16 + 1.
#include <cstring>
#include <map>

#include "internal/module.h"
#include "internal/module_table.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace pal::mod {

namespace {

const WORD kStringType = 6;  // RT_STRING

// A resource type or name as the caller gave it: an integer id, or a string ("#123" is id 123).
struct Key {
    bool is_id = false;
    WORD id = 0;
    WString name;
};

Key key_of(LPCWSTR p) {
    Key k;
    if (IS_INTRESOURCE(p)) {
        k.is_id = true;
        k.id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(p));
        return k;
    }
    WStringView s = pal::wview(p);
    // A leading "#" followed only by decimal digits up to 65535 makes an id, so "#123" becomes id
    // 123; "#" alone, "#12a" or "#70000" fall through and are kept as the uppercased name text,
    // which makes name lookups case-insensitive.
    if (s.size() > 1 && s[0] == u'#') {
        DWORD v = 0;
        bool digits = true;
        for (WCHAR c : s.substr(1)) {
            // Stopping once v passes 0xFFFF keeps the DWORD from overflowing on long digit runs:
            // "#999999" stops at 99999, and the later v <= 0xFFFF test rejects it.
            if (c < u'0' || c > u'9' || v > 0xFFFF) {
                digits = false;
                break;
            }
            v = v * 10 + (c - u'0');
        }
        if (digits && v <= 0xFFFF) {
            k.is_id = true;
            k.id = static_cast<WORD>(v);
            return k;
        }
    }
    k.name = upper(s);
    return k;
}

bool matches(const Key &k, WORD id, const WString &name) {
    // read_resources stores an id of 0 whenever an entry has a name, so an empty name is what
    // marks an id entry: id keys match only unnamed entries and name keys only named ones.
    return k.is_id ? (name.empty() && id == k.id) : (!name.empty() && name == k.name);
}

void read_resources(Module &m) {
    if (m.resources_read) return;
    // The flag is set before the export is looked up, so a module without a table, or with a table
    // of another version, is not read again and keeps an empty resource list.
    m.resources_read = true;
    auto *table = static_cast<const PalResourceTable *>(module_export(m, PAL_RESOURCE_TABLE_SYMBOL));
    if (!table || table->version != PAL_RESOURCE_TABLE_VERSION) return;
    std::vector<Resource> out;
    for (DWORD i = 0; i < table->resource_count; ++i) {
        const PalResourceEntry &e = table->resources[i];
        Resource r;
        r.type_id = e.type_name ? 0 : e.type_id;
        if (e.type_name) r.type_name = upper(pal::wview(e.type_name));
        r.name_id = e.name ? 0 : e.name_id;
        if (e.name) r.name = upper(pal::wview(e.name));
        r.data = e.begin;
        // The size in bytes comes from the entry's begin and end pointers.
        r.size = static_cast<DWORD>(e.end - e.begin);
        out.push_back(std::move(r));
    }
    // The string table: later entries with the same id win, as a later definition does in a .rc file.
    std::map<WORD, std::map<WORD, WStringView>> blocks;
    for (DWORD i = 0; i < table->string_count; ++i) {
        const PalStringEntry &s = table->strings[i];
        // Id 35, for example, lands in block 3, slot 3; assigning into the inner map replaces any
        // earlier text for the same id.
        blocks[static_cast<WORD>(s.id / 16 + 1)][static_cast<WORD>(s.id % 16)] = pal::wview(s.text);
    }
    for (auto &[block_id, strings] : blocks) {
        // There is one count unit for each of the 16 slots plus the characters of each present
        // string: a block holding only a 5-character string takes 21 units, or 42 bytes.
        size_t units = 16;
        for (auto &[slot, text] : strings) units += text.size();
        auto bytes = std::make_unique<BYTE[]>(units * sizeof(WCHAR));
        WCHAR *w = reinterpret_cast<WCHAR *>(bytes.get());
        for (WORD slot = 0; slot < 16; ++slot) {
            auto it = strings.find(slot);
            WStringView text = it == strings.end() ? WStringView() : it->second;
            *w++ = static_cast<WCHAR>(text.size());
            if (!text.empty()) memcpy(w, text.data(), text.size() * sizeof(WCHAR));
            w += text.size();
        }
        Resource r;
        r.type_id = kStringType;
        r.name_id = block_id;
        r.data = bytes.get();
        r.size = static_cast<DWORD>(units * sizeof(WCHAR));
        // The heap buffer is owned by the module, so r.data stays valid after the unique_ptr is
        // moved into string_blocks.
        m.string_blocks.push_back(std::move(bytes));
        out.push_back(std::move(r));
    }
    // Built blocks come after the table's own entries, so find's first-match scan prefers a table
    // entry of type 6 with the same id.
    m.resources = std::move(out);
}

// Caller holds the loader lock.
const Resource *find(HMODULE h, LPCWSTR type, LPCWSTR name) {
    Module *m = find_module(h);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (!type || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    read_resources(*m);
    if (m->resources.empty()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    Key t = key_of(type), n = key_of(name);
    bool type_seen = false;
    // Entries are scanned in stored order and the first match wins; type_seen chooses between the
    // name-not-found and type-not-found errors.
    for (const Resource &r : m->resources) {
        if (!matches(t, r.type_id, r.type_name)) continue;
        type_seen = true;
        if (matches(n, r.name_id, r.name)) return &r;
    }
    SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

// The resource behind an HRSRC of module h, or null.
const Resource *resource_of(HMODULE h, HRSRC res) {
    Module *m = find_module(h);
    if (!m || !res) return nullptr;
    const Resource *r = static_cast<const Resource *>(res);
    const Resource *first = m->resources.data(), *last = first + m->resources.size();
    // An HRSRC is accepted only if its address equals an element of this module's vector; no
    // pointer is dereferenced until it has matched.
    for (const Resource *p = first; p != last; ++p)
        if (p == r) return p;
    return nullptr;
}

}  // namespace

}  // namespace pal::mod

namespace pal {

bool module_resource(HMODULE h, LPCWSTR type, LPCWSTR name, const BYTE **data, DWORD *size) {
    // The lock is recursive, and find and read_resources run while it is held.
    std::lock_guard<std::recursive_mutex> g(mod::loader_lock());
    const mod::Resource *r = mod::find(h, type, name);
    if (!r) return false;
    if (data) *data = r->data;
    if (size) *size = r->size;
    return true;
}

}  // namespace pal

using namespace pal::mod;

PALAPI HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    std::lock_guard<std::recursive_mutex> g(loader_lock());
    // wLanguage is not used, so any language returns the same resource.
    return const_cast<Resource *>(find(hModule, lpType, lpName));
}

PALAPI HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    // FindResourceW takes the name before the type, the reverse of FindResourceExW.
    return FindResourceExW(hModule, lpType, lpName, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
}

PALAPI HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
    std::lock_guard<std::recursive_mutex> g(loader_lock());
    const Resource *r = resource_of(hModule, hResInfo);
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The returned HGLOBAL is the data pointer itself, which is why LockResource hands it back
    // unchanged.
    return const_cast<BYTE *>(r->data);
}

PALAPI LPVOID LockResource(HGLOBAL hResData) { return hResData; }

PALAPI BOOL FreeResource(HGLOBAL) { return FALSE; }  // resources live as long as their module

PALAPI DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    std::lock_guard<std::recursive_mutex> g(loader_lock());
    const Resource *r = resource_of(hModule, hResInfo);
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return r->size;
}

namespace {

// The text of string id in the module's string table, pointing into the RT_STRING block.
bool find_string(HINSTANCE h, UINT id, const WCHAR **text, size_t *len) {
    // A block id must fit in a WORD, so larger ids cannot name a string.
    if (id > 0xFFFF) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    const Resource *r = find(h, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1));
    if (!r) return false;
    const WCHAR *p = reinterpret_cast<const WCHAR *>(r->data);
    const WCHAR *end = p + r->size / sizeof(WCHAR);
    // Each earlier slot spans 1 + count units; for id 35 the walk skips slots 0, 1 and 2 of block
    // 3.
    for (UINT slot = 0; slot < id % 16 && p < end; ++slot) p += 1 + *p;
    // A zero count marks an empty slot and is reported as not found, as is a count running past
    // the block's end.
    if (p >= end || *p == 0 || p + 1 + *p > end) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    *len = *p;
    *text = p + 1;
    return true;
}

}  // namespace

PALAPI int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    // A size of 0 is allowed here because it selects the pointer-returning mode below.
    if (!lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(loader_lock());
    const WCHAR *text;
    size_t len;
    if (!find_string(hInstance, uID, &text, &len)) {
        if (cchBufferMax > 0) lpBuffer[0] = 0;
        return 0;
    }
    if (cchBufferMax == 0) {
        *reinterpret_cast<const WCHAR **>(lpBuffer) = text;
        return static_cast<int>(len);
    }
    // The copy is cut to cchBufferMax - 1 so the terminator fits: a 10-character string in a
    // 4-unit buffer copies 3.
    size_t n = len < static_cast<size_t>(cchBufferMax) ? len : static_cast<size_t>(cchBufferMax) - 1;
    memcpy(lpBuffer, text, n * sizeof(WCHAR));
    lpBuffer[n] = 0;
    return static_cast<int>(n);
}

PALAPI int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    // The ANSI form has no pointer mode, so a zero size is rejected.
    if (!lpBuffer || cchBufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> g(loader_lock());
        const WCHAR *w;
        size_t len;
        if (!find_string(hInstance, uID, &w, &len)) {
            lpBuffer[0] = 0;
            return 0;
        }
        // The conversion runs under the lock while w still points into the module's block; the
        // truncation below then counts UTF-8 bytes, not characters.
        text = pal::utf16_to_utf8(WStringView(w, len));
    }
    size_t n = text.size() < static_cast<size_t>(cchBufferMax) ? text.size() : static_cast<size_t>(cchBufferMax) - 1;
    memcpy(lpBuffer, text.data(), n);
    lpBuffer[n] = 0;
    return static_cast<int>(n);
}
