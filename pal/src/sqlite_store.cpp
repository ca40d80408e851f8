// The SQLite stores of the simulated machine: connecting, locking, retrying, statements and transactions
// (internal/sqlite_store.h). The facilities' schemas and queries live with the facilities.
#include "internal/sqlite_store.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <vector>

#include "internal/object.h"  // on_reset
#include "internal/paths.h"
#include "internal/utf.h"

namespace pal::sql {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBusyTimeoutMs = 10000;
constexpr int kAttempts = 3;  // each one has already waited out the busy timeout
// How long one run() waits in all for the writers queued before it.
constexpr auto kQueueWait = std::chrono::milliseconds(kAttempts * kBusyTimeoutMs);

// The writers' queue, "<file>-queue" beside the database, its first page mapped by every process: a ticket
// lock. A writer takes the next ticket and waits until `serving` reaches it; giving up its turn moves `serving`
// on. From kSlotsAt on, one byte per ticket, locked by its writer from taking the ticket until it gives up its
// turn: the lock belongs to the open file description, so the kernel drops it with the process, and a ticket
// whose byte is free is a writer that died (or gave up waiting), which the writers after it pass over.
struct QueuePage {
    uint64_t next;      // the next ticket
    uint64_t serving;   // the ticket whose turn it is
    uint32_t moves;     // counts the moves of `serving`; waiters sleep on it (a futex)
    uint32_t sleepers;  // waiters asleep, so that a turn nobody waits for ends without a wake-up call
};
constexpr size_t kQueuePage = 4096;
constexpr off_t kSlotsAt = kQueuePage;
constexpr uint64_t kSlots = uint64_t(1) << 40;  // tickets wrap round here, far beyond any queue's length
// A writer that dies wakes nobody: a waiter looks again this often. A ticket before it whose byte is still free
// after this long is not a writer about to lock it.
constexpr auto kRecheck = std::chrono::milliseconds(100);

off_t slot_of(uint64_t ticket) { return kSlotsAt + static_cast<off_t>(ticket % kSlots); }

bool set_lock(int fd, short type, off_t at) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    while (fcntl(fd, F_OFD_SETLK, &fl) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool slot_free(int fd, uint64_t ticket) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = slot_of(ticket);
    fl.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
}

// Moves the turn from `from` to the next ticket (unless another writer already has) and wakes the sleepers.
void move_on(QueuePage *q, uint64_t from) {
    __atomic_compare_exchange_n(&q->serving, &from, from + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&q->moves, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&q->sleepers, __ATOMIC_SEQ_CST))
        syscall(SYS_futex, &q->moves, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps until `serving` moves, or for the longest given.
void sleep_on(QueuePage *q, uint32_t seen, Clock::duration most) {
    long long ns = std::chrono::nanoseconds(most).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    syscall(SYS_futex, &q->moves, FUTEX_WAIT, seen, &ts, nullptr, 0);
}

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

// The queue file is made 0600 like the database, and opened and mapped with the connection.
bool open_queue(const std::string &path, int *fd, void **page) {
    if (!create_private(path)) return false;
    *fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0) return false;
    struct stat st;
    if (::fstat(*fd, &st) == 0 && (st.st_size >= static_cast<off_t>(kQueuePage) || ::ftruncate(*fd, kQueuePage) == 0)) {
        *page = ::mmap(nullptr, kQueuePage, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
        if (*page != MAP_FAILED) return true;
    }
    ::close(*fd);
    return false;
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
    if (queue_) ::munmap(queue_, kQueuePage);
    queue_ = nullptr;
    if (queue_fd_ >= 0) ::close(queue_fd_);
    queue_fd_ = -1;
    file_id_ = 0;
}

void Store::exec(const char *sql) {
    int rc;
    if (sqlite3_get_autocommit(db_)) {
        sqlite3_busy_timeout(db_, 0);
        rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        if (is_busy(rc)) {
            Turn turn;
            turn.take(*this);
            rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        }
    } else {
        rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    }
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
    int queue_fd;
    void *queue;
    if (!open_queue(path + "-queue", &queue_fd, &queue)) return errors_.cant_open;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        ::munmap(queue, kQueuePage);
        ::close(queue_fd);
        return errors_.cant_open;
    }
    // The writers take turns in the queue; this wait is for what does not queue (the first opener laying out
    // the file, a writer whose wait in the queue ran out).
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    db_ = db;
    queue_fd_ = queue_fd;
    queue_ = queue;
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
        deadline_ = Clock::now() + kQueueWait;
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

// ---- Turn ----

void Turn::take(Store &store) {
    int fd = store.queue_fd_;
    auto *q = static_cast<QueuePage *>(store.queue_);
    if (store.turn_ || !q) return;
    uint64_t ticket = __atomic_fetch_add(&q->next, 1, __ATOMIC_SEQ_CST);
    bool placed = set_lock(fd, F_WRLCK, slot_of(ticket));
    Clock::time_point since{};  // of the first wait
    for (;;) {
        // Counted asleep before looking, so that a writer moving the turn on meanwhile wakes this one.
        __atomic_add_fetch(&q->sleepers, 1, __ATOMIC_SEQ_CST);
        uint32_t seen = __atomic_load_n(&q->moves, __ATOMIC_SEQ_CST);
        uint64_t serving = __atomic_load_n(&q->serving, __ATOMIC_SEQ_CST);
        // Its turn, or past it: the others took it for a dead writer's (SQLite's lock still keeps writers apart).
        if (static_cast<int64_t>(serving - ticket) >= 0) {
            __atomic_sub_fetch(&q->sleepers, 1, __ATOMIC_SEQ_CST);
            break;
        }
        Clock::time_point now = Clock::now();
        if (since == Clock::time_point{}) since = now;
        if (now - since >= kRecheck && slot_free(fd, serving)) {
            __atomic_sub_fetch(&q->sleepers, 1, __ATOMIC_SEQ_CST);
            move_on(q, serving);
            continue;
        }
        if (now >= store.deadline_) {
            __atomic_sub_fetch(&q->sleepers, 1, __ATOMIC_SEQ_CST);
            if (placed) set_lock(fd, F_UNLCK, slot_of(ticket));  // the writers after pass this ticket over
            throw Error{SQLITE_BUSY};
        }
        sleep_on(q, seen, std::min<Clock::duration>(store.deadline_ - now, kRecheck));
        __atomic_sub_fetch(&q->sleepers, 1, __ATOMIC_SEQ_CST);
    }
    store_ = &store;
    ticket_ = ticket;
    placed_ = placed;
    store.turn_ = true;
}

void Turn::release() {
    if (!store_) return;
    auto *q = static_cast<QueuePage *>(store_->queue_);
    if (placed_) set_lock(store_->queue_fd_, F_UNLCK, slot_of(ticket_));
    move_on(q, ticket_);
    store_->turn_ = false;
    store_ = nullptr;
}

// ---- Stmt ----

Stmt::Stmt(Store &store, const char *sql) : store_(store) {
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
    if (!turn_.held() && !sqlite3_stmt_readonly(st_) && sqlite3_get_autocommit(store_.db_)) turn_.take(store_);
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
    turn_.take(store);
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
    turn_.release();
}

Snapshot::Snapshot(Store &store) : store_(store), own_(sqlite3_get_autocommit(store.handle()) != 0) {
    if (own_) Stmt(store, "BEGIN").step();
}

Snapshot::~Snapshot() {
    if (own_) sqlite3_exec(store_.handle(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace pal::sql
