// The SQLite databases of the simulated machine ($PAL_ROOT/<file>): the registry, accounts, stored credentials
// and whatever keeps tables next. A facility declares its file, schema and error codes, and writes its queries
// with Stmt and Txn inside Store::run; connecting, locking, retrying and following the machine happen here.
//
// Each file is made readable by the host user alone (0600), and SQLite's log files beside it take its mode.
//
// One connection per process and file, used under one mutex. WAL so that readers never wait for a writer,
// BEGIN IMMEDIATE for every change so that two processes never deadlock upgrading a read. Writers take turns in
// the order they came (a Turn): SQLite's own wait for the write lock sleeps and polls, so on a busy machine the
// processes that keep changing the file would keep taking the lock between a waiter's polls, and the waiter
// could fail after all its busy timeouts. The queue file ("<file>-queue") beside the database is made 0600 too.
//
// The connection is opened on the file under machine_root() and closed by PalResetProcessState (which also
// forgets the cached root), so a process follows its tests from machine to machine; it is also closed at exit,
// so the last process to leave folds the log into the file.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include "wide_string.h"

#include "pal/types.h"

namespace pal::sql {

// What SQLite said when a call failed; thrown by everything below and caught by Store::run.
struct Error {
    int rc;
};

// The Win32 error a facility reports for each way its database can fail (running out of memory is always
// ERROR_NOT_ENOUGH_MEMORY).
struct Errors {
    DWORD no_root;    // PAL_ROOT is not set
    DWORD cant_open;  // the file would not open, or its setup failed
    DWORD busy;       // other processes kept the database locked past every wait
    DWORD corrupt;    // the file is damaged or is no database
    DWORD failed;     // a statement failed otherwise
};

class Store {
public:
    // file: the database's name under the machine root. setup: runs on each new connection (schema, seed
    // rows); it may throw Error and may use Stmt and Txn.
    Store(const char *file, void (*setup)(Store &), const Errors &errors);
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Runs f() (returning a Win32 error) with the store locked and connected, and keeps the caller's last
    // error. When the database stays busy past the busy timeout, f runs again (three times in all, all of
    // them within one bound for the wait in the writers' queue), so f must leave nothing behind when it
    // throws; a transaction it began is rolled back. Any other failure closes the connection, so the next
    // call starts from a fresh one.
    template <class F> DWORD run(F &&f) {
        using Fn = std::remove_reference_t<F>;
        return run_locked([](void *c) -> DWORD { return (*static_cast<Fn *>(c))(); }, &f);
    }

    // Inside run() only.
    sqlite3 *handle() const { return db_; }
    // Statements without parameters or rows (pragmas, a schema), which must be safe to run again. Outside a
    // transaction they queue for the write lock only when they find it taken: a schema that is already there
    // costs an opener no wait behind the writers.
    void exec(const char *sql);
    int64_t last_insert_rowid() const;
    int changes() const;  // rows the last INSERT, UPDATE or DELETE touched
    // Tells apart the files this process has had open: the same number each time it comes back to one, so
    // that a row id kept from another machine's file is never taken for one of this file.
    uint32_t file_id() const { return file_id_; }

    // Closes the connection (statements included); the next run() opens it again.
    void close();

private:
    friend class Stmt;
    friend class Turn;
    struct Cached {
        sqlite3_stmt *st = nullptr;
        bool in_use = false;
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };

    DWORD run_locked(DWORD (*fn)(void *), void *ctx);
    DWORD connect();
    void close_locked();
    DWORD error_for(int rc, bool connecting) const;

    const char *const file_;
    void (*const setup_)(Store &);
    const Errors errors_;
    std::mutex mu_;
    sqlite3 *db_ = nullptr;
    int queue_fd_ = -1;        // the writers' queue beside the file, opened with the connection
    void *queue_ = nullptr;    // its first page, mapped
    bool turn_ = false;        // this process holds its turn in it
    std::chrono::steady_clock::time_point deadline_;  // the end of this run()'s wait in the queue
    uint32_t file_id_ = 0;
    std::unordered_map<std::string, uint32_t> file_ids_;  // kept across closes
    // Every statement is prepared once per connection and kept; a statement already running (a query inside
    // the loop over its own rows) gets a second, private one.
    std::unordered_map<std::string, Cached, Hash, std::equal_to<>> stmts_;
};

// A writer's turn at the file: taken before its write lock, given up once the lock is released. The writers of
// every process take numbered tickets and are served in their order, so the lock goes round in the order they
// asked and a waiter is never overtaken; the writers after one that died pass it over. Taking a turn while the
// store already holds one does nothing.
class Turn {
public:
    Turn() = default;
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    ~Turn() { release(); }

    // Throws Error{SQLITE_BUSY} when the writers before it still hold the file at the end of the run's wait.
    void take(Store &store);
    void release();
    bool held() const { return store_ != nullptr; }

private:
    Store *store_ = nullptr;  // set while this object holds the store's turn
    uint64_t ticket_ = 0;
    bool placed_ = false;     // its byte in the queue file is locked
};

// A prepared statement of the store, reset when the scope ends. Text and blobs are copied when bound. A change
// outside a transaction is a transaction of its own: its first step queues for a turn, kept until the reset.
class Stmt {
public:
    Stmt(Store &store, const char *sql);
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    ~Stmt();

    Stmt &i64(int i, int64_t v);
    Stmt &text(int i, std::string_view v);  // UTF-8
    Stmt &text(int i, WStringView v);       // stored as UTF-8
    Stmt &blob(int i, const void *p, size_t n);
    Stmt &blob(int i, std::string_view v) { return blob(i, v.data(), v.size()); }
    Stmt &null(int i);

    // True with a row to read, false when done.
    bool step();
    int64_t col_i64(int c) const;
    bool col_null(int c) const;
    std::string col_text(int c) const;  // UTF-8 (empty for NULL)
    WString col_wtext(int c) const;
    std::string col_blob(int c) const;  // the bytes (empty for NULL)

private:
    Stmt &check(int rc);
    Store &store_;
    sqlite3_stmt *st_ = nullptr;
    bool *in_use_ = nullptr;  // null: a private statement, finalized at the end
    Turn turn_;               // destroyed after the statement is reset
};

// A write transaction (BEGIN IMMEDIATE) in the writer's turn, rolled back unless committed. Begun inside a
// Snapshot, it ends the snapshot first: a read transaction that turns into a write one would not wait for other
// writers.
class Txn {
public:
    explicit Txn(Store &store);
    Txn(const Txn &) = delete;
    Txn &operator=(const Txn &) = delete;
    ~Txn();
    void commit();

private:
    Store &store_;
    Turn turn_;  // given up after the commit or the rollback
    bool done_ = false;
};

// One read snapshot for a run of lookups: outside a transaction each statement takes the WAL read lock again,
// which is most of what a short lookup costs. Inside a transaction it does nothing.
class Snapshot {
public:
    explicit Snapshot(Store &store);
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;
    ~Snapshot();

private:
    Store &store_;
    bool own_;
};

}  // namespace pal::sql
