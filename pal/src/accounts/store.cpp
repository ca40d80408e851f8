// The accounts database: $PAL_ROOT/accounts.db, a store of internal/sqlite_store.h.
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <set>
#include <string>

#include "internal/accounts_store.h"
#include "internal/files_internal.h"
#include "internal/sqlite_store.h"
#include "internal/utf.h"
#include "pal/registry.h"
#include "wide_string.h"

namespace pal::acct {

namespace {

// Iteration count passed to PBKDF2 in hash_password for every stored password hash and
// cached-logon verifier.
constexpr int kPbkdf2Iterations = 10000;
// kFirstLocalRid is the floor for the machine counter kept in the next_rid setting, which
// add_account and add_group both draw from; kFirstDomainRid seeds each domains row's next_rid and
// is add_account's fallback when no row comes back.
constexpr DWORD kFirstLocalRid = 1001, kFirstDomainRid = 1103;

using sql::Stmt;
using sql::Txn;

// Declared ahead because db() hands it to the store before its definition.
void setup(sql::Store &d);

// Builds the store on the first call. C++ initializes the function-local static once, even when
// several threads arrive together, and every helper below reaches the database through this one
// instance.
sql::Store &db() {
    static constexpr sql::Errors kErrors{
        ERROR_PATH_NOT_FOUND, ERROR_CANTOPEN, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR,
    };
    static auto *s = new sql::Store("accounts.db", setup, kErrors);  // outlives other static destructors
    return *s;
}

// Runs f (returning a Win32 error) connected and locked; retries a busy database, keeps the last error.
template <class F> DWORD run(F &&f) { return db().run(f); }

// Every *_key column holds the fold() form of its neighbour, so lookups and UNIQUE constraints
// ignore case while the original spelling is kept for display. Local accounts have an empty
// domain_key. IF NOT EXISTS lets setup run this on every open.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS settings(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS domains(flat_key TEXT PRIMARY KEY, flat TEXT NOT NULL, dns TEXT NOT NULL,"
    " dc TEXT NOT NULL, sid TEXT NOT NULL, next_rid INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS accounts(id INTEGER PRIMARY KEY AUTOINCREMENT, domain_key TEXT NOT NULL,"
    " domain TEXT NOT NULL, name TEXT NOT NULL, name_key TEXT NOT NULL, sid TEXT NOT NULL UNIQUE,"
    " upn TEXT NOT NULL, upn_key TEXT NOT NULL, salt BLOB NOT NULL, hash BLOB NOT NULL, flags INTEGER NOT NULL,"
    " UNIQUE(domain_key, name_key));"
    "CREATE TABLE IF NOT EXISTS local_groups(id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL UNIQUE,"
    " name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE, comment TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS group_members(group_sid TEXT NOT NULL, member_sid TEXT NOT NULL,"
    " PRIMARY KEY(group_sid, member_sid));"
    "CREATE TABLE IF NOT EXISTS sessions(id INTEGER PRIMARY KEY, account TEXT NOT NULL, state INTEGER NOT NULL,"
    " flags INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS account_rights(id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL,"
    " right_key TEXT NOT NULL, name TEXT NOT NULL, UNIQUE(sid, right_key));"
    "CREATE TABLE IF NOT EXISTS cached_logons(id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL UNIQUE,"
    " salt BLOB NOT NULL, verifier BLOB NOT NULL);";

// The built-in groups every Windows computer has.
struct BuiltinGroup {
    const char *sid;
    const char16_t *name, *comment;
};
// seed_groups inserts these by SID; read_group marks any SID with the S-1-5-32- prefix as
// built-in.
constexpr BuiltinGroup kBuiltinGroups[] = {
    {"S-1-5-32-544", u"Administrators", u"Full control of the computer"},
    {"S-1-5-32-545", u"Users", u"Ordinary use of the computer"},
    {"S-1-5-32-546", u"Guests", u"Limited guest access"},
    {"S-1-5-32-547", u"Power Users", u"Kept for compatibility"},
    {"S-1-5-32-555", u"Remote Desktop Users", u"May sign in remotely"},
};
// The Users entry of kBuiltinGroups, which every new local account joins.
constexpr char kUsersSid[] = "S-1-5-32-545";

// An absent key reads as the empty string, so a missing setting and one stored empty look the
// same; leave_domain relies on this by writing "" to clear "joined".
std::string setting(const char *k) {
    Stmt q(db(), "SELECT v FROM settings WHERE k=?1");
    q.text(1, std::string(k));
    return q.step() ? q.col_text(0) : std::string();
}

// Upsert: a second write to the same key replaces the value rather than failing on the primary
// key.
void put_setting(const char *k, const std::string &v) {
    Stmt q(db(), "INSERT INTO settings(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
    q.text(1, std::string(k)).text(2, v).step();
}

// Fills n bytes from OpenSSL's generator; a failure is thrown as sql::Error so it leaves through
// the same path as database errors.
std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(s.data()), static_cast<int>(n)) != 1)
        throw sql::Error{SQLITE_ERROR};
    return s;
}

// S-1-5-21-a-b-c with three random sub-authorities, as Windows gives a new machine or domain.
std::string new_domain_sid() {
    // 12 bytes give three 32-bit sub-authorities. Setting bit 28 on the first keeps it at or above
    // 0x10000000; for example, a raw value of 5 becomes 268435461.
    std::string r = random_bytes(12);
    DWORD v[3];
    memcpy(v, r.data(), sizeof v);
    return "S-1-5-21-" + std::to_string(v[0] | 0x10000000u) + "-" + std::to_string(v[1]) + "-" + std::to_string(v[2]);
}

// Each account gets its own 16-byte salt, and an empty password is still hashed, so the built-in
// accounts get complete rows. Keys are folded here, so callers pass display spellings.
void insert_account(const WString &domain, WStringView name, WStringView password, WStringView upn,
                    const std::string &sid, DWORD flags) {
    std::string salt = random_bytes(16);
    Stmt q(db(), "INSERT INTO accounts(domain_key, domain, name, name_key, sid, upn, upn_key, salt, hash, flags)"
                 " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    q.text(1, fold(domain)).text(2, domain).text(3, name).text(4, fold(name)).text(5, sid).text(6, upn);
    q.text(7, fold(upn)).blob(8, salt).blob(9, hash_password(password, salt)).i64(10, flags).step();
}

// OR IGNORE makes repeated adds of the same pair harmless, which lets seed_groups rerun over
// existing rows.
void add_membership(const std::string &group, const std::string &member) {
    Stmt q(db(), "INSERT OR IGNORE INTO group_members(group_sid, member_sid) VALUES(?1, ?2)");
    q.text(1, group).text(2, member).step();
}

// The built-in groups with their usual members: Administrator, Guest, and every other local user in Users (as
// Windows puts each new local user). Also brings a database from before groups up to date.
void seed_groups() {
    // OR IGNORE keeps existing group rows, so a partly seeded database is completed without
    // duplicates.
    for (const BuiltinGroup &g : kBuiltinGroups) {
        Stmt q(db(), "INSERT OR IGNORE INTO local_groups(sid, name, name_key, comment) VALUES(?1, ?2, ?3, ?4)");
        q.text(1, std::string(g.sid)).text(2, WStringView(g.name)).text(3, fold(g.name));
        q.text(4, WStringView(g.comment)).step();
    }
    // Local accounts are routed by RID. With machine SID M, M-500 joins Administrators, M-501
    // joins Guests, and any other, such as M-1001, joins Users.
    std::string msid = setting("machine_sid");
    Stmt q(db(), "SELECT sid FROM accounts WHERE domain_key='' ORDER BY id");
    while (q.step()) {
        std::string sid = q.col_text(0);
        add_membership(sid == msid + "-500"   ? "S-1-5-32-544"
                       : sid == msid + "-501" ? "S-1-5-32-546"
                                              : kUsersSid,
                       sid);
    }
    // Marks seeding as done so setup takes its early return on later opens.
    put_setting("groups", "1");
}

void setup(sql::Store &d) {
    d.exec(kSchema);
    // Fast path: both markers present means initialization finished, so no transaction is opened.
    if (!setting("machine_sid").empty() && !setting("groups").empty()) return;
    // The machine SID, the counter, the built-in accounts and the groups are written in one
    // transaction, and both markers are set only inside it.
    Txn t(d);
    if (setting("machine_sid").empty()) {
        std::string sid = new_domain_sid();
        put_setting("machine_sid", sid);
        put_setting("next_rid", std::to_string(kFirstLocalRid));
        // The built-in accounts every Windows computer has, disabled as a client installs them.
        insert_account(WString(), u"Administrator", u"", u"", sid + "-500", PAL_ACCOUNT_DISABLED);
        insert_account(WString(), u"Guest", u"", u"", sid + "-501", PAL_ACCOUNT_DISABLED);
    }
    // Runs for a new database and for one that has a machine SID but predates groups.
    if (setting("groups").empty()) seed_groups();
    t.commit();
}

// Reads columns in ACCOUNT_COLUMNS order, so any change to that macro must be mirrored here. An
// empty domain_key marks a local account.
AccountRow read_row(Stmt &q) {
    // Columns: domain_key, domain, name, sid, upn, flags, salt, hash
    AccountRow a;
    a.local = q.col_text(0).empty();
    a.domain = q.col_wtext(1);
    a.name = q.col_wtext(2);
    a.sid = q.col_text(3);
    a.upn = q.col_wtext(4);
    a.flags = static_cast<DWORD>(q.col_i64(5));
    a.salt = q.col_blob(6);
    a.hash = q.col_blob(7);
    return a;
}

// Shared by every account SELECT so that read_row's column indices stay valid.
#define ACCOUNT_COLUMNS "domain_key, domain, name, sid, upn, flags, salt, hash"

// flat_key must already be folded; d is left untouched when no row matches.
bool read_domain(const std::string &flat_key, DomainRow *d) {
    Stmt q(db(), "SELECT flat, dns, dc, sid FROM domains WHERE flat_key=?1");
    q.text(1, flat_key);
    if (!q.step()) return false;
    d->flat = q.col_wtext(0);
    d->dns = q.col_wtext(1);
    d->dc = q.col_wtext(2);
    d->sid = q.col_text(3);
    return true;
}

// Writes (or clears) the DNS domain where Windows keeps it, so GetComputerNameEx(ComputerNameDnsDomain) sees it.
DWORD write_tcpip_domain(WStringView dns) {
    HKEY k = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", 0,
                                nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr);
    if (r != ERROR_SUCCESS) return static_cast<DWORD>(r);
    WString v(dns);
    for (const WCHAR *name : {u"Domain", u"NV Domain"}) {
        // Both values are written even if the first fails, and the result is the status of the
        // last failing write, or success. The size counts the terminating null. An empty dns
        // stores an empty string rather than deleting the values.
        LSTATUS s = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(v.c_str()),
                                   static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR)));
        if (s != ERROR_SUCCESS) r = s;
    }
    RegCloseKey(k);
    return static_cast<DWORD>(r);
}

}  // namespace

// Case-folds each UTF-16 unit with the file system's folding and returns UTF-8, producing the
// *_key values; two names that differ only in case give the same key.
std::string fold(WStringView s) {
    WString f(s);
    for (WCHAR &c : f) c = files::fold(c);
    return utf16_to_utf8(f);
}

// Compares without building keys, using the file system's case-insensitive equality.
bool same_name(WStringView a, WStringView b) { return files::equal_nocase(a, b); }

// Rejects empty names, names over max units, control characters below 0x20 and the listed
// punctuation. At least one unit must be something other than '.' or ' ', so "..." and "  " fail
// while " a." passes.
bool valid_principal_name(WStringView s, size_t max) {
    if (s.empty() || s.size() > max) return false;
    bool other = false;
    for (WCHAR c : s) {
        if (c < 0x20 || WStringView(u"\"/\\[]:;|=,+*?<>@").find(c) != WStringView::npos) return false;
        if (c != u'.' && c != u' ') other = true;
    }
    return other;
}

std::string hash_password(WStringView password, const std::string &salt) {
    std::string bytes;
    // Encodes the password as UTF-16LE bytes before hashing; for example, 'A' (0x0041) becomes
    // 0x41 0x00. No terminator is included.
    for (WCHAR c : password) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    unsigned char out[32];
    // PBKDF2-HMAC-SHA256 with the caller's salt gives a 32-byte result, which is stored raw in
    // BLOB columns.
    PKCS5_PBKDF2_HMAC(bytes.data(), static_cast<int>(bytes.size()),
                      reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()),
                      kPbkdf2Iterations, EVP_sha256(), sizeof out, out);
    // Wipes the plaintext byte copy before the string frees it.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return std::string(reinterpret_cast<char *>(out), sizeof out);
}

bool verifier_matches(WStringView password, const std::string &salt, const std::string &verifier) {
    std::string h = hash_password(password, salt);
    // The length is checked first, then CRYPTO_memcmp compares in constant time, so timing does
    // not depend on where the bytes differ.
    return h.size() == verifier.size() && CRYPTO_memcmp(h.data(), verifier.data(), h.size()) == 0;
}

bool password_matches(WStringView password, const AccountRow &a) { return verifier_matches(password, a.salt, a.hash); }

// Reads inside run so that it connects and retries like every other call.
DWORD machine_sid(std::string *sid) {
    return run([&]() -> DWORD {
        *sid = setting("machine_sid");
        return ERROR_SUCCESS;
    });
}

DWORD membership(Membership *m) {
    // Starts from a default Membership, so fields with no stored setting keep their defaults.
    // joined becomes true only if the "joined" key names a domain row that still exists.
    return run([&]() -> DWORD {
        *m = Membership();
        std::string joined = setting("joined");
        if (!joined.empty() && read_domain(joined, &m->domain)) m->joined = true;
        // An absent "reachable" counts as reachable; only the exact text "0" written by
        // set_reachable means unreachable.
        m->reachable = setting("reachable") != "0";
        std::string f = setting("failure");
        // set_reachable stores the NTSTATUS as its unsigned decimal, so strtoul recovers the same
        // bits.
        if (!f.empty()) m->failure = static_cast<NTSTATUS>(strtoul(f.c_str(), nullptr, 10));
        std::string e = setting("logon_error");
        // "0" and an absent key both leave logon_error at its default.
        if (!e.empty() && e != "0") m->logon_error = static_cast<DWORD>(strtoul(e.c_str(), nullptr, 10));
        return ERROR_SUCCESS;
    });
}

// Both parts are folded, so lookups ignore case; an empty domain finds local accounts.
DWORD find_account(WStringView domain, WStringView name, AccountRow *out) {
    return run([&]() -> DWORD {
        Stmt q(db(), "SELECT " ACCOUNT_COLUMNS " FROM accounts WHERE domain_key=?1 AND name_key=?2");
        q.text(1, fold(domain)).text(2, fold(name));
        if (!q.step()) return ERROR_NONE_MAPPED;
        *out = read_row(q);
        return ERROR_SUCCESS;
    });
}

// SIDs are compared as stored text, without folding.
DWORD find_account_by_sid(const std::string &sid, AccountRow *out) {
    return run([&]() -> DWORD {
        Stmt q(db(), "SELECT " ACCOUNT_COLUMNS " FROM accounts WHERE sid=?1");
        q.text(1, sid);
        if (!q.step()) return ERROR_NONE_MAPPED;
        *out = read_row(q);
        return ERROR_SUCCESS;
    });
}

DWORD find_account_by_upn(const DomainRow &d, WStringView upn, AccountRow *out) {
    return run([&]() -> DWORD {
        {
            // The explicit UPN is tried first. The upn_key<>'' guard keeps an empty lookup from
            // matching accounts that have no UPN.
            Stmt q(db(), "SELECT " ACCOUNT_COLUMNS " FROM accounts WHERE domain_key=?1 AND upn_key=?2 AND upn_key<>''");
            q.text(1, fold(d.flat)).text(2, fold(upn));
            if (q.step()) {
                *out = read_row(q);
                return ERROR_SUCCESS;
            }
        }
        // The implicit UPN: the account name at the domain's DNS name.
        size_t at = upn.rfind(u'@');
        if (at == WStringView::npos || at == 0 || !same_name(upn.substr(at + 1), d.dns)) return ERROR_NONE_MAPPED;
        Stmt q(db(), "SELECT " ACCOUNT_COLUMNS " FROM accounts WHERE domain_key=?1 AND name_key=?2");
        q.text(1, fold(d.flat)).text(2, fold(upn.substr(0, at)));
        if (!q.step()) return ERROR_NONE_MAPPED;
        *out = read_row(q);
        return ERROR_SUCCESS;
    });
}

DWORD list_accounts(WStringView domain, bool all, std::vector<AccountRow> *out) {
    return run([&]() -> DWORD {
        out->clear();
        // domain_key<>'' is 0 for local rows, so when all is set the local accounts come first,
        // each part in creation order.
        Stmt q(db(), all ? "SELECT " ACCOUNT_COLUMNS " FROM accounts ORDER BY domain_key<>'', id"
                         : "SELECT " ACCOUNT_COLUMNS " FROM accounts WHERE domain_key=?1 ORDER BY id");
        if (!all) q.text(1, fold(domain));
        while (q.step()) out->push_back(read_row(q));
        return ERROR_SUCCESS;
    });
}

DWORD add_account(WStringView domain, WStringView name, WStringView password, WStringView upn, const std::string &sid,
                  DWORD flags, std::string *sid_out) {
    return run([&]() -> DWORD {
        Txn t(db());
        WString stored_domain;
        std::string new_sid = sid;
        // A local account without a given SID takes its RID from the machine counter, raised to
        // 1001 if absent or lower. add_group advances the same counter, so users and groups made
        // by these two functions get distinct RIDs.
        if (domain.empty()) {
            if (new_sid.empty()) {
                // strtoll of an empty setting gives 0, which the floor then raises.
                int64_t rid = strtoll(setting("next_rid").c_str(), nullptr, 10);
                if (rid < kFirstLocalRid) rid = kFirstLocalRid;
                new_sid = setting("machine_sid") + "-" + std::to_string(rid);
                put_setting("next_rid", std::to_string(rid + 1));
            }
        } else {
            DomainRow d;
            // Only the joined domain accepts new accounts. stored_domain takes the domain row's
            // flat spelling, so the stored domain column matches what join_domain wrote rather
            // than the caller's case.
            if (setting("joined") != fold(domain) || !read_domain(fold(domain), &d)) return ERROR_NO_SUCH_DOMAIN;
            stored_domain = d.flat;
            if (new_sid.empty()) {
                Stmt q(db(), "SELECT next_rid FROM domains WHERE flat_key=?1");
                q.text(1, fold(domain));
                // The domain row's own counter gives the RID; kFirstDomainRid is used only if the
                // SELECT returns no row.
                int64_t rid = q.step() ? q.col_i64(0) : kFirstDomainRid;
                new_sid = d.sid + "-" + std::to_string(rid);
                Stmt u(db(), "UPDATE domains SET next_rid=?2 WHERE flat_key=?1");
                u.text(1, fold(domain)).i64(2, rid + 1).step();
            }
            // UPN uniqueness is checked only within the domain and only for domain accounts; local
            // accounts are stored with whatever UPN is passed.
            if (!upn.empty()) {
                Stmt q(db(), "SELECT 1 FROM accounts WHERE domain_key=?1 AND upn_key=?2");
                q.text(1, fold(domain)).text(2, fold(upn));
                if (q.step()) return ERROR_USER_EXISTS;
            }
        }
        // A local name that matches a group is refused with ERROR_ALIAS_EXISTS; add_group makes
        // the mirror check against local users.
        if (domain.empty()) {
            // Users and groups of this computer share one namespace.
            Stmt q(db(), "SELECT 1 FROM local_groups WHERE name_key=?1");
            q.text(1, fold(name));
            if (q.step()) return ERROR_ALIAS_EXISTS;
        }
        {
            // One query catches both a name clash in the same domain and a SID already used by any
            // account, including an explicit sid passed by the caller.
            Stmt q(db(), "SELECT 1 FROM accounts WHERE (domain_key=?1 AND name_key=?2) OR sid=?3");
            q.text(1, fold(domain)).text(2, fold(name)).text(3, new_sid);
            if (q.step()) return ERROR_USER_EXISTS;
        }
        // The counter increments above belong to this same transaction, and t.commit() is reached
        // only after the insert.
        insert_account(stored_domain, name, password, upn, new_sid, flags);
        // New local accounts join Users, as seed_groups does for existing ones; domain accounts
        // join no group here.
        if (domain.empty()) add_membership(kUsersSid, new_sid);
        t.commit();
        // sid_out is optional and is set only after the commit.
        if (sid_out) *sid_out = new_sid;
        return ERROR_SUCCESS;
    });
}

// A null password keeps the current hash, and flags equal to PAL_ACCOUNT_KEEP_FLAGS keeps the
// current flags, so either or both can be changed.
DWORD set_account(WStringView domain, WStringView name, const WString *password, DWORD flags) {
    return run([&]() -> DWORD {
        Txn t(db());
        {
            // Checked first because an UPDATE of a missing row succeeds with no effect, which
            // would report success for an unknown user.
            Stmt q(db(), "SELECT 1 FROM accounts WHERE domain_key=?1 AND name_key=?2");
            q.text(1, fold(domain)).text(2, fold(name));
            if (!q.step()) return ERROR_NO_SUCH_USER;
        }
        if (password) {
            // A password change also replaces the salt.
            std::string salt = random_bytes(16);
            Stmt u(db(), "UPDATE accounts SET salt=?3, hash=?4 WHERE domain_key=?1 AND name_key=?2");
            u.text(1, fold(domain)).text(2, fold(name)).blob(3, salt).blob(4, hash_password(*password, salt)).step();
        }
        if (flags != PAL_ACCOUNT_KEEP_FLAGS) {
            Stmt u(db(), "UPDATE accounts SET flags=?3 WHERE domain_key=?1 AND name_key=?2");
            u.text(1, fold(domain)).text(2, fold(name)).i64(3, flags).step();
        }
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD delete_account(WStringView domain, WStringView name) {
    return run([&]() -> DWORD {
        Txn t(db());
        {
            // A deleted account leaves its groups, as on Windows.
            Stmt m(db(), "DELETE FROM group_members WHERE member_sid IN"
                         " (SELECT sid FROM accounts WHERE domain_key=?1 AND name_key=?2)");
            // This must run before the account delete, because the subquery finds the SID through
            // the account row that the next statement removes.
            m.text(1, fold(domain)).text(2, fold(name)).step();
        }
        Stmt q(db(), "DELETE FROM accounts WHERE domain_key=?1 AND name_key=?2");
        q.text(1, fold(domain)).text(2, fold(name)).step();
        // changes() counts the rows of the account DELETE just stepped, so it reflects only
        // whether the account existed; removed memberships alone do not count.
        if (!db().changes()) return ERROR_NO_SUCH_USER;
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD join_domain(WStringView flat, WStringView dns, WStringView dc, const std::string &sid) {
    DWORD r = run([&]() -> DWORD {
        Txn t(db());
        DomainRow old;
        bool had = read_domain(fold(flat), &old);
        // The SID is the caller's, else the one already stored for this domain, else a new random
        // one, so rejoining a known domain keeps its SID.
        std::string domain_sid = !sid.empty() ? sid : had ? old.sid : new_domain_sid();
        // On conflict, next_rid is left out of the update, so a rejoined domain continues its RID
        // sequence instead of restarting at kFirstDomainRid.
        Stmt q(db(), "INSERT INTO domains(flat_key, flat, dns, dc, sid, next_rid) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
                     " ON CONFLICT(flat_key) DO UPDATE SET flat=excluded.flat, dns=excluded.dns, dc=excluded.dc,"
                     " sid=excluded.sid");
        q.text(1, fold(flat)).text(2, flat).text(3, dns).text(4, dc).text(5, domain_sid).i64(6, kFirstDomainRid);
        q.step();
        // Joining marks the domain reachable and replaces any previously joined domain; the
        // earlier domain's row and accounts stay.
        put_setting("joined", fold(flat));
        put_setting("reachable", "1");
        t.commit();
        return ERROR_SUCCESS;
    });
    // The registry is written only after the database commit and outside run, so a registry
    // failure is returned while the join stays recorded.
    return r != ERROR_SUCCESS ? r : write_tcpip_domain(dns);
}

DWORD leave_domain() {
    DWORD r = run([&]() -> DWORD {
        // Only the "joined" marker is cleared. The domain row and its accounts stay, and
        // membership() then reports joined as false.
        put_setting("joined", "");
        return ERROR_SUCCESS;
    });
    return r != ERROR_SUCCESS ? r : write_tcpip_domain(u"");
}

DWORD set_reachable(bool reachable, NTSTATUS failure) {
    return run([&]() -> DWORD {
        Txn t(db());
        // Both values are written in one transaction.
        put_setting("reachable", reachable ? "1" : "0");
        put_setting("failure", std::to_string(static_cast<DWORD>(failure)));
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD set_logon_error(DWORD error) {
    return run([&]() -> DWORD {
        // Stored as decimal; membership() reads 0 back as no error.
        put_setting("logon_error", std::to_string(error));
        return ERROR_SUCCESS;
    });
}

// ---- local groups ----

namespace {

// The column order sid, name, comment must match each group SELECT. builtin compares the first
// nine characters with the built-in prefix.
GroupRow read_group(Stmt &q) {
    // Columns: sid, name, comment
    GroupRow g;
    g.sid = q.col_text(0);
    g.name = q.col_wtext(1);
    g.comment = q.col_wtext(2);
    g.builtin = g.sid.compare(0, 9, "S-1-5-32-") == 0;
    return g;
}

// Every group in the order made, and the groups each SID belongs to directly.
struct GroupGraph {
    // Kept in local_groups id order, which groups_of keeps for its output.
    std::vector<GroupRow> groups;
    std::multimap<std::string, std::string> member_of;  // member SID -> group SID

    // A snapshot of both tables taken at construction; changes made afterwards are not reflected
    // in it.
    GroupGraph() {
        Stmt g(db(), "SELECT sid, name, comment FROM local_groups ORDER BY id");
        while (g.step()) groups.push_back(read_group(g));
        Stmt m(db(), "SELECT member_sid, group_sid FROM group_members");
        while (m.step()) member_of.emplace(m.col_text(0), m.col_text(1));
    }
    // The SIDs of the groups sid belongs to (transitively with indirect).
    std::set<std::string> above(const std::string &sid, bool indirect) const {
        // Depth-first walk with an explicit stack. seen records each group once, so membership
        // cycles cannot loop. With indirect false nothing is pushed, so only direct groups are
        // collected. The starting sid is not included unless a cycle leads back to it.
        std::set<std::string> seen;
        std::vector<std::string> todo{sid};
        while (!todo.empty()) {
            std::string at = todo.back();
            todo.pop_back();
            auto [b, e] = member_of.equal_range(at);
            for (auto it = b; it != e; ++it)
                if (seen.insert(it->second).second && indirect) todo.push_back(it->second);
        }
        return seen;
    }
};

}  // namespace

DWORD find_group(WStringView name, GroupRow *out) {
    return run([&]() -> DWORD {
        Stmt q(db(), "SELECT sid, name, comment FROM local_groups WHERE name_key=?1");
        // The name is folded, so the lookup ignores case.
        q.text(1, fold(name));
        if (!q.step()) return ERROR_NONE_MAPPED;
        *out = read_group(q);
        return ERROR_SUCCESS;
    });
}

DWORD find_group_by_sid(const std::string &sid, GroupRow *out) {
    return run([&]() -> DWORD {
        Stmt q(db(), "SELECT sid, name, comment FROM local_groups WHERE sid=?1");
        q.text(1, sid);
        if (!q.step()) return ERROR_NONE_MAPPED;
        *out = read_group(q);
        return ERROR_SUCCESS;
    });
}

DWORD add_group(WStringView name, WStringView comment, std::string *sid_out) {
    return run([&]() -> DWORD {
        Txn t(db());
        {
            // A local user with this name gives NERR_UserExists, the mirror of add_account's group
            // check.
            Stmt q(db(), "SELECT 1 FROM accounts WHERE domain_key='' AND name_key=?1");
            q.text(1, fold(name));
            if (q.step()) return NERR_UserExists;
        }
        {
            Stmt q(db(), "SELECT 1 FROM local_groups WHERE name_key=?1");
            q.text(1, fold(name));
            if (q.step()) return ERROR_ALIAS_EXISTS;
        }
        // Same counter and floor as add_account's local path. For example, next_rid "1005" gives
        // the group M-1005 and stores "1006".
        int64_t rid = strtoll(setting("next_rid").c_str(), nullptr, 10);
        if (rid < kFirstLocalRid) rid = kFirstLocalRid;
        std::string sid = setting("machine_sid") + "-" + std::to_string(rid);
        put_setting("next_rid", std::to_string(rid + 1));
        Stmt q(db(), "INSERT INTO local_groups(sid, name, name_key, comment) VALUES(?1, ?2, ?3, ?4)");
        q.text(1, sid).text(2, name).text(3, fold(name)).text(4, comment).step();
        t.commit();
        if (sid_out) *sid_out = sid;
        return ERROR_SUCCESS;
    });
}

DWORD change_members(const std::string &group_sid, const std::vector<std::string> &members, bool remove) {
    return run([&]() -> DWORD {
        Txn t(db());
        // The graph and holders are computed once, before any change. For example, if A is in B
        // and B is in C, the holders of A are {B, C}, so adding C to A fails with
        // ERROR_INVALID_MEMBER.
        GroupGraph graph;
        // Groups that already hold this group, directly or not: none of them may become its member.
        std::set<std::string> holders = graph.above(group_sid, true);
        for (const std::string &m : members) {
            Stmt q(db(), "SELECT 1 FROM group_members WHERE group_sid=?1 AND member_sid=?2");
            q.text(1, group_sid).text(2, m);
            bool is_member = q.step();
            if (remove) {
                // An error partway through the list returns before t.commit() is reached,
                // including for members handled earlier in the loop.
                if (!is_member) return ERROR_MEMBER_NOT_IN_ALIAS;
                Stmt d(db(), "DELETE FROM group_members WHERE group_sid=?1 AND member_sid=?2");
                d.text(1, group_sid).text(2, m).step();
            } else {
                // Members are not checked to exist as accounts or groups; any SID text is
                // accepted.
                if (m == group_sid || holders.count(m)) return ERROR_INVALID_MEMBER;
                if (is_member) return ERROR_MEMBER_IN_ALIAS;
                add_membership(group_sid, m);
            }
        }
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD groups_of(const std::string &sid, bool indirect, std::vector<GroupRow> *out) {
    return run([&]() -> DWORD {
        out->clear();
        GroupGraph graph;
        // The output follows group creation order from graph.groups, not traversal order.
        std::set<std::string> above = graph.above(sid, indirect);
        for (const GroupRow &g : graph.groups)
            if (above.count(g.sid)) out->push_back(g);
        return ERROR_SUCCESS;
    });
}

// ---- sessions ----

namespace {

// Columns are id, account, state, flags, in the order both session SELECTs list them.
SessionRow read_session(Stmt &q) {
    SessionRow r;
    r.id = static_cast<DWORD>(q.col_i64(0));
    r.account = q.col_wtext(1);
    r.state = static_cast<DWORD>(q.col_i64(2));
    r.flags = static_cast<DWORD>(q.col_i64(3));
    return r;
}

}  // namespace

DWORD set_session(const SessionRow &row) {
    return run([&]() -> DWORD {
        // Upsert keyed by the caller's session id: a row is created or fully replaced.
        Stmt q(db(), "INSERT INTO sessions(id, account, state, flags) VALUES(?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE"
                     " SET account=excluded.account, state=excluded.state, flags=excluded.flags");
        q.i64(1, row.id).text(2, row.account).i64(3, row.state).i64(4, row.flags).step();
        return ERROR_SUCCESS;
    });
}

DWORD delete_session(DWORD id) {
    return run([&]() -> DWORD {
        Stmt q(db(), "DELETE FROM sessions WHERE id=?1");
        q.i64(1, id).step();
        // changes() tells whether a row with that id existed.
        return db().changes() ? ERROR_SUCCESS : ERROR_NOT_FOUND;
    });
}

DWORD find_session(DWORD id, SessionRow *out) {
    return run([&]() -> DWORD {
        Stmt q(db(), "SELECT id, account, state, flags FROM sessions WHERE id=?1");
        q.i64(1, id);
        if (!q.step()) return ERROR_NOT_FOUND;
        *out = read_session(q);
        return ERROR_SUCCESS;
    });
}

DWORD list_sessions(std::vector<SessionRow> *out) {
    return run([&]() -> DWORD {
        out->clear();
        Stmt q(db(), "SELECT id, account, state, flags FROM sessions ORDER BY id");
        while (q.step()) out->push_back(read_session(q));
        return ERROR_SUCCESS;
    });
}

// ---- cached logons ----

DWORD put_cached_logon(const std::string &sid, WStringView password, DWORD keep) {
    return run([&]() -> DWORD {
        Txn t(db());
        {
            // Removing the SID's previous row first makes the reinserted row take a new, highest
            // AUTOINCREMENT id, so that SID moves to newest.
            Stmt d(db(), "DELETE FROM cached_logons WHERE sid=?1");
            d.text(1, sid).step();
        }
        // A new row takes the next id: the newest logon is the highest.
        if (keep) {
            std::string salt = random_bytes(16);
            Stmt q(db(), "INSERT INTO cached_logons(sid, salt, verifier) VALUES(?1, ?2, ?3)");
            q.text(1, sid).blob(2, salt).blob(3, hash_password(password, salt)).step();
        }
        Stmt trim(db(), "DELETE FROM cached_logons WHERE id NOT IN (SELECT id FROM cached_logons ORDER BY id DESC"
                        " LIMIT ?1)");
        // Keeps only the keep newest rows across all SIDs; keep 0 inserts nothing and deletes
        // every row. For example, keep 3 with rows 4, 7 and 9 plus new row 10 deletes row 4.
        trim.i64(1, keep).step();
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD find_cached_logon(const std::string &sid, DWORD keep, CachedLogon *out) {
    return run([&]() -> DWORD {
        // Looks only among the keep newest rows, so a smaller keep hides older entries even before
        // the next trim.
        Stmt q(db(), "SELECT salt, verifier FROM (SELECT sid, salt, verifier FROM cached_logons ORDER BY id DESC"
                     " LIMIT ?2) WHERE sid=?1");
        q.text(1, sid).i64(2, keep);
        if (!q.step()) return ERROR_NOT_FOUND;
        out->salt = q.col_blob(0);
        out->verifier = q.col_blob(1);
        return ERROR_SUCCESS;
    });
}

// ---- account rights ----

DWORD add_rights(const std::string &sid, const std::vector<WString> &rights) {
    return run([&]() -> DWORD {
        Txn t(db());
        for (const WString &r : rights) {
            // right_key is folded, so a right that differs only in case is ignored and the first
            // spelling stays in name.
            Stmt q(db(), "INSERT OR IGNORE INTO account_rights(sid, right_key, name) VALUES(?1, ?2, ?3)");
            q.text(1, sid).text(2, fold(r)).text(3, r).step();
        }
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD remove_rights(const std::string &sid, const std::vector<WString> &rights, bool all) {
    return run([&]() -> DWORD {
        Txn t(db());
        {
            Stmt held(db(), "SELECT COUNT(*) FROM account_rights WHERE sid=?1");
            held.text(1, sid);
            // Fails only when the SID holds no rights at all; removing a right it does not hold is
            // otherwise not an error.
            if (!held.step() || held.col_i64(0) == 0) return ERROR_FILE_NOT_FOUND;
        }
        if (all) {
            Stmt q(db(), "DELETE FROM account_rights WHERE sid=?1");
            q.text(1, sid).step();
        }
        // With all, the rows are already gone and an empty list is iterated, so rights is ignored.
        for (const WString &r : all ? std::vector<WString>() : rights) {
            Stmt q(db(), "DELETE FROM account_rights WHERE sid=?1 AND right_key=?2");
            q.text(1, sid).text(2, fold(r)).step();
        }
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD list_rights(const std::string &sid, std::vector<WString> *out) {
    return run([&]() -> DWORD {
        out->clear();
        // Rights come back in the order they were added, with their stored spelling.
        Stmt q(db(), "SELECT name FROM account_rights WHERE sid=?1 ORDER BY id");
        q.text(1, sid);
        while (q.step()) out->push_back(q.col_wtext(0));
        return ERROR_SUCCESS;
    });
}

}  // namespace pal::acct
