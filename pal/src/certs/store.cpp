// Certificate stores: memory stores, and system stores kept as directories of the machine (certstore.h has the
// layout). A store object holds its certificates in the order they were added; a system store also writes every
// change to its directory at once, under an flock on the directory's lock file so that processes adding at the same
// time see each other's files.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>

#include "certs/codec.h"
#include "certs/store.h"
#include "internal/accounts.h"
#include "internal/paths.h"
#include "internal/text.h"
#include "internal/utf.h"

namespace pal::certs {

// Shared by every handle to a store and by each record adopted into it through Cert::store; mu
// guards entries, handles and next_seq.
struct StoreObj {
    std::mutex mu;
    bool system = false;
    bool read_only = false;
    std::string dir;        // a system store's directory (it may not exist yet for a read-only opening)
    std::string extra_dir;  // the machine's store of the same name, seen through a user's Root or CA
    // Counts the opening plus each CertDuplicateStore; the last CertCloseStore empties the store.
    int handles = 1;
    std::vector<Cert *> entries;  // a reference each, in the order added (seq)
    // Stamps records in add order and is never reused, so enumeration can resume after a record
    // that has since been removed.
    uint64_t next_seq = 1;
};

namespace {

// Allocated once and never freed, so the table stays usable by code running during static
// destruction.
std::mutex &handles_mu() {
    static std::mutex *m = new std::mutex;
    return *m;
}
std::map<void *, std::shared_ptr<StoreObj>> &handle_table() {
    static auto *t = new std::map<void *, std::shared_ptr<StoreObj>>;
    return *t;
}

// Returns a shared copy, so the store outlives a concurrent CertCloseStore until the caller drops
// it; unknown handles give null.
std::shared_ptr<StoreObj> find_store(HCERTSTORE h) {
    if (!h) return nullptr;
    std::lock_guard<std::mutex> g(handles_mu());
    auto it = handle_table().find(h);
    return it == handle_table().end() ? nullptr : it->second;
}

void fail(DWORD error) { SetLastError(error); }

// Anything not listed maps to ERROR_WRITE_FAULT.
DWORD errno_error(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    default: return ERROR_WRITE_FAULT;
    }
}

// ---- the directories ----

constexpr const char *kWellKnown[] = {"Root", "CA", "My", "TrustedPeople", "Trust", "Disallowed"};

// Letters, digits, space, '-', '_' and '.' only, 1 to 64 characters, not "." or "..": with no '/'
// a name cannot reach outside its location's directory.
bool valid_name(std::string_view n) {
    if (n.empty() || n.size() > 64 || n == "." || n == "..") return false;
    for (char c : n) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Case-insensitive equality; lengths must match first so strncasecmp compares the whole of both.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The directory of a location's store of that name: an existing one whatever its case, else the canonical spelling.
std::string store_dir(const std::string &parent, std::string_view name) {
    // An existing directory wins in any case, so "root" opens an existing "ROOT"; with none, a
    // well-known name takes its canonical spelling (parent/Root) and any other is used as given.
    if (DIR *d = opendir(parent.c_str())) {
        std::string found;
        while (dirent *e = readdir(d)) {
            if (same_name(e->d_name, name)) {
                found = e->d_name;
                break;
            }
        }
        closedir(d);
        if (!found.empty()) return parent + "/" + found;
    }
    for (const char *w : kWellKnown)
        if (same_name(w, name)) return parent + "/" + w;
    return parent + "/" + std::string(name);
}

// The directory holding a location's stores; empty with the last error set when there is none.
std::string location_dir(DWORD location) {
    // Any location other than LocalMachine resolves to the current effective account's directory,
    // named by its SID.
    std::string root = pal::machine_root();
    if (root.empty()) {
        fail(ERROR_PATH_NOT_FOUND);
        return std::string();
    }
    if (location == CERT_SYSTEM_STORE_LOCAL_MACHINE) return root + "/certstores/LocalMachine";
    std::string sid = pal::effective_account_sid();
    if (sid.empty()) {
        fail(ERROR_NO_SUCH_USER);
        return std::string();
    }
    return root + "/certstores/Users/" + sid;
}

// The machine's store that a user's store of that name also shows.
bool shows_machine_store(std::string_view name) { return same_name(name, "Root") || same_name(name, "CA"); }

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An flock on the store directory's lock file for one change or one reading (none when the directory is missing).
class DirLock {
public:
    DirLock(const std::string &dir, bool exclusive) {
        if (dir.empty()) return;
        // Creating the lock file can fail on a directory the process cannot write; a read-only
        // descriptor still takes flock. If both opens fail the work goes ahead unlocked.
        fd_ = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) fd_ = open((dir + "/.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) {
            // flock is retried when a signal interrupts the wait; closing the descriptor in the
            // destructor releases the lock.
            while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~DirLock() {
        if (fd_ >= 0) close(fd_);
    }
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;

private:
    int fd_ = -1;
};

bool read_file(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // A read error gives false; reaching the end of the file does not.
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Replaces a file whole: a new file beside it, renamed over it. ERROR_SUCCESS or the Win32 error.
DWORD write_file(const std::string &dir, const std::string &name, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    // The temporary name carries the process id and a per-process counter, so concurrent writers
    // never share one; its leading dot keeps read_dir from taking it for a certificate.
    std::string tmp = dir + "/.tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_error(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            return errno_error(e);
        }
        done += static_cast<size_t>(n);
    }
    // rename replaces the target whole, so a reader sees the old file or the new one, never a
    // partial write; on failure the temporary file is removed.
    if (close(fd) != 0 || rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return errno_error(e);
    }
    return ERROR_SUCCESS;
}

bool ends_with_cer(const std::string &n) {
    // Needs a stem before ".cer" and no leading dot, which excludes the lock and temporary files.
    return n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".cer") == 0 && n[0] != '.';
}

// A record for one certificate file of a directory, with its properties; null when the file is not a certificate.
Cert *read_entry(const std::string &dir, const std::string &stem) {
    std::string der;
    // An unreadable or empty file is skipped rather than failing the whole reading.
    if (!read_file(dir + "/" + stem + ".cer", &der) || der.empty()) return nullptr;
    // cert_new may set the last error on a file that is not a certificate; the caller's value is
    // put back so skipping stays silent.
    DWORD saved = GetLastError();
    Cert *c = cert_new(reinterpret_cast<const BYTE *>(der.data()), static_cast<DWORD>(der.size()), X509_ASN_ENCODING);
    SetLastError(saved);
    if (!c) return nullptr;
    c->file = stem;
    std::string props;
    Props p;
    // Properties are optional: a missing or unparsable .props file leaves the record with none.
    if (read_file(dir + "/" + stem + ".props", &props) && props_parse(props, &p)) cert_set_props(c, std::move(p));
    return c;
}

// Every certificate file of a directory, in name order (nothing for a directory that does not exist).
std::vector<Cert *> read_dir(const std::string &dir) {
    std::vector<Cert *> out;
    if (dir.empty() || !is_dir(dir)) return out;
    // A shared lock keeps an exclusive writer from changing files while they are read.
    DirLock lock(dir, false);
    std::vector<std::string> stems;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (ends_with_cer(n)) stems.push_back(n.substr(0, n.size() - 4));
        }
        closedir(d);
    }
    // Sorting the stems gives the same order in every opening.
    std::sort(stems.begin(), stems.end());
    for (const std::string &s : stems)
        if (Cert *c = read_entry(dir, s)) out.push_back(c);
    return out;
}

// A store's own certificates, then the machine's that it shows (those the store does not hold itself).
std::vector<Cert *> read_store(const std::string &dir, const std::string &extra_dir) {
    std::vector<Cert *> own = read_dir(dir);
    for (Cert *c : read_dir(extra_dir)) {
        std::string h = cert_sha1(c);
        // Duplicates are found by SHA-1 hash; the store's own copy wins and the machine's copy is
        // dropped.
        bool dup = std::any_of(own.begin(), own.end(), [&](Cert *o) { return cert_sha1(o) == h; });
        if (dup) {
            cert_release(c);
            continue;
        }
        // Borrowed records are read-only to this store: store_read_only reports them, deletion
        // refuses them and property writes skip them.
        c->borrowed = true;
        own.push_back(c);
    }
    return own;
}

// Writes a record's files: properties first, so a reader that sees the certificate sees them too.
DWORD write_entry(const std::string &dir, Cert *c) {
    // With no properties the .props file is removed (a missing one is fine), so old properties
    // cannot come back; the .cer is written only after the properties succeed.
    Props p = cert_props(c);
    DWORD e = ERROR_SUCCESS;
    if (p.empty()) {
        if (unlink((dir + "/" + c->file + ".props").c_str()) != 0 && errno != ENOENT) e = errno_error(errno);
    } else {
        e = write_file(dir, c->file + ".props", props_serialize(p));
    }
    if (e == ERROR_SUCCESS) e = write_file(dir, c->file + ".cer", c->der);
    return e;
}

// Makes a record part of a store (taking over its reference).
void adopt(const std::shared_ptr<StoreObj> &s, Cert *c) {
    // The record's context names this store as its handle, and seq places it after every record
    // already added.
    c->store = s;
    c->ctx.hCertStore = s.get();
    c->seq = s->next_seq++;
    s->entries.push_back(c);
}

// The handle is the StoreObj's address; find_store maps it back, and one table entry serves all
// duplicates of the handle.
HCERTSTORE add_handle(std::shared_ptr<StoreObj> s) {
    std::lock_guard<std::mutex> g(handles_mu());
    handle_table()[s.get()] = s;
    return s.get();
}

// ---- opening ----

HCERTSTORE open_system(DWORD flags, const std::string &name) {
    // Only the local machine and current user locations are accepted.
    DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (location != CERT_SYSTEM_STORE_LOCAL_MACHINE && location != CERT_SYSTEM_STORE_CURRENT_USER) {
        fail(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    if (!valid_name(name)) {
        fail(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::string parent = location_dir(location);
    if (parent.empty()) return nullptr;
    std::string dir = store_dir(parent, name), extra_dir;
    // A user's Root or CA also shows the machine's store of that name, read through extra_dir.
    if (location == CERT_SYSTEM_STORE_CURRENT_USER && shows_machine_store(name)) {
        std::string machine = location_dir(CERT_SYSTEM_STORE_LOCAL_MACHINE);
        if (!machine.empty()) extra_dir = store_dir(machine, name);
    }
    bool exists = is_dir(dir);
    // Deletion removes the whole directory and never returns a store; the last error is
    // ERROR_SUCCESS when it worked.
    if (flags & CERT_STORE_DELETE_FLAG) {
        if (!exists) {
            fail(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        fail(ec ? errno_error(ec.value()) : ERROR_SUCCESS);
        return nullptr;
    }
    // Open-existing succeeds when either the user's own directory or the machine's shown store
    // exists.
    if (!exists && (flags & CERT_STORE_OPEN_EXISTING_FLAG) && !(!extra_dir.empty() && is_dir(extra_dir))) {
        fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (exists && (flags & CERT_STORE_CREATE_NEW_FLAG)) {
        fail(ERROR_FILE_EXISTS);
        return nullptr;
    }
    // A writable opening creates the directory now; a read-only one leaves it missing and reads
    // nothing of its own.
    if (!exists && !(flags & CERT_STORE_READONLY_FLAG) && !pal::make_machine_dirs(dir)) {
        fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto s = std::make_shared<StoreObj>();
    s->system = true;
    s->read_only = (flags & CERT_STORE_READONLY_FLAG) != 0;
    s->dir = dir;
    s->extra_dir = extra_dir;
    // The store takes over the reference each record got when read.
    for (Cert *c : read_store(s->dir, s->extra_dir)) adopt(s, c);
    return add_handle(std::move(s));
}

// The entry after prev (or the first), or null.
Cert *next_entry(StoreObj &s, Cert *prev, const std::function<bool(Cert *)> &match) {
    // Entries stay in ascending seq order, so the first entry past prev's seq is the next one even
    // if prev was removed: with seqs 1, 3, 4 and prev at 2, enumeration resumes at 3.
    uint64_t after = prev ? prev->seq : 0;
    for (Cert *c : s.entries)
        if (c->seq > after && match(c)) return c;
    return nullptr;
}

// Enumeration and search share this: the next match after prev (freed), duplicated for the caller.
PCCERT_CONTEXT next_match(HCERTSTORE h, PCCERT_CONTEXT prev, const std::function<bool(Cert *)> &match) {
    std::shared_ptr<StoreObj> s = find_store(h);
    // prev is acquired before the caller's reference is freed, so its seq and store can still be
    // read afterwards.
    Cert *p = cert_acquire(prev);
    if (prev) CertFreeCertificateContext(prev);
    if (!s) {
        if (p) cert_release(p);
        fail(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    Cert *found = nullptr;
    {
        std::lock_guard<std::mutex> g(s->mu);
        // A prev from another store finds nothing.
        if (!p || p->store == s) found = next_entry(*s, p, match);
        if (found) found->refs.fetch_add(1);  // the caller's
    }
    if (p) cert_release(p);
    if (!found) {
        fail(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }
    return &found->ctx;
}

WString simple_name(const CERT_NAME_BLOB &name) {
    // The first call sizes, the second fills; n counts the terminator, which resize drops: a name
    // rendering as "ab" gives n = 3.
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB *>(&name), CERT_SIMPLE_NAME_STR, nullptr, 0);
    WString s(n, u'\0');
    CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB *>(&name), CERT_SIMPLE_NAME_STR, s.data(), n);
    s.resize(n ? n - 1 : 0);
    return s;
}

// Compares with pal::to_lower at each start position; an empty needle matches any text.
bool contains_ignoring_case(WStringView hay, WStringView needle) {
    if (needle.empty()) return true;
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && pal::to_lower(hay[i + k]) == pal::to_lower(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}


}  // namespace

// ---- for the other certificate files ----

bool store_persists(Cert *c) { return c->store && c->store->system; }
// A borrowed machine certificate counts as read-only even in a writable user store.
bool store_read_only(Cert *c) { return c->store && (c->store->read_only || c->borrowed); }

DWORD store_write_props(Cert *c) {
    std::shared_ptr<StoreObj> s = c->store;
    // Memory stores and borrowed records keep properties in memory only, so there is nothing to
    // write.
    if (!s || !s->system || c->borrowed) return ERROR_SUCCESS;
    // The exclusive lock comes before the existence check, so no other process can delete the file
    // between the check and the write, and a deleted certificate's files are not written back.
    DirLock lock(s->dir, true);
    struct stat st;
    if (stat((s->dir + "/" + c->file + ".cer").c_str(), &st) != 0) return ERROR_SUCCESS;  // deleted meanwhile
    return write_entry(s->dir, c);
}

// Reads a system store without opening one, keeping the caller's last error; a missing location
// directory or an invalid name gives an empty list. Each record carries the reference from
// reading, which the caller releases.
std::vector<Cert *> system_store_certs(DWORD location, std::string_view name) {
    DWORD saved = GetLastError();
    std::vector<Cert *> out;
    std::string parent = location_dir(location);
    if (!parent.empty() && valid_name(name)) {
        std::string extra;
        if (location == CERT_SYSTEM_STORE_CURRENT_USER && shows_machine_store(name)) {
            std::string machine = location_dir(CERT_SYSTEM_STORE_LOCAL_MACHINE);
            if (!machine.empty()) extra = store_dir(machine, name);
        }
        out = read_store(store_dir(parent, name), extra);
    }
    SetLastError(saved);
    return out;
}

// A snapshot taken under the store's lock, with a reference added to each record for the caller to
// release; an unknown handle gives an empty list.
std::vector<Cert *> store_certs(HCERTSTORE h) {
    std::vector<Cert *> out;
    std::shared_ptr<StoreObj> s = find_store(h);
    if (!s) return out;
    std::lock_guard<std::mutex> g(s->mu);
    for (Cert *c : s->entries) {
        c->refs.fetch_add(1);
        out.push_back(c);
    }
    return out;
}

}  // namespace pal::certs

using namespace pal::certs;

// The encoding type and provider handle are not used. A provider value below 0x10000 is a
// predefined id, otherwise a string compared ignoring case.
PALAPI HCERTSTORE CertOpenStore(LPCSTR provider, DWORD, HCRYPTPROV, DWORD flags, const void *para) {
    bool numeric = reinterpret_cast<uintptr_t>(provider) < 0x10000;
    if (numeric ? provider == CERT_STORE_PROV_MEMORY : (provider && strcasecmp(provider, sz_CERT_STORE_PROV_MEMORY) == 0)) {
        auto s = std::make_shared<StoreObj>();
        s->read_only = (flags & CERT_STORE_READONLY_FLAG) != 0;
        return add_handle(std::move(s));
    }
    bool wide = numeric ? provider == CERT_STORE_PROV_SYSTEM_W
                        : (provider && strcasecmp(provider, sz_CERT_STORE_PROV_SYSTEM) == 0);
    // The narrow system provider is recognised only by its id; its para is a narrow name, used as
    // UTF-8.
    bool narrow = numeric && provider == CERT_STORE_PROV_SYSTEM_A;
    // Any other provider is reported as ERROR_FILE_NOT_FOUND.
    if (!wide && !narrow) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!para) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::string name = wide ? pal::utf16_to_utf8(pal::wview(static_cast<LPCWSTR>(para)))
                            : std::string(static_cast<const char *>(para));
    return open_system(flags, name);
}

// Always the current user's store; prov is passed along but CertOpenStore does not use it.
PALAPI HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV prov, LPCWSTR name) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, prov,
                         CERT_STORE_NO_CRYPT_RELEASE_FLAG | CERT_SYSTEM_STORE_CURRENT_USER, name);
}

PALAPI HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV prov, LPCSTR name) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, prov,
                         CERT_STORE_NO_CRYPT_RELEASE_FLAG | CERT_SYSTEM_STORE_CURRENT_USER, name);
}

// Returns the same handle and only raises the count, so each duplicate needs its own
// CertCloseStore.
PALAPI HCERTSTORE CertDuplicateStore(HCERTSTORE h) {
    std::shared_ptr<StoreObj> s = find_store(h);
    if (!s) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::lock_guard<std::mutex> g(s->mu);
    ++s->handles;
    return h;
}

PALAPI BOOL CertCloseStore(HCERTSTORE h, DWORD flags) {
    // Closing a null handle succeeds.
    if (!h) return TRUE;
    std::shared_ptr<StoreObj> s = find_store(h);
    if (!s) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::vector<Cert *> drop;
    bool pending = false;
    {
        std::lock_guard<std::mutex> g(s->mu);
        // Earlier closes only lower the count; the last one empties the store while holding the
        // lock.
        if (--s->handles > 0) return TRUE;
        drop.swap(s->entries);
        // A record with more than the store's reference is still held by a caller and outlives the
        // store through that reference.
        for (Cert *c : drop)
            if (c->refs.load() > 1) pending = true;
    }
    {
        std::lock_guard<std::mutex> g(handles_mu());
        handle_table().erase(h);
    }
    for (Cert *c : drop) cert_release(c);
    // The check flag only changes what is reported: the store is closed either way.
    if (pending && (flags & CERT_CLOSE_STORE_CHECK_FLAG)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
        return FALSE;
    }
    return TRUE;
}

PALAPI BOOL CertAddCertificateContextToStore(HCERTSTORE h, PCCERT_CONTEXT context, DWORD disposition,
                                             PCCERT_CONTEXT *out) {
    if (out) *out = nullptr;
    std::shared_ptr<StoreObj> s = find_store(h);
    Cert *src = cert_acquire(context);
    // Dispositions outside ADD_NEW through ADD_NEWER_INHERIT_PROPERTIES are rejected.
    if (!s || !src || disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
        if (src) cert_release(src);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (s->read_only) {
        cert_release(src);
        SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
        return FALSE;
    }
    // Properties and hashes are read from the source before any lock is taken.
    Props src_props = cert_props(src);
    std::string hash = cert_sha1(src), thumb = cert_thumbprint(src);
    DWORD error = ERROR_SUCCESS;
    Cert *result = nullptr;
    {
        // The directory lock is taken before the store mutex, the same order as in
        // CertDeleteCertificateFromStore; a memory store's empty path takes no lock.
        DirLock lock(s->system ? s->dir : std::string(), true);
        std::lock_guard<std::mutex> g(s->mu);
        // A match among the store's own certificates, or one another process has written since the opening.
        Cert *match = nullptr;
        // Borrowed machine records never match, so adding one to a user's Root gives the user
        // store its own file.
        for (Cert *c : s->entries)
            if (!c->borrowed && cert_sha1(c) == hash) match = c;
        // New records are filed under their thumbprint, so another process's copy is found by that
        // name and adopted.
        if (!match && s->system) {
            if (Cert *c = read_entry(s->dir, thumb)) {
                adopt(s, c);
                match = c;
            }
        }
        Props props = src_props;
        bool add = true;
        if (match) {
            switch (disposition) {
            case CERT_STORE_ADD_NEW:
            case CERT_STORE_ADD_NEWER:
            // All three fail when the certificate is already there; no dates are compared.
            case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES: error = static_cast<DWORD>(CRYPT_E_EXISTS); break;
            case CERT_STORE_ADD_USE_EXISTING: {
                Props merged = cert_props(match);
                // Source properties overwrite stored ones of the same id; the existing record is
                // kept and returned.
                for (const auto &[id, bytes] : src_props.blobs) merged.blobs[id] = bytes;
                if (src_props.key_prov) merged.key_prov = src_props.key_prov;
                cert_set_props(match, std::move(merged));
                if (s->system) error = write_entry(s->dir, match);
                result = match;
                add = false;
                break;
            }
            case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES: {
                Props old = cert_props(match);
                // emplace keeps the source's value for ids it has, so old properties fill only the
                // gaps.
                for (const auto &[id, bytes] : old.blobs) props.blobs.emplace(id, bytes);
                if (!props.key_prov) props.key_prov = old.key_prov;
                [[fallthrough]];
            }
            case CERT_STORE_ADD_REPLACE_EXISTING:
                // A file of another name (dropped in by hand) goes too, so one file stays per certificate.
                if (s->system && match->file != thumb) {
                    unlink((s->dir + "/" + match->file + ".cer").c_str());
                    unlink((s->dir + "/" + match->file + ".props").c_str());
                }
                // The old record leaves the store here; the new one written below takes the
                // thumbprint file, replacing any file of that name.
                s->entries.erase(std::find(s->entries.begin(), s->entries.end(), match));
                cert_release(match);
                break;
            // ADD_ALWAYS keeps any match and adds another record beside it.
            default: break;  // ALWAYS
            }
        }
        if (error == ERROR_SUCCESS && add) {
            // The store holds its own record built from the DER, not the caller's context.
            Cert *c = cert_new(reinterpret_cast<const BYTE *>(src->der.data()), static_cast<DWORD>(src->der.size()),
                               src->ctx.dwCertEncodingType);
            if (!c) {
                error = GetLastError();
            } else {
                c->file = thumb;
                cert_set_props(c, std::move(props));
                // The files are written before the record is adopted, so a failed write leaves the
                // store's list without it.
                if (s->system) error = write_entry(s->dir, c);
                if (error == ERROR_SUCCESS) {
                    adopt(s, c);
                    result = c;
                } else {
                    cert_release(c);
                }
            }
        }
        // The caller's reference is taken while the store lock still guards the record.
        if (result && out) result->refs.fetch_add(1);
    }
    cert_release(src);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    if (out) *out = &result->ctx;
    return TRUE;
}

PALAPI BOOL CertAddEncodedCertificateToStore(HCERTSTORE h, DWORD encoding, const BYTE *der, DWORD len,
                                             DWORD disposition, PCCERT_CONTEXT *out) {
    if (out) *out = nullptr;
    // A temporary context for the add; it is freed whatever the outcome.
    PCCERT_CONTEXT c = CertCreateCertificateContext(encoding, der, len);
    if (!c) return FALSE;
    BOOL ok = CertAddCertificateContextToStore(h, c, disposition, out);
    // Freeing the temporary context may change the last error, so the add's error is saved and put
    // back.
    DWORD error = GetLastError();
    CertFreeCertificateContext(c);
    if (!ok) SetLastError(error);
    return ok;
}

PALAPI PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE h, PCCERT_CONTEXT prev) {
    return next_match(h, prev, [](Cert *) { return true; });
}

PALAPI PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE h, DWORD, DWORD, DWORD type, const void *para,
                                                 PCCERT_CONTEXT prev) {
    std::function<bool(Cert *)> match;
    // The compare part sits above CERT_COMPARE_SHIFT; the low 16 bits select subject or issuer for
    // the name cases.
    DWORD compare = type >> CERT_COMPARE_SHIFT;
    bool issuer = (type & 0xFFFF) == CERT_INFO_ISSUER_FLAG;
    auto name_of = [issuer](Cert *c) -> const CERT_NAME_BLOB & {
        return issuer ? c->ctx.pCertInfo->Issuer : c->ctx.pCertInfo->Subject;
    };
    bool para_ok = para != nullptr;
    // The switch is on the whole type, so only the listed combinations are accepted; any other
    // gives E_INVALIDARG.
    switch (type) {
    case CERT_FIND_ANY:
        para_ok = true;
        match = [](Cert *) { return true; };
        break;
    case CERT_FIND_SHA1_HASH:
        if (para) {
            const auto *b = static_cast<const CRYPT_HASH_BLOB *>(para);
            // A null hash pointer gives an empty wanted hash.
            std::string want = b->pbData ? std::string(reinterpret_cast<const char *>(b->pbData), b->cbData) : "";
            match = [want](Cert *c) { return cert_sha1(c) == want; };
        }
        break;
    case CERT_FIND_EXISTING:
        if (para) {
            const auto *other = static_cast<PCCERT_CONTEXT>(para);
            // A context with a length but no bytes is an invalid parameter.
            if (!other->pbCertEncoded && other->cbCertEncoded) para_ok = false;
            std::string want = para_ok ? std::string(reinterpret_cast<const char *>(other->pbCertEncoded),
                                                     other->cbCertEncoded)
                                       : "";
            match = [want](Cert *c) { return c->der == want; };
        }
        break;
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_W:
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_A:
        if (para) {
            // The compare value decides whether para is wide or narrow, the narrow one used as
            // UTF-8.
            WString want = compare == CERT_COMPARE_NAME_STR_W ? WString(pal::wview(static_cast<LPCWSTR>(para)))
                                                              : pal::utf8_to_utf16(static_cast<const char *>(para));
            // Matches a case-insensitive substring of the simple name string, e.g. "exam" matches
            // a subject whose CN is "Example".
            match = [want, name_of](Cert *c) { return contains_ignoring_case(simple_name(name_of(c)), want); };
        }
        break;
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_NAME:
        if (para) {
            CRYPT_DATA_BLOB want = *static_cast<const CERT_NAME_BLOB *>(para);
            std::string copy = want.pbData ? std::string(reinterpret_cast<const char *>(want.pbData), want.cbData) : "";
            match = [copy, name_of](Cert *c) {
                const CERT_NAME_BLOB &n = name_of(c);
                // Exact byte equality of the encoded names.
                return std::string(reinterpret_cast<const char *>(n.pbData), n.cbData) == copy;
            };
        }
        break;
    case CERT_FIND_PROPERTY:
        if (para) {
            DWORD id = *static_cast<const DWORD *>(para);
            match = [id](Cert *c) {
                DWORD cb = 0;
                DWORD saved = GetLastError();
                // A size query tells whether the property exists; the last error it sets is put
                // back so a miss leaves no trace.
                bool has = CertGetCertificateContextProperty(&c->ctx, id, nullptr, &cb) != FALSE;
                SetLastError(saved);
                return has;
            };
        }
        break;
    default: break;
    }
    if (!match || !para_ok) {
        // A rejected search still consumes the caller's prev, as a normal search does.
        if (prev) CertFreeCertificateContext(prev);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    return next_match(h, prev, match);
}

PALAPI BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context) {
    Cert *c = cert_acquire(context);
    if (context) CertFreeCertificateContext(context);  // the caller's reference goes in every case
    if (!c) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::shared_ptr<StoreObj> s = c->store;
    DWORD error = ERROR_SUCCESS;
    // Read-only stores and borrowed machine records refuse deletion.
    if (!s) error = static_cast<DWORD>(E_INVALIDARG);
    else if (s->read_only || c->borrowed) error = static_cast<DWORD>(E_ACCESSDENIED);
    if (error == ERROR_SUCCESS) {
        // Locks in the same order as adding: directory first, then the store mutex.
        DirLock lock(s->system ? s->dir : std::string(), true);
        std::lock_guard<std::mutex> g(s->mu);
        auto it = std::find(s->entries.begin(), s->entries.end(), c);
        // A record already gone from the list, e.g. replaced meanwhile, still has its files
        // removed.
        if (it != s->entries.end()) {
            s->entries.erase(it);
            cert_release(c);  // the store's reference
        }
        if (s->system) {
            // A missing file is not an error; the first other failure is the one reported.
            for (const char *ext : {".cer", ".props"}) {
                if (unlink((s->dir + "/" + c->file + ext).c_str()) != 0 && errno != ENOENT && error == ERROR_SUCCESS)
                    error = errno_error(errno);
            }
        }
    }
    // Drops the reference acquired above; the record is freed once no caller holds one.
    cert_release(c);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
