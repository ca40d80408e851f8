// Named kernel objects in POSIX shared memory (see internal/sync_shared.h for the protocol).
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/paths.h"
#include "internal/sync_shared.h"
#include "internal/utf.h"
#include "pal/core.h"
#include "wide_string.h"

namespace pal {

namespace {

// One page per object: the header sits at offset 0 and the object data at offset 64.
constexpr size_t kSegmentSize = 4096;
constexpr uint32_t kMagic = 0x4f4c4150;  // "PALO"
constexpr off_t kGuardByte = 0;           // exclusive while a process creates, opens or closes
constexpr off_t kPresenceByte = 1;        // shared by every process that has the object open

// magic is stored last, with release order, after type and data are in place.
struct Header {
    uint32_t magic;
    uint32_t type;
};
static_assert(sizeof(Header) <= 64);

// Sixteen zero-padded lowercase hex digits; for example 255 gives "00000000000000ff".
std::string hex64(uint64_t v) {
    char b[17];
    snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// ASCII-only case folding; on a mismatch v is left untouched.
bool strip_prefix_ci(WStringView &v, const char *prefix) {
    size_t n = strlen(prefix);
    if (v.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        WCHAR c = v[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<WCHAR>(c - 'A' + 'a');
        char p = prefix[i];
        if (p >= 'A' && p <= 'Z') p = static_cast<char>(p - 'A' + 'a');
        if (c != static_cast<WCHAR>(p)) return false;
    }
    v.remove_prefix(n);
    return true;
}

// Resolved with realpath so different spellings of the same directory give the same key; empty
// when PAL_ROOT is unset or empty.
std::string machine_key() {
    const char *r = getenv("PAL_ROOT");
    if (!r || !*r) return {};
    char buf[PATH_MAX];
    if (realpath(r, buf)) return buf;
    return r;
}

// "/pal-<machine>-<object>". Global\ names live in session 0's namespace, which is also session 0's local one.
bool shm_name_of(LPCWSTR name, std::string *out) {
    WStringView v = wview(name);
    // The limit applies to the whole name, prefix included.
    if (v.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::string ns = "0";
    if (!strip_prefix_ci(v, "Global\\")) {
        strip_prefix_ci(v, "Local\\");
        const char *s = getenv("PAL_SESSION_ID");
        // Parsed and reprinted, so "007" and "7" give the same namespace; for example "Local\foo"
        // in session 3 hashes "3\foo".
        if (s && *s) ns = std::to_string(strtoul(s, nullptr, 10));
    }
    if (v.find(u'\\') != WStringView::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    *out = "/pal-" + hex64(name_hash(machine_key())) + "-" + hex64(name_hash(ns + "\\" + utf16_to_utf8(v)));
    return true;
}

// OFD locks belong to the open file description, so closing the descriptor drops them; a blocking
// request retries on EINTR, and a non-blocking one returns false on conflict.
bool lock_byte(int fd, short type, off_t at, bool wait) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

DWORD error_of_errno(int e) {
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: case ENOSPC: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    default: return ERROR_GEN_FAILURE;
    }
}

std::mutex &cache_mu() {
    static auto *m = new std::mutex();
    return *m;
}
// Every handle of a name in this process shares one mapping.
std::map<std::string, std::weak_ptr<SharedSegment>> &cache() {
    static auto *c = new std::map<std::string, std::weak_ptr<SharedSegment>>();
    return *c;
}

}  // namespace

std::shared_ptr<SharedSegment> SharedSegment::open(LPCWSTR name, SharedType type, bool create,
                                                   const std::function<void(void *)> &init, bool *existed) {
    std::string shm;
    if (!shm_name_of(name, &shm)) return nullptr;
    // The whole open runs under cache_mu, so this process never opens two descriptors for one
    // name.
    std::lock_guard<std::mutex> g(cache_mu());
    auto &c = cache();
    if (auto it = c.find(shm); it != c.end()) {
        if (auto seg = it->second.lock()) {
            if (static_cast<Header *>(seg->base_)->type != static_cast<uint32_t>(type)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            *existed = true;
            return seg;
        }
        // The last handle went away; the entry is dead and is replaced below.
        c.erase(it);
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
        if (fd < 0) {
            SetLastError(error_of_errno(errno));
            return nullptr;
        }
        // The name is unlinked only where this process found the object absent, so a live object
        // is never removed.
        auto fail = [&](DWORD err, bool unlink) -> std::shared_ptr<SharedSegment> {
            if (unlink) shm_unlink(shm.c_str());
            close(fd);  // drops this process's locks
            SetLastError(err);
            return nullptr;
        };
        // Held through the checks below, so no other process can create, open or close this name
        // meanwhile.
        if (!lock_byte(fd, F_WRLCK, kGuardByte, true)) return fail(error_of_errno(errno), false);
        struct stat st;
        if (fstat(fd, &st) != 0) return fail(error_of_errno(errno), false);
        // The destructor unlinks while holding the guard byte, so an opener that got its
        // descriptor just before that sees nlink 0 here and retries.
        if (st.st_nlink == 0) {  // its last user removed it meanwhile: start over
            close(fd);
            continue;
        }
        // Nobody else present: the object does not exist (any content is left over from killed processes).
        bool fresh = lock_byte(fd, F_WRLCK, kPresenceByte, false);
        if (fresh && !create) return fail(ERROR_FILE_NOT_FOUND, true);
        // Truncating to zero first discards leftover content, so init starts from zeroed bytes.
        if (fresh && (ftruncate(fd, 0) != 0 || ftruncate(fd, kSegmentSize) != 0)) return fail(error_of_errno(errno), true);
        if (!fresh && st.st_size < static_cast<off_t>(kSegmentSize)) return fail(ERROR_GEN_FAILURE, false);
        void *base = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) return fail(error_of_errno(errno), fresh);
        auto *h = static_cast<Header *>(base);
        if (fresh) {
            h->type = static_cast<uint32_t>(type);
            init(static_cast<char *>(base) + 64);
            __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
        } else if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != kMagic || h->type != static_cast<uint32_t>(type)) {
            munmap(base, kSegmentSize);
            return fail(ERROR_INVALID_HANDLE, false);
        }
        // From exclusive (fresh) or nothing to shared presence; fcntl converts atomically.
        if (!lock_byte(fd, F_RDLCK, kPresenceByte, false)) {
            munmap(base, kSegmentSize);
            return fail(error_of_errno(errno), fresh);
        }
        // Presence is held from here on, so the guard byte can be released.
        lock_byte(fd, F_UNLCK, kGuardByte, false);
        std::shared_ptr<SharedSegment> seg(new SharedSegment());
        seg->shm_name_ = shm;
        seg->fd_ = fd;
        seg->base_ = base;
        c[shm] = seg;
        *existed = !fresh;
        return seg;
    }
    // Every attempt found the name unlinked under it.
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
}

SharedSegment::~SharedSegment() {
    if (fd_ >= 0) {
        // The guard lock is held until close drops it, so the unlink below cannot race an opener
        // past its nlink check.
        lock_byte(fd_, F_WRLCK, kGuardByte, true);
        // Upgrading presence succeeds only when no other process has the object open.
        if (lock_byte(fd_, F_WRLCK, kPresenceByte, false)) shm_unlink(shm_name_.c_str());
    }
    if (base_) munmap(base_, kSegmentSize);
    if (fd_ >= 0) close(fd_);
}

}  // namespace pal
