// The registry database: $PAL_ROOT/registry.db, a store of internal/sqlite_store.h.
//
// Layout: a tree of keys under one root row (\REGISTRY), with MACHINE and USER below it as on NT.
// HKEY_CLASSES_ROOT is MACHINE\SOFTWARE\Classes, HKEY_CURRENT_USER is USER\<sid of the process account>.
// The 32-bit view redirects MACHINE\SOFTWARE\<X> to MACHINE\SOFTWARE\WOW6432Node\<X>; SOFTWARE\Classes is
// shared between the views, as most of it is on current Windows.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "internal/registry_store.h"
#include "internal/sqlite_store.h"
#include "internal/utf.h"
#include "wide_string.h"

// Supplied by the time facility when it is built (it honours the clock offset); the store falls back to
// the host clock without it.
extern "C" __attribute__((weak, visibility("default"))) void GetSystemTimeAsFileTime(LPFILETIME);

namespace pal::reg {

namespace {

// Keeps the registry in two SQLite tables: keys, a tree linked by parent id, and key_values. The
// store is opened by db() on first use, and its setup callback builds the schema and the protected
// well-known keys and records their ids in g_known. Public calls take a Key (id, view, access)
// from resolve(), open_key() or create_key(), check its access bits, then run statements; several
// reads that find no row ask exists() whether the key itself has gone. Writes run inside a Txn and
// stamp last_write with FILETIME ticks through touch(). Names match through their folded form, and
// in the 32-bit view children of MACHINE\SOFTWARE are reached through WOW6432Node; kRootId is the
// id of the seeded root row.
constexpr int64_t kRootId = 1;
constexpr int kProtected = 1;  // a hive root or a key a predefined handle stands for: never deleted
// Access every predefined handle resolves with, so access checks such as KEY_CREATE_SUB_KEY or
// KEY_QUERY_VALUE pass on them.
constexpr DWORD kPredefinedAccess = KEY_ALL_ACCESS | ACCESS_SYSTEM_SECURITY;

// Run only when a table is missing (see setup), and IF NOT EXISTS plus INSERT OR IGNORE keep a
// rerun harmless. The seeded root row has id 1 and flags 1, so it is protected too. name_folded
// carries uniqueness and lookup, name keeps the spelling as first given, and wlen is the UTF-16
// length query_info reports.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused: a handle to a deleted key stays dead
    " parent INTEGER,"
    " name TEXT NOT NULL,"
    " name_folded TEXT NOT NULL,"
    " wlen INTEGER NOT NULL,"
    " class TEXT,"
    " security BLOB,"
    " sddl TEXT,"
    " flags INTEGER NOT NULL DEFAULT 0,"
    " last_write INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, name_folded);"
    "CREATE TABLE IF NOT EXISTS key_values("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"  // enumeration order: rewriting keeps the row
    " key_id INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " name_folded TEXT NOT NULL,"
    " wlen INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS values_by_name ON key_values(key_id, name_folded);"
    "CREATE INDEX IF NOT EXISTS values_in_order ON key_values(key_id);"
    "INSERT OR IGNORE INTO keys(id, parent, name, name_folded, wlen, flags)"
    " VALUES(1, NULL, 'REGISTRY', 'registry', 8, 1);";

using sql::Snapshot;
using sql::Stmt;
using sql::Txn;

// Declared ahead because db() hands it to the Store before its definition.
void setup(sql::Store &d);

sql::Store &db() {
    // Win32 codes the store reports for its failure kinds; every kind but the fourth maps to
    // ERROR_REGISTRY_IO_FAILED.
    static constexpr sql::Errors kErrors{
        ERROR_REGISTRY_IO_FAILED, ERROR_REGISTRY_IO_FAILED, ERROR_REGISTRY_IO_FAILED,
        ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED,
    };
    // The function-local static opens the database on the first registry call, and C++ runs that
    // initialisation once even when threads race to it.
    static auto *s = new sql::Store("registry.db", setup, kErrors);  // never destroyed: used during exit
    return *s;
}

// The keys every lookup starts from, found (or made) when the database is opened.
struct WellKnown {
    // Ids of MACHINE, USER, MACHINE\SOFTWARE and SOFTWARE\Classes; 0 until setup finds or makes
    // them. resolve() and redirected() compare against them without a query.
    int64_t machine = 0, users = 0, software = 0, classes = 0;
};
WellKnown g_known;

// FILETIME ticks (100 ns) for last_write. The weak symbol's address is null when nothing defines
// it, which selects the host clock; that fallback scales seconds and nanoseconds to 100-ns ticks
// and adds the fixed offset between the Unix epoch and the FILETIME epoch.
int64_t now_filetime() {
    if (GetSystemTimeAsFileTime) {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        return (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 10000000LL + ts.tv_nsec / 100 + 116444736000000000LL;
}

// Splits the tick count back into two DWORD halves; the shift goes through uint64_t so a negative
// value cannot sign-fill the high half.
FILETIME to_filetime(int64_t v) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
    return ft;
}

// Id of the child of parent whose folded name is folded, or 0 when there is none. Rowids here
// start at 1, so 0 is never a real key, and the unique index on (parent, name_folded) allows at
// most one match.
int64_t find_child(int64_t parent, const std::string &folded) {
    Stmt q(db(), "SELECT id FROM keys WHERE parent=?1 AND name_folded=?2");
    q.i64(1, parent).text(2, folded);
    return q.step() ? q.col_i64(0) : 0;
}

// The key's flags, or -1 when the key does not exist.
int64_t key_flags(int64_t id) {
    Stmt q(db(), "SELECT flags FROM keys WHERE id=?1");
    q.i64(1, id);
    return q.step() ? q.col_i64(0) : -1;
}
bool exists(int64_t id) { return key_flags(id) >= 0; }

// Stamps a key's last_write; on an id with no row the UPDATE changes nothing.
void touch(int64_t id) {
    Stmt q(db(), "UPDATE keys SET last_write=?2 WHERE id=?1");
    q.i64(1, id).i64(2, now_filetime());
    q.step();
}

// Inserts the child row and returns its new id, then stamps the parent, since adding a subkey
// counts as a write to it. An empty class or descriptor is stored as NULL, which query_info and
// get_security read as no class and as default_sd().
int64_t add_key(int64_t parent, const Name &n, const std::string *cls, const std::string *sd, int flags) {
    {
        Stmt q(db(), "INSERT INTO keys(parent, name, name_folded, wlen, class, security, flags, last_write)"
                     " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        q.i64(1, parent).text(2, n.text).text(3, n.folded).i64(4, n.wlen).i64(7, flags);
        if (cls && !cls->empty()) q.text(5, *cls);
        else q.null(5);
        if (sd && !sd->empty()) q.blob(6, sd->data(), sd->size());
        else q.null(6);
        q.i64(8, now_filetime());
        q.step();
    }
    int64_t id = db().last_insert_rowid();
    touch(parent);
    return id;
}

// The child named name, created when missing. Runs inside a write transaction.
int64_t ensure_child(int64_t parent, WStringView name, int flags) {
    Name n = make_name(name);
    int64_t id = find_child(parent, n.folded);
    // An existing child is returned as it is, so its flags are not changed to the flags asked for.
    return id ? id : add_key(parent, n, nullptr, nullptr, flags);
}

// Fills k step by step and gives true only when all eight well-known keys exist; each id is looked
// up only when the one before it was found, so after a miss the later ids stay 0.
bool find_well_known(WellKnown &k) {
    k.machine = find_child(kRootId, "machine");
    k.users = k.machine ? find_child(kRootId, "user") : 0;
    k.software = k.users ? find_child(k.machine, "software") : 0;
    k.classes = k.software ? find_child(k.software, "classes") : 0;
    return k.classes && find_child(k.software, "wow6432node") && find_child(k.machine, "system") &&
           find_child(k.users, ".default") && find_child(k.users, "s-1-5-18");
}

// Creates whichever well-known keys are missing, all flagged kProtected, and records the four ids
// that lookups start from. ensure_child keeps keys already present, so a partly laid-out database
// is completed rather than duplicated.
void make_well_known(WellKnown &k) {
    k.machine = ensure_child(kRootId, u"MACHINE", kProtected);
    k.users = ensure_child(kRootId, u"USER", kProtected);
    k.software = ensure_child(k.machine, u"SOFTWARE", kProtected);
    k.classes = ensure_child(k.software, u"Classes", kProtected);
    ensure_child(k.software, u"WOW6432Node", kProtected);
    ensure_child(k.machine, u"SYSTEM", kProtected);
    ensure_child(k.users, u".DEFAULT", kProtected);
    ensure_child(k.users, u"S-1-5-18", kProtected);
}

// Opening needs no write lock when the database is already laid out.
void setup(sql::Store &d) {
    bool have_schema;
    {
        // Counts the two tables by name in sqlite_master; anything short of both reruns the whole
        // schema script.
        Stmt q(d, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('keys', 'key_values')");
        q.step();
        have_schema = q.col_i64(0) == 2;
    }
    if (!have_schema) {
        Txn t(d);
        d.exec(kSchema);
        t.commit();
    }
    // Comes after the schema step because find_child needs the keys table; only a missing key
    // costs a write transaction.
    if (!find_well_known(g_known)) {
        Txn t(d);
        make_well_known(g_known);
        t.commit();
    }
}

// Simple case folding (to lower case) for the scripts key names use: ASCII, Latin-1, Latin Extended-A,
// Latin Extended Additional, Greek, Cyrillic and the full-width forms.
char16_t fold_unit(char16_t c) {
    // Maps only ranges where capital and small letters sit a fixed distance apart or in adjacent
    // even/odd pairs; any other unit comes back unchanged, so folding never changes a name's
    // length in units.
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    if (c < 0x100) {
        // Example: U+00C9 lies in 0xC0–0xDE and is not 0xD7, so it becomes U+00E9.
        if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
        if (c == 0xB5) return 0x3BC;
        return c;
    }
    // Latin Extended-A pairs an even capital with the next odd small letter, except in 0x139–0x148
    // and 0x179–0x17E where the capital is odd: 0x100 gives 0x101, but 0x139 gives 0x13A. The
    // listed exceptions are handled before the pair rule.
    if (c <= 0x17F) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) return c;
        if (c == 0x178) return 0xFF;
        if (c == 0x17F) return 's';
        bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (odd_upper) return (c & 1) ? c + 1 : c;
        return (c & 1) ? c : c + 1;
    }
    // Greek capitals sit 0x20 below their small letters, with the accented capitals and final
    // sigma mapped one by one; for example 0x388 + 37 gives 0x3AD.
    if (c >= 0x370 && c <= 0x3FF) {
        if (c == 0x386) return 0x3AC;
        if (c >= 0x388 && c <= 0x38A) return c + 37;
        if (c == 0x38C) return 0x3CC;
        if (c == 0x38E || c == 0x38F) return c + 63;
        if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
        if (c == 0x3C2) return 0x3C3;
        return c;
    }
    // 0x400–0x40F move up 0x50 and 0x410–0x42F move up 0x20 (0x410 gives 0x430). From 0x460 on,
    // letters pair even capital with odd small, except 0x4C1–0x4CE where the capital is odd, 0x4C0
    // which maps to 0x4CF, and 0x482–0x489 which stay.
    if (c >= 0x400 && c <= 0x52F) {
        if (c <= 0x40F) return c + 0x50;
        if (c <= 0x42F) return c + 0x20;
        if (c < 0x460) return c;
        if (c == 0x4C0) return 0x4CF;
        if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c + 1 : c;
        if ((c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0)) return (c & 1) ? c : c + 1;
        return c;
    }
    // Latin Extended Additional uses even/odd pairs, skipping 0x1E96–0x1E9F; full-width capitals
    // A–Z sit 0x20 below their small forms.
    if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c & 1) ? c : c + 1;
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
    return c;
}

// Leading backslashes are refused as Windows refuses them for a relative open; repeated ones are skipped.
LSTATUS split(WStringView path, std::vector<WStringView> &parts) {
    if (!path.empty() && path[0] == u'\\') return ERROR_BAD_PATHNAME;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find(u'\\', i);
        if (j == WStringView::npos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return ERROR_SUCCESS;
}

// True when the next step leaves MACHINE\SOFTWARE in the 32-bit view and names neither Classes nor
// WOW6432Node; callers then step into WOW6432Node first. Example: a 32-bit SOFTWARE\Foo resolves
// as SOFTWARE\WOW6432Node\Foo, while SOFTWARE\Classes\Foo stays shared.
bool redirected(int64_t cur, View view, const std::string &folded) {
    return view == kView32 && cur == g_known.software && folded != "classes" && folded != "wow6432node";
}

// Walks parts below base without creating anything.
LSTATUS lookup(int64_t base, const std::vector<WStringView> &parts, View view, int64_t &out) {
    Snapshot snapshot(db());
    int64_t cur = base;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string f = fold(parts[i]);
        int64_t next = cur;
        if (redirected(cur, view, f)) next = find_child(cur, "wow6432node");
        if (next) next = find_child(next, f);
        // A first step that fails on a base that no longer exists reports ERROR_KEY_DELETED; any
        // other miss reports ERROR_FILE_NOT_FOUND, which create_key treats as its cue to create.
        if (!next) return (i == 0 && !exists(base)) ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
        cur = next;
    }
    // With no parts the base itself is the result, so its existence is the only check.
    if (parts.empty() && !exists(base)) return ERROR_KEY_DELETED;
    out = cur;
    return ERROR_SUCCESS;
}

// Turns PAL_ACCOUNT (SYSTEM when unset or empty) into the name of a USER subkey: everything up to
// the last backslash is dropped and the rest is upper-cased before matching the service accounts.
// Other accounts use PAL_ACCOUNT_SID when it is S-1- followed only by digits and dashes, else
// .DEFAULT. Example: nt authority\network service becomes NETWORK SERVICE and gives S-1-5-20.
std::string user_sid() {
    const char *acct = getenv("PAL_ACCOUNT");
    std::string a = acct && *acct ? acct : "SYSTEM";
    size_t slash = a.rfind('\\');
    if (slash != std::string::npos) a.erase(0, slash + 1);
    for (char &c : a) c = (c >= 'a' && c <= 'z') ? c - 32 : c;
    if (a == "SYSTEM" || a == "LOCALSYSTEM") return "S-1-5-18";
    if (a == "LOCAL SERVICE" || a == "LOCALSERVICE") return "S-1-5-19";
    if (a == "NETWORK SERVICE" || a == "NETWORKSERVICE") return "S-1-5-20";
    const char *sid = getenv("PAL_ACCOUNT_SID");
    if (sid && strncmp(sid, "S-1-", 4) == 0 && strspn(sid + 4, "0123456789-") == strlen(sid + 4)) return sid;
    return ".DEFAULT";
}

// The key HKCU or HKCC stands for, made on first use as a profile hive is loaded. Looked up on every use
// (not cached), so these need no protection from deletion.
LSTATUS predefined_path(int64_t start, std::initializer_list<WStringView> path, int64_t &out) {
    // A read-only walk comes first; only when a step is missing does it take a write transaction
    // and build the whole path with ensure_child, which reuses any part made in the meantime.
    // Every path returns ERROR_SUCCESS.
    int64_t cur = start;
    for (WStringView p : path) {
        cur = find_child(cur, fold(p));
        if (!cur) break;
    }
    if (!cur) {
        Txn t(db());
        cur = start;
        for (WStringView p : path) cur = ensure_child(cur, p, 0);
        t.commit();
    }
    out = cur;
    return ERROR_SUCCESS;
}

}  // namespace

// Folds each UTF-16 unit alone, so surrogate pairs pass through unchanged, and then gives the
// UTF-8 stored in name_folded.
std::string fold(WStringView w) {
    WString f(w);
    for (char16_t &c : f) c = fold_unit(c);
    return utf16_to_utf8(f);
}

// Keeps the spelling as UTF-8, the folded form, and the length in UTF-16 units rather than code
// points.
Name make_name(WStringView w) {
    Name n;
    n.text = utf16_to_utf8(w);
    n.folded = fold(w);
    n.wlen = static_cast<DWORD>(w.size());
    return n;
}

// Drops the view bits, expands MAXIMUM_ALLOWED and the generic rights into key rights, then clears
// those bits themselves. Example: GENERIC_READ | KEY_WOW64_32KEY gives KEY_READ alone.
DWORD map_access(REGSAM sam) {
    DWORD a = sam & ~static_cast<DWORD>(KEY_WOW64_RES);
    if (a & (MAXIMUM_ALLOWED | GENERIC_ALL)) a |= KEY_ALL_ACCESS;
    if (a & GENERIC_READ) a |= KEY_READ;
    if (a & GENERIC_WRITE) a |= KEY_WRITE;
    if (a & GENERIC_EXECUTE) a |= KEY_EXECUTE;
    return a & ~static_cast<DWORD>(MAXIMUM_ALLOWED | GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

// KEY_WOW64_RES covers both view bits: both set is an error, and neither keeps the parent's view.
LSTATUS view_from(REGSAM sam, View parent, View &out) {
    DWORD v = sam & KEY_WOW64_RES;
    if (v == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
    out = v == KEY_WOW64_32KEY ? kView32 : v == KEY_WOW64_64KEY ? kView64 : parent;
    return ERROR_SUCCESS;
}

// The store's run() takes and returns a DWORD, so the status is converted on the way in and out.
LSTATUS run_locked(LSTATUS (*fn)(void *), void *ctx) {
    return static_cast<LSTATUS>(db().run([&] { return static_cast<DWORD>(fn(ctx)); }));
}

// Like run_locked, with a Snapshot of the store held for as long as fn runs.
LSTATUS read_locked(LSTATUS (*fn)(void *), void *ctx) {
    return static_cast<LSTATUS>(db().run([&] {
        Snapshot snapshot(db());
        return static_cast<DWORD>(fn(ctx));
    }));
}

// Predefined handles are recognised by value, in zero- or sign-extended form, and resolve in the
// 64-bit view with kPredefinedAccess; 0x80000004 is in range but has no case, so it gives
// ERROR_INVALID_HANDLE. Any other value must be a live KeyObject whose db equals this store's
// file_id, so a handle made for another database file is refused.
LSTATUS resolve(HKEY h, Key &out) {
        uintptr_t v = reinterpret_cast<uintptr_t>(h);
    uint32_t hi = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32), lo = static_cast<uint32_t>(v);
    if ((hi == 0 || hi == 0xFFFFFFFFu) && lo >= 0x80000000u && lo <= 0x80000005u) {
        out.view = kView64;
        out.access = kPredefinedAccess;
        switch (lo) {
        case 0x80000000u: out.id = g_known.classes; return ERROR_SUCCESS;
        // The current user's key is found or made under USER from the SID text on every call, so a
        // changed PAL_ACCOUNT applies at once.
        case 0x80000001u: {
            std::string sid = user_sid();
            WString wsid = utf8_to_utf16(sid);
            return predefined_path(g_known.users, {WStringView(wsid)}, out.id);
        }
        case 0x80000002u: out.id = g_known.machine; return ERROR_SUCCESS;
        case 0x80000003u: out.id = g_known.users; return ERROR_SUCCESS;
        case 0x80000005u:
            return predefined_path(g_known.machine, {u"SYSTEM", u"CurrentControlSet", u"Hardware Profiles", u"Current"},
                                   out.id);
        default: return ERROR_INVALID_HANDLE;
        }
    }
    Ref<KeyObject> k = handle_get<KeyObject>(reinterpret_cast<HANDLE>(h));
    if (!k || k->db != db().file_id()) return ERROR_INVALID_HANDLE;
    out.id = k->id;
    out.view = k->view;
    out.access = k->access;
    return ERROR_SUCCESS;
}

// Stamps the object with the store's file_id, which resolve() compares on every later use.
HKEY new_handle(const Key &k) {
    return reinterpret_cast<HKEY>(handle_insert(new KeyObject(db().file_id(), k.id, k.view, k.access)));
}

LSTATUS key_exists(const Key &k) { return exists(k.id) ? ERROR_SUCCESS : ERROR_KEY_DELETED; }

LSTATUS open_key(Key base, WStringView sub, REGSAM sam, Key &out) {
    View view;
    std::vector<WStringView> parts;
    LSTATUS r = view_from(sam, base.view, view);
    if (r == ERROR_SUCCESS) r = split(sub, parts);
    int64_t id = 0;
    if (r == ERROR_SUCCESS) r = lookup(base.id, parts, view, id);
    if (r != ERROR_SUCCESS) return r;
    out.id = id;
    out.view = view;
    out.access = map_access(sam);
    return ERROR_SUCCESS;
}

// A read-only lookup runs first, and only ERROR_FILE_NOT_FOUND falls through to the write path,
// where the walk is redone under a Txn and each missing step is created. KEY_CREATE_SUB_KEY on the
// base is needed only when the first part is missing. Intermediate keys get no class or
// descriptor; only the last gets ci's, and REG_CREATED_NEW_KEY is reported only when that last key
// was made.
LSTATUS create_key(Key base, WStringView sub, REGSAM sam, const CreateInfo &ci, Key &out, DWORD &disposition) {
    View view;
    std::vector<WStringView> parts;
    LSTATUS r = view_from(sam, base.view, view);
    if (r == ERROR_SUCCESS) r = split(sub, parts);
    if (r != ERROR_SUCCESS) return r;
    out.view = view;
    out.access = map_access(sam);
    // Most creates find the key already there: no write lock for them.
    r = lookup(base.id, parts, view, out.id);
    if (r == ERROR_SUCCESS) {
        disposition = REG_OPENED_EXISTING_KEY;
        return r;
    }
    if (r != ERROR_FILE_NOT_FOUND) return r;

    Txn t(db());
    // Checked again inside the transaction, since the base may have been deleted after the first
    // lookup.
    if (!exists(base.id)) return ERROR_KEY_DELETED;
    int64_t cur = base.id;
    bool created = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        Name n = make_name(parts[i]);
        // In the 32-bit view a missing WOW6432Node is made here, flagged protected like the one
        // setup makes.
        if (redirected(cur, view, n.folded)) cur = ensure_child(cur, u"WOW6432Node", kProtected);
        int64_t next = find_child(cur, n.folded);
        bool last = i + 1 == parts.size();
        if (!next) {
            if (i == 0 && !(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            next = add_key(cur, n, last ? &ci.cls : nullptr, last ? &ci.security : nullptr, 0);
            created = last;
        }
        cur = next;
    }
    t.commit();
    out.id = cur;
    disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// The name matches case-insensitively through its folded form; on a miss, exists() tells a deleted
// key from a missing value.
LSTATUS query_value(const Key &k, WStringView name, DWORD &type, std::string &data) {
    if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::string f = fold(name);
    Stmt q(db(), "SELECT type, data FROM key_values WHERE key_id=?1 AND name_folded=?2");
    q.i64(1, k.id).text(2, f);
    if (q.step()) {
        type = static_cast<DWORD>(q.col_i64(0));
        data = q.col_blob(1);
        return ERROR_SUCCESS;
    }
    return exists(k.id) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

LSTATUS set_value(const Key &k, WStringView name, DWORD type, const void *data, size_t size) {
    if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    Name n = make_name(name);
    Txn t(db());
    // Checked inside the transaction, so a value is never added to a key deleted in the meantime.
    if (!exists(k.id)) return ERROR_KEY_DELETED;
    {
        // A rewrite keeps its row, so enumeration order does not move.
        Stmt q(db(), "INSERT INTO key_values(key_id, name, name_folded, wlen, type, data)"
                     " VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
                     " ON CONFLICT(key_id, name_folded) DO UPDATE SET type=excluded.type, data=excluded.data");
        // name and wlen come from the first set; a later set with other casing updates only type
        // and data, and the first spelling stays.
        q.i64(1, k.id).text(2, n.text).text(3, n.folded).i64(4, n.wlen).i64(5, type).blob(6, data, size);
        q.step();
    }
    touch(k.id);
    t.commit();
    return ERROR_SUCCESS;
}

LSTATUS delete_value(const Key &k, WStringView name) {
    if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::string f = fold(name);
    Txn t(db());
    if (!exists(k.id)) return ERROR_KEY_DELETED;
    {
        Stmt q(db(), "DELETE FROM key_values WHERE key_id=?1 AND name_folded=?2");
        q.i64(1, k.id).text(2, f);
        q.step();
    }
    // changes() counts the rows of the DELETE just run; 0 means no value of that name, and the
    // call returns before touch(), so last_write stays as it was.
    if (db().changes() == 0) return ERROR_FILE_NOT_FOUND;
    touch(k.id);
    t.commit();
    return ERROR_SUCCESS;
}

// Subkeys are listed by folded name, so indexes follow alphabetical order rather than creation
// order; each call reruns the query with OFFSET index.
LSTATUS enum_key(const Key &k, DWORD index, std::string &name, std::string &cls, FILETIME &written) {
    if (!(k.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    {
        Stmt q(db(), "SELECT name, class, last_write FROM keys WHERE parent=?1 ORDER BY name_folded LIMIT 1 OFFSET ?2");
        q.i64(1, k.id).i64(2, index);
        if (q.step()) {
            name = q.col_text(0);
            cls = q.col_text(1);
            written = to_filetime(q.col_i64(2));
            return ERROR_SUCCESS;
        }
    }
    return exists(k.id) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
}

// Values are listed by row id, which is creation order; set_value's upsert keeps a rewritten value
// in its place.
LSTATUS enum_value(const Key &k, DWORD index, std::string &name, DWORD &type, std::string &data) {
    if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    {
        Stmt q(db(), "SELECT name, type, data FROM key_values WHERE key_id=?1 ORDER BY id LIMIT 1 OFFSET ?2");
        q.i64(1, k.id).i64(2, index);
        if (q.step()) {
            name = q.col_text(0);
            type = static_cast<DWORD>(q.col_i64(1));
            data = q.col_blob(2);
            return ERROR_SUCCESS;
        }
    }
    return exists(k.id) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
}

// Three queries: the key's own row, then aggregates over its subkeys, then over its values. A NULL
// descriptor counts as the size of default_sd(). The _a maxima are UTF-8 byte lengths via CAST AS
// BLOB, and the _w maxima the stored UTF-16 lengths.
LSTATUS query_info(const Key &k, KeyInfo &info) {
    if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    {
        Stmt q(db(), "SELECT class, length(security), last_write FROM keys WHERE id=?1");
        q.i64(1, k.id);
        if (!q.step()) return ERROR_KEY_DELETED;
        info.cls = q.col_text(0);
        info.security_size = q.col_null(1) ? static_cast<DWORD>(default_sd().size()) : static_cast<DWORD>(q.col_i64(1));
        info.written = to_filetime(q.col_i64(2));
    }
    {
        Stmt q(db(), "SELECT COUNT(*), MAX(wlen), MAX(length(CAST(name AS BLOB))), MAX(length(class)) FROM keys"
                     " WHERE parent=?1");
        q.i64(1, k.id);
        q.step();
        info.subkeys = static_cast<DWORD>(q.col_i64(0));
        info.max_subkey_w = static_cast<DWORD>(q.col_i64(1));
        info.max_subkey_a = static_cast<DWORD>(q.col_i64(2));
        info.max_class = static_cast<DWORD>(q.col_i64(3));
    }
    {
        // ANSI data of string values is at most 3 bytes per UTF-16 unit.
        Stmt q(db(), "SELECT COUNT(*), MAX(wlen), MAX(length(CAST(name AS BLOB))), MAX(length(data)),"
                     " MAX(CASE WHEN type IN (1, 2, 7) THEN length(data) / 2 * 3 ELSE length(data) END)"
                     " FROM key_values WHERE key_id=?1");
        // Types 1, 2 and 7 are the string types. Example: a 10-byte string value counts 10 / 2 * 3
        // = 15 ANSI bytes, while any other type counts its length as it is.
        q.i64(1, k.id);
        q.step();
        info.values = static_cast<DWORD>(q.col_i64(0));
        info.max_value_name_w = static_cast<DWORD>(q.col_i64(1));
        info.max_value_name_a = static_cast<DWORD>(q.col_i64(2));
        info.max_data = static_cast<DWORD>(q.col_i64(3));
        info.max_data_a = static_cast<DWORD>(q.col_i64(4));
    }
    return ERROR_SUCCESS;
}

// Prefixes a statement with a recursive CTE named sub holding the ids start gives and all their
// descendants: with SELECT ?1 the key itself is included, with its children's ids only what lies
// below it.
#define SUBTREE_OF(start)                                                                                  \
    "WITH RECURSIVE sub(id) AS (" start " UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) "

namespace {

// 0 when the key has no row.
int64_t parent_of(int64_t id) {
    Stmt q(db(), "SELECT parent FROM keys WHERE id=?1");
    q.i64(1, id);
    return q.step() ? q.col_i64(0) : 0;
}

}  // namespace

// The lookup runs inside the write transaction, so the key cannot vanish between being found and
// deleted. A plain delete refuses a protected key or one with subkeys; a tree delete refuses when
// any key in the subtree is protected, and otherwise removes the subtree's values and then its
// keys. Only the parent's last_write is stamped.
LSTATUS delete_key(const Key &base, WStringView sub, REGSAM view_sam, bool tree) {
    View view;
    std::vector<WStringView> parts;
    LSTATUS r = view_from(view_sam, base.view, view);
    if (r == ERROR_SUCCESS) r = split(sub, parts);
    if (r != ERROR_SUCCESS) return r;
    Txn t(db());
    int64_t id = 0;
    r = lookup(base.id, parts, view, id);
    if (r != ERROR_SUCCESS) return r;
    int64_t parent = parent_of(id);
    if (!tree) {
        if (key_flags(id) & kProtected) return ERROR_ACCESS_DENIED;
        {
            Stmt q(db(), "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
            q.i64(1, id);
            if (q.step()) return ERROR_ACCESS_DENIED;  // Windows refuses a key that still has subkeys
        }
        Stmt dv(db(), "DELETE FROM key_values WHERE key_id=?1");
        dv.i64(1, id).step();
        Stmt dk(db(), "DELETE FROM keys WHERE id=?1");
        dk.i64(1, id).step();
    } else {
        {
            // flags & 1 is kProtected written in SQL.
            Stmt q(db(), SUBTREE_OF("SELECT ?1")
                         "SELECT 1 FROM keys WHERE flags & 1 AND id IN (SELECT id FROM sub) LIMIT 1");
            q.i64(1, id);
            if (q.step()) return ERROR_ACCESS_DENIED;
        }
        Stmt dv(db(), SUBTREE_OF("SELECT ?1") "DELETE FROM key_values WHERE key_id IN (SELECT id FROM sub)");
        dv.i64(1, id).step();
        Stmt dk(db(), SUBTREE_OF("SELECT ?1") "DELETE FROM keys WHERE id IN (SELECT id FROM sub)");
        dk.i64(1, id).step();
    }
    if (parent) touch(parent);
    t.commit();
    return ERROR_SUCCESS;
}

// Empties a key but keeps it: the values of the key and its whole subtree go, then every key below
// it. A protected descendant refuses the whole call, and the key's own values need KEY_SET_VALUE
// only when there are any.
LSTATUS delete_contents(const Key &k) {
    const DWORD need = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
    if ((k.access & need) != need) return ERROR_ACCESS_DENIED;
    Txn t(db());
    if (!exists(k.id)) return ERROR_KEY_DELETED;
    {
        Stmt q(db(), SUBTREE_OF("SELECT id FROM keys WHERE parent=?1")
                     "SELECT 1 FROM keys WHERE flags & 1 AND id IN (SELECT id FROM sub) LIMIT 1");
        q.i64(1, k.id);
        if (q.step()) return ERROR_ACCESS_DENIED;
    }
    if (!(k.access & KEY_SET_VALUE)) {
        Stmt q(db(), "SELECT 1 FROM key_values WHERE key_id=?1 LIMIT 1");
        q.i64(1, k.id);
        if (q.step()) return ERROR_ACCESS_DENIED;  // values go only with KEY_SET_VALUE
    }
    {
        Stmt dv(db(), SUBTREE_OF("SELECT ?1") "DELETE FROM key_values WHERE key_id IN (SELECT id FROM sub)");
        dv.i64(1, k.id).step();
        Stmt dk(db(), SUBTREE_OF("SELECT id FROM keys WHERE parent=?1")
                          "DELETE FROM keys WHERE id IN (SELECT id FROM sub)");
        dk.i64(1, k.id).step();
    }
    touch(k.id);
    t.commit();
    return ERROR_SUCCESS;
}

// A NULL column, meaning no descriptor was stored at creation, yields default_sd().
LSTATUS get_security(const Key &k, std::string &sd) {
    Stmt q(db(), "SELECT security FROM keys WHERE id=?1");
    q.i64(1, k.id);
    if (!q.step()) return ERROR_KEY_DELETED;
    sd = q.col_null(0) ? default_sd() : q.col_blob(0);
    return ERROR_SUCCESS;
}

// The current descriptor is read inside the same transaction, and sd_merge decides which of its
// parts info replaces before the result is written back.
LSTATUS set_security(const Key &k, SECURITY_INFORMATION info, const std::string &incoming) {
    Txn t(db());
    std::string current;
    LSTATUS r = get_security(k, current);
    if (r != ERROR_SUCCESS) return r;
    std::string merged = sd_merge(current, incoming, info);
    {
        Stmt q(db(), "UPDATE keys SET security=?2 WHERE id=?1");
        q.i64(1, k.id).blob(2, merged.data(), merged.size());
        q.step();
    }
    t.commit();
    return ERROR_SUCCESS;
}

// has tells a NULL column apart from an empty string.
LSTATUS get_sddl(const Key &k, bool &has, std::string &sddl) {
    Stmt q(db(), "SELECT sddl FROM keys WHERE id=?1");
    q.i64(1, k.id);
    if (!q.step()) return ERROR_KEY_DELETED;
    has = !q.col_null(0);
    sddl = q.col_text(0);
    return ERROR_SUCCESS;
}

// A null pointer sets the column back to NULL.
LSTATUS set_sddl(const Key &k, const std::string *sddl) {
    Txn t(db());
    if (!exists(k.id)) return ERROR_KEY_DELETED;
    {
        Stmt q(db(), "UPDATE keys SET sddl=?2 WHERE id=?1");
        q.i64(1, k.id);
        if (sddl) q.text(2, *sddl);
        else q.null(2);
        q.step();
    }
    t.commit();
    return ERROR_SUCCESS;
}

}  // namespace pal::reg
