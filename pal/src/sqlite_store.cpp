// The SQLite stores of the simulated machine: connecting, locking, retrying, statements and transactions
// (internal/sqlite_store.h). The facilities' schemas and queries live with the facilities.
#include "internal/sqlite_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "internal/object.h"  // on_reset
#include "internal/paths.h"
#include "internal/utf.h"

namespace pal::sql {

namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kAttempts = 3;  // each one has already waited out the busy timeout

// Every store of the process, for the reset hook and the exit handler.
struct AllStores {
    std::mutex mu;
    std::vector<Store *> list;
};
AllStores &all_stores() {
    static auto *a = new AllStores;  // never destroyed: stores are closed at exit, after static destructors
    return *a;
}

void close_all() {
    std::vector<Store *> list;
    {
        AllStores &a = all_stores();
        std::lock_guard<std::mutex> g(a.mu);
        list = a.list;
    }
    for (Store *s : list) s->close();
}

void enroll(Store *s) {
    AllStores &a = all_stores();
    std::lock_guard<std::mutex> g(a.mu);
    if (a.list.empty()) {
        on_reset(close_all);
        // The last connection to close folds the log into the database, so the next opener starts clean.
        atexit(close_all);
    }
    a.list.push_back(s);
}

// The machine's databases hold password hashes, keys and protected settings: a new one is made here, readable
// by the host user alone whatever the umask, before SQLite opens it (SQLite would make it 0644 and gives its log
// and shared-memory files the database's mode).
bool create_private(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST;
    bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

bool is_busy(int rc) {
    int base = rc & 0xff;
    return base == SQLITE_BUSY || base == SQLITE_LOCKED;
}

}  // namespace

// ---- Store ----

Store::Store(const char *file, void (*setup)(Store &), const Errors &errors)
    : file_(file), setup_(setup), errors_(errors) {
    enroll(this);
}

void Store::close() {
    std::lock_guard<std::mutex> g(mu_);
    close_locked();
}

void Store::close_locked() {
    for (auto &[sql, c] : stmts_) sqlite3_finalize(c.st);
    stmts_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    file_id_ = 0;
}

void Store::exec(const char *sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw Error{rc};
}

int64_t Store::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Store::changes() const { return sqlite3_changes(db_); }

DWORD Store::error_for(int rc, bool connecting) const {
    switch (rc & 0xff) {
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return errors_.busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return errors_.corrupt;
    default: return connecting ? errors_.cant_open : errors_.failed;
    }
}

// With mu_ held. The machine root changes only with PalResetProcessState, which closes the connection: an open
// one is on the right file. A failed setup closes the connection again and throws its Error.
DWORD Store::connect() {
    if (db_) return ERROR_SUCCESS;
    std::string root = machine_root();
    if (root.empty()) return errors_.no_root;
    std::string path = root + "/" + file_;
    if (!create_private(path)) return errors_.cant_open;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return errors_.cant_open;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    db_ = db;
    file_id_ = file_ids_.emplace(path, static_cast<uint32_t>(file_ids_.size() + 1)).first->second;
    try {
        // The simulated machine must survive its processes crashing, not the host losing power: no fsyncs.
        exec("PRAGMA synchronous=OFF");
        exec("PRAGMA journal_mode=WAL");
        // A short log keeps the recovery that the next process to open the database may run cheap.
        exec("PRAGMA wal_autocheckpoint=200");
        setup_(*this);
    } catch (...) {
        close_locked();
        throw;
    }
    return ERROR_SUCCESS;
}

DWORD Store::run_locked(DWORD (*fn)(void *), void *ctx) {
    DWORD saved = GetLastError();
    DWORD r = ERROR_INTERNAL_ERROR;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (int attempt = 1;; ++attempt) {
            bool connecting = true;
            try {
                r = connect();
                connecting = false;
                if (r == ERROR_SUCCESS) r = fn(ctx);
                break;
            } catch (const Error &e) {
                if (is_busy(e.rc) && attempt < kAttempts) continue;
                r = error_for(e.rc, connecting);
                if (!is_busy(e.rc)) close_locked();  // start from a fresh connection next time
                break;
            } catch (const std::bad_alloc &) {
                r = ERROR_NOT_ENOUGH_MEMORY;
                break;
            }
        }
    }
    SetLastError(saved);
    return r;
}

// ---- Stmt ----

Stmt::Stmt(Store &store, const char *sql) {
    auto it = store.stmts_.find(std::string_view(sql));
    if (it != store.stmts_.end() && !it->second.in_use) {
        st_ = it->second.st;
    } else {
        bool cache = it == store.stmts_.end();  // else the cached one is running: this one is private
        int rc = sqlite3_prepare_v3(store.db_, sql, -1, cache ? SQLITE_PREPARE_PERSISTENT : 0, &st_, nullptr);
        if (rc != SQLITE_OK) throw Error{rc};
        if (!cache) return;
        it = store.stmts_.emplace(sql, Store::Cached{st_, false}).first;
    }
    in_use_ = &it->second.in_use;
    *in_use_ = true;
}

Stmt::~Stmt() {
    if (!in_use_) {
        sqlite3_finalize(st_);
        return;
    }
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    *in_use_ = false;
}

Stmt &Stmt::check(int rc) {
    if (rc != SQLITE_OK) throw Error{rc};
    return *this;
}

Stmt &Stmt::i64(int i, int64_t v) { return check(sqlite3_bind_int64(st_, i, v)); }
Stmt &Stmt::text(int i, std::string_view v) {
    return check(sqlite3_bind_text64(st_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Stmt &Stmt::text(int i, WStringView v) { return text(i, std::string_view(utf16_to_utf8(v))); }
Stmt &Stmt::blob(int i, const void *p, size_t n) {
    return check(sqlite3_bind_blob64(st_, i, n ? p : "", n, SQLITE_TRANSIENT));
}
Stmt &Stmt::null(int i) { return check(sqlite3_bind_null(st_, i)); }

bool Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Error{rc};
}

int64_t Stmt::col_i64(int c) const { return sqlite3_column_int64(st_, c); }
bool Stmt::col_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
std::string Stmt::col_text(int c) const {
    const unsigned char *p = sqlite3_column_text(st_, c);
    return p ? std::string(reinterpret_cast<const char *>(p), sqlite3_column_bytes(st_, c)) : std::string();
}
WString Stmt::col_wtext(int c) const { return utf8_to_utf16(col_text(c)); }
std::string Stmt::col_blob(int c) const {
    const void *p = sqlite3_column_blob(st_, c);
    return p ? std::string(static_cast<const char *>(p), sqlite3_column_bytes(st_, c)) : std::string();
}

// ---- transactions ----

Txn::Txn(Store &store) : store_(store) {
    sqlite3 *db = store.handle();
    if (!sqlite3_get_autocommit(db) && sqlite3_txn_state(db, nullptr) != SQLITE_TXN_WRITE) Stmt(store, "COMMIT").step();
    Stmt(store, "BEGIN IMMEDIATE").step();
}

Txn::~Txn() {
    if (!done_) sqlite3_exec(store_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Txn::commit() {
    Stmt(store_, "COMMIT").step();
    done_ = true;
}

Snapshot::Snapshot(Store &store) : store_(store), own_(sqlite3_get_autocommit(store.handle()) != 0) {
    if (own_) Stmt(store, "BEGIN").step();
}

Snapshot::~Snapshot() {
    if (own_) sqlite3_exec(store_.handle(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace pal::sql
