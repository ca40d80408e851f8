// The registry's store: $PAL_ROOT/registry.db, one of the SQLite stores of internal/sqlite_store.h.
// Key and value operations below work on resolved keys and return Windows error codes; a SQLite failure
// leaves them as sql::Error and becomes an LSTATUS in run().
#pragma once

#include <string>
#include <vector>

#include "internal/object.h"
#include "pal/registry.h"
#include "wide_string.h"

namespace pal::reg {

enum View : uint8_t { kView64 = 0, kView32 = 1 };

// The record behind an HKEY returned to callers.
class KeyObject final : public Object {
public:
    KeyObject(uint32_t db, int64_t id, View view, DWORD access) : db(db), id(id), view(view), access(access) {}
    const char *type_name() const override { return "Key"; }
    const uint32_t db;  // which registry.db the id belongs to (the store's file_id)
    const int64_t id;
    const View view;
    const DWORD access;
};

// A key as an operation sees it: the row, the view its subkeys are opened in, the rights granted.
struct Key {
    int64_t id = 0;
    View view = kView64;
    DWORD access = 0;
};

// Runs f (returning LSTATUS) with the store locked and connected; retries when another process holds the
// database past the busy timeout, turns database failures into registry errors, and keeps the caller's
// last error as it was (registry functions report through their return value only).
LSTATUS run_locked(LSTATUS (*fn)(void *), void *ctx);
template <class F> LSTATUS run(F &&f) {
    return run_locked([](void *c) -> LSTATUS { return (*static_cast<F *>(c))(); }, &f);
}
// The same for f that only reads: all its statements see one snapshot and lock the database once, where each
// would otherwise take and drop the lock again (the cost of a short read).
LSTATUS read_locked(LSTATUS (*fn)(void *), void *ctx);
template <class F> LSTATUS read(F &&f) {
    return read_locked([](void *c) -> LSTATUS { return (*static_cast<F *>(c))(); }, &f);
}

// Names as stored: the text (UTF-8), its case-folded form (the lookup column) and its UTF-16 length.
struct Name {
    std::string text, folded;
    DWORD wlen = 0;
};
Name make_name(WStringView w);
std::string fold(WStringView w);

// The rights a samDesired grants (generic rights mapped, view bits removed).
DWORD map_access(REGSAM sam);
// The view samDesired asks for, else the parent's; ERROR_INVALID_PARAMETER when both view bits are set.
LSTATUS view_from(REGSAM sam, View parent, View &out);

// Everything below runs inside run().
LSTATUS resolve(HKEY h, Key &out);
HKEY new_handle(const Key &k);

struct CreateInfo {
    std::string cls;       // class (UTF-8), may be empty
    std::string security;  // self-relative descriptor for the new key, may be empty
};
// base is taken by value: callers may pass the same Key as base and out.
LSTATUS open_key(Key base, WStringView sub, REGSAM sam, Key &out);
LSTATUS create_key(Key base, WStringView sub, REGSAM sam, const CreateInfo &ci, Key &out, DWORD &disposition);

LSTATUS query_value(const Key &k, WStringView name, DWORD &type, std::string &data);
LSTATUS set_value(const Key &k, WStringView name, DWORD type, const void *data, size_t size);
LSTATUS delete_value(const Key &k, WStringView name);

LSTATUS enum_key(const Key &k, DWORD index, std::string &name, std::string &cls, FILETIME &written);
LSTATUS enum_value(const Key &k, DWORD index, std::string &name, DWORD &type, std::string &data);

struct KeyInfo {
    std::string cls;
    DWORD subkeys = 0, max_subkey_w = 0, max_subkey_a = 0, max_class = 0;
    DWORD values = 0, max_value_name_w = 0, max_value_name_a = 0, max_data = 0, max_data_a = 0;
    DWORD security_size = 0;
    FILETIME written{};
};
LSTATUS query_info(const Key &k, KeyInfo &info);

// Deletes the key at sub (view from samDesired or the handle); tree also takes its subkeys.
LSTATUS delete_key(const Key &base, WStringView sub, REGSAM view_sam, bool tree);
// Deletes the subkeys and values of k, keeping k.
LSTATUS delete_contents(const Key &k);

LSTATUS key_exists(const Key &k);  // ERROR_SUCCESS or ERROR_KEY_DELETED

// A key's self-relative descriptor (the default one when none was set), and the SDDL text beside it.
LSTATUS get_security(const Key &k, std::string &sd);
LSTATUS set_security(const Key &k, SECURITY_INFORMATION info, const std::string &incoming);
LSTATUS get_sddl(const Key &k, bool &has, std::string &sddl);
LSTATUS set_sddl(const Key &k, const std::string *sddl);  // null clears

// Descriptor helpers (security.cpp).
// Parses a descriptor in self-relative or absolute form into self-relative bytes; false when malformed.
bool sd_to_self_relative(const void *sd, std::string &out);
// The descriptor of a key that was never given one.
const std::string &default_sd();
// Replaces the parts named in info of current by those of incoming.
std::string sd_merge(const std::string &current, const std::string &incoming, SECURITY_INFORMATION info);
// Only the parts named in info.
std::string sd_select(const std::string &sd, SECURITY_INFORMATION info);

}  // namespace pal::reg
