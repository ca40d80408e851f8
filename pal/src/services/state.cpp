// The live state of the machine's services: $PAL_ROOT/services.db, one row per service that has been started,
// and the protected passwords of service accounts.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "internal/accounts_store.h"
#include "internal/sqlite_store.h"
#include "internal/utf.h"
#include "pal/dpapi.h"
#include "services/internal.h"

namespace pal::svc {

namespace {

using sql::Stmt;
using sql::Txn;

// Creates both tables on first use. name_key holds the folded name and is the primary key, so each
// service has at most one row whatever spelling a caller uses; name keeps the spelling of the last
// write.
void setup(sql::Store &s) {
    s.exec(
        "CREATE TABLE IF NOT EXISTS status(name_key TEXT PRIMARY KEY, name TEXT NOT NULL, instance INTEGER NOT NULL,"
        " type INTEGER NOT NULL, state INTEGER NOT NULL, accepted INTEGER NOT NULL, exit_code INTEGER NOT NULL,"
        " specific INTEGER NOT NULL, checkpoint INTEGER NOT NULL, wait_hint INTEGER NOT NULL, pid INTEGER NOT NULL,"
        " owner INTEGER NOT NULL, owner_start TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS secrets(name_key TEXT PRIMARY KEY, blob BLOB NOT NULL);");
}

sql::Store &db() {
    static constexpr sql::Errors kErrors{ERROR_PATH_NOT_FOUND, ERROR_CANTOPEN, ERROR_SERVICE_DATABASE_LOCKED,
                                         ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR};
    // Allocated once and never freed, so the store stays usable from threads still running during
    // static destruction.
    static auto *s = new sql::Store("services.db", setup, kErrors);
    return *s;
}

// Every lookup, write and delete goes through this key, so names that fold alike read and write
// the same row.
std::string key(WStringView name) { return acct::fold(name); }

struct Row {
    Status st;
    std::string owner_start;
};

// The order here is the column order read_row reads by index, 0 to 11; changing one means changing
// the other.
constexpr char kColumns[] =
    "name, instance, type, state, accepted, exit_code, specific, checkpoint, wait_hint, pid, owner, owner_start";

// name_key is not selected; Status keeps only the stored spelling.
Row read_row(Stmt &q) {
    Row r;
    r.st.name = q.col_wtext(0);
    r.st.instance = static_cast<uint64_t>(q.col_i64(1));
    SERVICE_STATUS &s = r.st.status;
    s.dwServiceType = static_cast<DWORD>(q.col_i64(2));
    s.dwCurrentState = static_cast<DWORD>(q.col_i64(3));
    s.dwControlsAccepted = static_cast<DWORD>(q.col_i64(4));
    s.dwWin32ExitCode = static_cast<DWORD>(q.col_i64(5));
    s.dwServiceSpecificExitCode = static_cast<DWORD>(q.col_i64(6));
    s.dwCheckPoint = static_cast<DWORD>(q.col_i64(7));
    s.dwWaitHint = static_cast<DWORD>(q.col_i64(8));
    r.st.pid = static_cast<DWORD>(q.col_i64(9));
    r.st.owner = static_cast<DWORD>(q.col_i64(10));
    r.owner_start = q.col_text(11);
    return r;
}

// On no row, returns false and leaves *out as it was.
bool find_row(WStringView name, Row *out) {
    std::string sql = std::string("SELECT ") + kColumns + " FROM status WHERE name_key=?1";
    Stmt q(db(), sql.c_str());
    q.text(1, key(name));
    if (!q.step()) return false;
    *out = read_row(q);
    return true;
}

// An upsert that replaces every column, so callers pass a whole row, normally one read by find_row
// and then edited.
void write_row(const Row &r) {
    Stmt q(db(), "INSERT INTO status(name_key, name, instance, type, state, accepted, exit_code, specific, checkpoint,"
                 " wait_hint, pid, owner, owner_start) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"
                 " ON CONFLICT(name_key) DO UPDATE SET name=excluded.name, instance=excluded.instance,"
                 " type=excluded.type, state=excluded.state, accepted=excluded.accepted,"
                 " exit_code=excluded.exit_code, specific=excluded.specific, checkpoint=excluded.checkpoint,"
                 " wait_hint=excluded.wait_hint, pid=excluded.pid, owner=excluded.owner,"
                 " owner_start=excluded.owner_start");
    const SERVICE_STATUS &s = r.st.status;
    q.text(1, key(r.st.name)).text(2, r.st.name).i64(3, static_cast<int64_t>(r.st.instance));
    q.i64(4, s.dwServiceType).i64(5, s.dwCurrentState).i64(6, s.dwControlsAccepted).i64(7, s.dwWin32ExitCode);
    q.i64(8, s.dwServiceSpecificExitCode).i64(9, s.dwCheckPoint).i64(10, s.dwWaitHint);
    q.i64(11, r.st.pid).i64(12, r.st.owner).text(13, r.owner_start).step();
}

// A row whose answerable process has gone: nobody will ever report for that start again.
bool orphaned(const Row &r) {
    // A stopped row has nobody to report for it by design, so it is never orphaned.
    if (r.st.status.dwCurrentState == SERVICE_STOPPED) return false;
    // Owner 0 on a row that is not stopped counts as orphaned. Comparing the start time catches a
    // reused pid: a new process with the owner's pid but another start time reads as gone.
    return r.st.owner == 0 || !process_alive(static_cast<pid_t>(r.st.owner), r.owner_start);
}

// Clears the owner so orphaned() is false afterwards. The instance is kept, so later abandon_start
// or report_status calls for the same start still match the row.
void mark_stopped(Row &r, DWORD exit_code) {
    SERVICE_STATUS &s = r.st.status;
    s.dwCurrentState = SERVICE_STOPPED;
    s.dwControlsAccepted = 0;
    s.dwWin32ExitCode = exit_code;
    s.dwServiceSpecificExitCode = 0;
    s.dwCheckPoint = 0;
    s.dwWaitHint = 0;
    r.st.pid = 0;
    r.st.owner = 0;
    r.owner_start.clear();
}

// Reads a row, settling an orphaned start first (in a write transaction, so two processes settle it once).
DWORD current(WStringView name, Row *out, bool *found) {
    // The first read takes no write transaction, which keeps the common case cheap. Only an
    // orphaned row takes the transaction and is read again, because another process may have
    // settled it, or claimed a new start, between the two reads.
    return db().run([&]() -> DWORD {
        *found = find_row(name, out);
        if (!*found || !orphaned(*out)) return ERROR_SUCCESS;
        Txn t(db());
        *found = find_row(name, out);
        if (*found && orphaned(*out)) {
            mark_stopped(*out, ERROR_PROCESS_ABORTED);
            write_row(*out);
        }
        t.commit();
        return ERROR_SUCCESS;
    });
}

// Never 0, since 0 means never started. When RAND_bytes fails, the pid shifted left by 20 is used;
// pid 1234 gives 1293942784.
uint64_t new_instance() {
    uint64_t v = 0;
    while (v == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v) != 1) v = static_cast<uint64_t>(getpid()) << 20;
        // Clearing the top bit keeps the value a positive int64, so it reads back unchanged
        // through col_i64.
        v &= 0x7FFFFFFFFFFFFFFFull;  // SQLite integers are signed
    }
    return v;
}

// Reads the whole file in 1024-byte chunks. It is empty when the file cannot be opened, and holds
// what was read so far if a read fails.
std::string read_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// The blob points into s, so s must outlive it and must not be resized while the blob is in use.
DATA_BLOB blob_of(std::string &s) { return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE *>(s.data())}; }

}  // namespace

std::string process_start_time(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // Searches for the last ')' because the command name in parentheses may itself contain spaces
    // or ')'.
    size_t p = stat.rfind(')');
    if (p == std::string::npos || p + 2 >= stat.size()) return {};
    // Fields after the command: state (3rd) ... starttime (22nd).
    char state = stat[p + 2];
    // Zombie and dead processes give an empty time, so process_alive reads them as gone.
    if (state == 'Z' || state == 'X') return {};
    size_t at = p + 2;
    // at starts on field 3 (state). Each pass skips one space, so after the pass for field 21, at
    // is on field 22, starttime.
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return {};
        ++at;
    }
    size_t end = stat.find(' ', at);
    return stat.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool process_alive(pid_t pid, const std::string &start_time) {
    if (pid <= 0) return false;
    std::string now = process_start_time(pid);
    // An empty start_time accepts any live process with that pid.
    return !now.empty() && (start_time.empty() || now == start_time);
}

DWORD status_of(WStringView name, Status *out) {
    Row r;
    bool found = false;
    if (DWORD e = current(name, &r, &found)) return e;
    if (found) {
        *out = r.st;
    } else {
        *out = Status();
        // A service without a row reads as the default Status: stopped, instance 0, with the asked
        // name.
        out->name = WString(name);
    }
    return ERROR_SUCCESS;
}

DWORD all_status(std::vector<Status> *out) {
    std::vector<WString> names;
    // Names are collected first, then each is read through status_of, so orphaned rows are settled
    // one by one. A row that vanished in between comes back as a default stopped Status.
    DWORD e = db().run([&]() -> DWORD {
        Stmt q(db(), "SELECT name FROM status ORDER BY name_key");
        while (q.step()) names.push_back(q.col_wtext(0));
        return ERROR_SUCCESS;
    });
    if (e) return e;
    out->clear();
    for (const WString &n : names) {
        Status s;
        if (status_of(n, &s) == ERROR_SUCCESS) out->push_back(s);
    }
    return ERROR_SUCCESS;
}

DWORD claim_start(WStringView name, uint64_t *instance) {
    return db().run([&]() -> DWORD {
        // The transaction makes check-and-claim atomic, so of two concurrent starters only one
        // gets the row.
        Txn t(db());
        Row r;
        if (find_row(name, &r)) {
            // The orphan is marked stopped only in memory. The write below replaces it anyway,
            // with a new instance.
            if (orphaned(r)) mark_stopped(r, ERROR_PROCESS_ABORTED);
            if (r.st.status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
        }
        r.st.name = WString(name);
        r.st.instance = new_instance();
        // Start pending with a 2000 ms wait hint.
        r.st.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
        r.st.pid = 0;
        // The starter answers for the start until record_process hands it to the service's
        // process.
        r.st.owner = static_cast<DWORD>(getpid());
        r.owner_start = process_start_time(getpid());
        write_row(r);
        t.commit();
        *instance = r.st.instance;
        return ERROR_SUCCESS;
    });
}

DWORD record_process(WStringView name, uint64_t instance, pid_t pid) {
    return db().run([&]() -> DWORD {
        Txn t(db());
        Row r;
        // A different instance means a newer start has replaced this one.
        if (!find_row(name, &r) || r.st.instance != instance) return ERROR_INVALID_HANDLE;
        // A start already stopped, for instance abandoned by the starter, is left as is and still
        // reports success.
        if (r.st.status.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
        std::string start = process_start_time(pid);
        // The process has already ended, so it cannot answer for the state.
        if (start.empty()) return ERROR_PROCESS_ABORTED;
        r.st.pid = static_cast<DWORD>(pid);
        r.st.owner = static_cast<DWORD>(pid);
        r.owner_start = start;
        write_row(r);
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD abandon_start(WStringView name, uint64_t instance, DWORD exit_code) {
    return db().run([&]() -> DWORD {
        Txn t(db());
        Row r;
        // A start that has since been replaced is not touched, so a late failure never stops a
        // newer start.
        if (!find_row(name, &r) || r.st.instance != instance) return ERROR_SUCCESS;
        mark_stopped(r, exit_code);
        write_row(r);
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD report_status(WStringView name, uint64_t instance, const SERVICE_STATUS &status) {
    return db().run([&]() -> DWORD {
        Txn t(db());
        Row r;
        if (!find_row(name, &r) || r.st.instance != instance) return ERROR_INVALID_HANDLE;
        r.st.status = status;
        // A stopped report clears the owner, so the row is never read as orphaned afterwards.
        if (status.dwCurrentState == SERVICE_STOPPED) {
            r.st.pid = 0;
            r.st.owner = 0;
            r.owner_start.clear();
        }
        write_row(r);
        t.commit();
        return ERROR_SUCCESS;
    });
}

uint64_t pending_start(WStringView name) {
    Row r;
    bool found = false;
    // Through current(), so a start whose starter has died reads as stopped and gives 0.
    if (current(name, &r, &found) != ERROR_SUCCESS || !found) return 0;
    return r.st.status.dwCurrentState == SERVICE_START_PENDING ? r.st.instance : 0;
}

DWORD forget(WStringView name) {
    return db().run([&]() -> DWORD {
        Txn t(db());
        // Both rows go in one transaction, so the state row and the password row disappear
        // together.
        for (const char *sql : {"DELETE FROM status WHERE name_key=?1", "DELETE FROM secrets WHERE name_key=?1"}) {
            Stmt q(db(), sql);
            q.text(1, key(name)).step();
        }
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD store_password(WStringView name, const WString *password) {
    std::string sealed;
    if (password) {
        // The raw UTF-16 bytes are sealed with machine scope. The entropy is tied to the folded
        // name, so a blob read under another name does not unseal.
        std::string plain(reinterpret_cast<const char *>(password->data()), password->size() * sizeof(WCHAR));
        std::string entropy = "service:" + key(name);
        DATA_BLOB in = blob_of(plain), ent = blob_of(entropy), out{};
        BOOL ok = CryptProtectData(&in, nullptr, &ent, nullptr, nullptr,
                                   CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out);
        // The plaintext copy is wiped whether sealing succeeded or failed.
        OPENSSL_cleanse(plain.data(), plain.size());
        if (!ok) return GetLastError();
        sealed.assign(reinterpret_cast<const char *>(out.pbData), out.cbData);
        LocalFree(out.pbData);
    }
    return db().run([&]() -> DWORD {
        // A null password deletes the row instead of storing one.
        Stmt q(db(), password ? "INSERT INTO secrets(name_key, blob) VALUES(?1, ?2)"
                                " ON CONFLICT(name_key) DO UPDATE SET blob=excluded.blob"
                              : "DELETE FROM secrets WHERE name_key=?1");
        q.text(1, key(name));
        if (password) q.blob(2, sealed);
        q.step();
        return ERROR_SUCCESS;
    });
}

DWORD stored_password(WStringView name, WString *password) {
    password->clear();
    std::string sealed;
    bool found = false;
    DWORD e = db().run([&]() -> DWORD {
        Stmt q(db(), "SELECT blob FROM secrets WHERE name_key=?1");
        q.text(1, key(name));
        found = q.step();
        if (found) sealed = q.col_blob(0);
        return ERROR_SUCCESS;
    });
    // No row gives ERROR_SUCCESS with an empty password.
    if (e || !found) return e;
    std::string entropy = "service:" + key(name);
    DATA_BLOB in = blob_of(sealed), ent = blob_of(entropy), out{};
    if (!CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return GetLastError();
    // An odd trailing byte is dropped by the division.
    password->assign(reinterpret_cast<const WCHAR *>(out.pbData), out.cbData / sizeof(WCHAR));
    // Wiped before being freed, so the plaintext does not stay in freed memory.
    OPENSSL_cleanse(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return ERROR_SUCCESS;
}

}  // namespace pal::svc
