// CSP contexts: the handle tables, CryptAcquireContext with its name forms and flags, reference counts, and the
// card PIN rule with the process's PIN cache (the protocols are in pal/csp.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <map>
#include <unordered_map>
#include <utility>

#include "csp/csp_internal.h"
#include "internal/accounts.h"
#include "internal/accounts_store.h"
#include "internal/object.h"
#include "internal/paths.h"
#include "internal/utf.h"
#include "pal/rpc.h"
#include "pal/text.h"

namespace pal::csp {

const WCHAR kSmartCardProvider[] = MS_SCARD_PROV_W;
const WCHAR kEnhancedProvider[] = MS_ENHANCED_PROV_W;

// fail and succeed both set the last error, so every BOOL path leaves a defined error code.
BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}

BOOL succeed() {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The size protocol: no buffer gives the size; a short one ERROR_MORE_DATA with the size, nothing written.
BOOL give_bytes(const void *data, size_t n, BYTE *buf, DWORD *len) {
    // The caller's capacity is read before *len is overwritten with the size needed. For example,
    // n=256 with have=128 gives *len=256 and ERROR_MORE_DATA, and the buffer is left untouched.
    DWORD have = *len;
    *len = static_cast<DWORD>(n);
    if (!buf) return succeed();
    if (have < n) return fail(ERROR_MORE_DATA);
    // When n is zero nothing is copied, so data may be null.
    if (n) memcpy(buf, data, n);
    return succeed();
}

BOOL give_dword(DWORD v, BYTE *buf, DWORD *len) { return give_bytes(&v, sizeof v, buf, len); }

namespace {

// ---- handles ----

// Handle values of every table come from one counter, so a key handle is never taken for a context.
std::atomic<ULONG_PTR> g_next_handle{0x10000};

// Maps handle values to shared objects under one mutex. A handle lookup returns a shared_ptr, so
// an object stays alive for a caller that holds it even after its handle is removed.
template <class T> class Table {
public:
    ULONG_PTR insert(std::shared_ptr<T> v) {
        // The atomic step happens outside the lock. Handles go 0x10000, 0x10008 and so on, and 0
        // never appears until the counter wraps.
        ULONG_PTR h = g_next_handle.fetch_add(8);
        std::lock_guard<std::mutex> g(mu_);
        map_[h] = std::move(v);
        return h;
    }
    std::shared_ptr<T> get(ULONG_PTR h) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = map_.find(h);
        return it == map_.end() ? nullptr : it->second;
    }
    bool remove(ULONG_PTR h) {
        // This is declared before the guard, so it is destroyed after the guard unlocks. An
        // object's destructor therefore never runs while the table's mutex is held.
        std::shared_ptr<T> gone;  // destroyed outside the lock
        std::lock_guard<std::mutex> g(mu_);
        auto it = map_.find(h);
        if (it == map_.end()) return false;
        gone = std::move(it->second);
        map_.erase(it);
        return true;
    }
    // Runs f on the entry under the table's lock; false when there is none.
    template <class F> bool with(ULONG_PTR h, F &&f) {
        std::shared_ptr<T> gone;
        std::lock_guard<std::mutex> g(mu_);
        auto it = map_.find(h);
        if (it == map_.end()) return false;
        if (f(*it->second)) {
            gone = std::move(it->second);
            map_.erase(it);
        }
        return true;
    }

private:
    std::mutex mu_;
    std::unordered_map<ULONG_PTR, std::shared_ptr<T>> map_;
};

// The table is allocated and never deleted, so no static destructor tears it down while other code
// still looks up handles.
Table<Context> &contexts() {
    static auto *t = new Table<Context>;  // handles may be used during exit
    return *t;
}
Table<Key> &keys() {
    static auto *t = new Table<Key>;
    return *t;
}
Table<Hash> &hashes() {
    static auto *t = new Table<Hash>;
    return *t;
}

// ---- the PIN cache: (card serial, account) -> the card's PIN epoch when the PIN was last verified ----

struct PinCache {
    std::mutex mu;
    // The key is the card serial with the account folded by acct::fold. The value is the card's
    // PIN epoch at the last successful check.
    std::map<std::pair<std::string, std::string>, int64_t> entries;
};
PinCache &pin_cache() {
    static auto *c = new PinCache;
    return *c;
}
// Registers the cache clear with on_reset during static initialisation; the bool exists only so
// the call runs.
[[maybe_unused]] const bool g_reset_registered = (on_reset([] {
                                                      PinCache &c = pin_cache();
                                                      std::lock_guard<std::mutex> g(c.mu);
                                                      c.entries.clear();
                                                  }),
                                                  true);

std::pair<std::string, std::string> cache_key(const Context &ctx) {
    return {ctx.serial, acct::fold(ctx.account)};
}

// A hit needs the stored epoch to equal the card's current one. Once the card's epoch moves, an
// old entry simply stops matching without being removed.
bool cached(const Context &ctx, int64_t epoch) {
    PinCache &c = pin_cache();
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.entries.find(cache_key(ctx));
    return it != c.entries.end() && it->second == epoch;
}

// A newer check overwrites the entry for the same card and account.
void remember(const Context &ctx, int64_t epoch) {
    PinCache &c = pin_cache();
    std::lock_guard<std::mutex> g(c.mu);
    c.entries[cache_key(ctx)] = epoch;
}

// ---- providers and names ----

struct Provider {
    const WCHAR *name;
    Kind kind;
};
// Three names map to the software kind and one to the card kind, and lookup ignores case.
const Provider kProviders[] = {
    {MS_ENHANCED_PROV_W, Kind::Software},
    {MS_STRONG_PROV_W, Kind::Software},
    {MS_DEF_PROV_W, Kind::Software},
    {MS_SCARD_PROV_W, Kind::Card},
};

// A null or empty name means the enhanced provider. The canonical name is the table's spelling,
// not the caller's, so it is what PP_NAME later reports.
bool find_provider(const WCHAR *name, Kind *kind, WString *canonical) {
    if (!name || !*name) {
        *kind = Kind::Software;
        *canonical = kEnhancedProvider;
        return true;
    }
    for (const Provider &p : kProviders) {
        if (lstrcmpiW(name, p.name) == 0) {
            *kind = p.kind;
            *canonical = p.name;
            return true;
        }
    }
    return false;
}

// A card container name: "\\.\<reader>\<name>" or "\\.\<reader>" gives the reader and the (maybe empty) name.
bool split_reader(WStringView text, WString *reader, WString *name) {
    static const WCHAR kPrefix[] = u"\\\\.\\";
    // The prefix is the 4 characters \\.\; anything shorter or different is not a reader form.
    if (text.size() < 4 || text.substr(0, 4) != WStringView(kPrefix, 4)) return false;
    WStringView rest = text.substr(4);
    // Without a further backslash the whole rest is the reader. "\\.\R0\box" gives reader "R0" and
    // name "box", and "\\.\R0\" gives an empty name.
    size_t slash = rest.find(u'\\');
    *reader = WString(rest.substr(0, slash));
    *name = slash == WStringView::npos ? WString() : WString(rest.substr(slash + 1));
    return true;
}

// "tp-" and a new lower-case GUID, as a TPM virtual smart card names the containers it makes.
DWORD new_card_container_name(WString *out) {
    // "tp-" plus the 36-character GUID text gives 39 characters, exactly kMaxCardContainerName.
    UUID id;
    if (RPC_STATUS s = UuidCreate(&id)) return static_cast<DWORD>(s);
    RPC_WSTR text = nullptr;
    if (RPC_STATUS s = UuidToStringW(&id, &text)) return static_cast<DWORD>(s);
    *out = u"tp-" + WString(wview(text));
    RpcStringFreeW(&text);
    return ERROR_SUCCESS;
}

constexpr size_t kMaxCardContainerName = 39;  // what a card's container map holds

// The owner part of a user key-set location: the account's SID, or its folded name for an account the machine
// does not know.
std::string user_location(const WString &account) {
    // The location carries an "account:" marker when no SID is found, so it cannot be confused
    // with a SID-based location.
    std::string sid = account_sid(account);
    return "user:" + (sid.empty() ? "account:" + acct::fold(account) : sid);
}

// The default key set's name: the account's user name.
WString default_keyset_name(const WString &account) {
    size_t slash = account.rfind(u'\\');
    return slash == WString::npos ? account : account.substr(slash + 1);
}

DWORD open_software(Context &ctx, WStringView name, DWORD flags) {
    // The location is set even for verify contexts, before the flag checks below.
    ctx.location = (flags & CRYPT_MACHINE_KEYSET) ? std::string("machine") : user_location(ctx.account);
    // A verify context binds no container, and naming one is a flag error.
    if (flags & CRYPT_VERIFYCONTEXT) return name.empty() ? ERROR_SUCCESS : static_cast<DWORD>(NTE_BAD_FLAGS);
    WString want = name.empty() ? default_keyset_name(ctx.account) : WString(name);
    // A deletion returns here without filling in the context; acquire discards it.
    if (flags & CRYPT_DELETEKEYSET) return keystore::delete_container(ctx.location, want);
    keystore::Container c;
    if (flags & CRYPT_NEWKEYSET) {
        if (DWORD e = keystore::create_container(ctx.location, want)) return e;
        c.name = want;
    } else if (DWORD e = keystore::find_container(ctx.location, want, &c)) {
        return e;
    }
    ctx.has_container = true;
    ctx.container = c.name;
    return ERROR_SUCCESS;
}

void take_card(Context &ctx, const keystore::Card &card) {
    ctx.serial = card.serial;
    ctx.reader = card.reader;
    ctx.location = card.location();
}

// The card is chosen first: by reader, or by the card holding a bare name, or else the first
// present card. Verify returns, creation, deletion and open then follow in that order.
DWORD open_card(Context &ctx, WStringView text, DWORD flags) {
    if (!keystore::service_running()) return static_cast<DWORD>(SCARD_E_NO_SERVICE);
    std::vector<keystore::Card> all, present;
    if (DWORD e = keystore::list_cards(&all)) return e;
    for (auto &c : all)
        if (c.present) present.push_back(c);

    WString reader, name;
    bool by_reader = split_reader(text, &reader, &name);
    if (!by_reader) name = WString(text);
    // A verify context may name a reader but no container.
    if ((flags & CRYPT_VERIFYCONTEXT) && !name.empty()) return static_cast<DWORD>(NTE_BAD_FLAGS);

    if (by_reader) {
        const keystore::Card *hit = nullptr;
        // Every present card is scanned, so if two share a reader name the later one is taken.
        for (auto &c : present)
            if (lstrcmpiW(c.reader.c_str(), reader.c_str()) == 0) hit = &c;
        if (!hit) return static_cast<DWORD>(SCARD_E_UNKNOWN_READER);
        take_card(ctx, *hit);
    } else if (present.empty()) {
        // The context is left without a serial or location, and on_card() is false for it.
        if (flags & CRYPT_VERIFYCONTEXT) return ERROR_SUCCESS;  // hashes and random need no card
        return static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
    } else if (!name.empty() && !(flags & CRYPT_NEWKEYSET)) {
        // A bare name: the card that holds it.
        const keystore::Card *hit = nullptr;
        // The first present card holding the name wins.
        for (auto &c : present) {
            keystore::Container found;
            if (!hit && keystore::find_container(c.location(), name, &found) == ERROR_SUCCESS) hit = &c;
        }
        if (!hit) return static_cast<DWORD>(NTE_BAD_KEYSET);
        take_card(ctx, *hit);
    } else {
        // With no name, or when creating, the first present card in list order is used.
        take_card(ctx, present.front());
    }
    if (flags & CRYPT_VERIFYCONTEXT) return ERROR_SUCCESS;

    if (flags & CRYPT_NEWKEYSET) {
        if (name.empty()) {
            if (DWORD e = new_card_container_name(&name)) return e;
        }
        // Lengths count UTF-16 units, so a 40-unit name fails even though a generated name fits
        // exactly.
        if (name.size() > kMaxCardContainerName) return static_cast<DWORD>(NTE_BAD_KEYSET_PARAM);
        keystore::Container existing;
        // The existence check runs before authenticate, so a duplicate name never prompts for the
        // PIN.
        if (keystore::find_container(ctx.location, name, &existing) == ERROR_SUCCESS)
            return static_cast<DWORD>(NTE_EXISTS);
        if (DWORD e = authenticate(ctx)) return e;
        if (DWORD e = keystore::create_container(ctx.location, name)) return e;
        ctx.has_container = true;
        ctx.container = name;
        return ERROR_SUCCESS;
    }
    keystore::Container c;
    if (flags & CRYPT_DELETEKEYSET) {
        // Deleting needs an explicit name; the card's default container cannot be deleted through
        // an empty name.
        if (name.empty()) return static_cast<DWORD>(NTE_BAD_KEYSET);
        if (DWORD e = keystore::find_container(ctx.location, name, &c)) return e;
        if (DWORD e = authenticate(ctx)) return e;
        return keystore::delete_container(ctx.location, name);
    }
    if (name.empty()) {
        // The card's default container, or the card alone when it holds none.
        if (keystore::first_container(ctx.location, &c) == ERROR_SUCCESS) {
            ctx.has_container = true;
            ctx.container = c.name;
        }
        return ERROR_SUCCESS;
    }
    if (DWORD e = keystore::find_container(ctx.location, name, &c)) return e;
    ctx.has_container = true;
    ctx.container = c.name;
    return ERROR_SUCCESS;
}

// Any flag bit outside this set is refused by acquire with NTE_BAD_FLAGS.
constexpr DWORD kAcquireFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET |
                                CRYPT_SILENT | CRYPT_DEFAULT_CONTAINER_OPTIONAL;

std::string hex32(DWORD v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

// ---- handles ----

HCRYPTPROV insert_context(std::shared_ptr<Context> ctx) { return contexts().insert(std::move(ctx)); }
std::shared_ptr<Context> get_context(HCRYPTPROV h) { return contexts().get(h); }
// The lambda returns false, so adding a reference never erases the entry.
bool add_context_ref(HCRYPTPROV h) {
    return contexts().with(h, [](Context &c) {
        c.refs.fetch_add(1);
        return false;
    });
}
// The handle is erased when the count drops from 1 to 0. Keys and hashes holding the shared
// context keep the object alive after that.
bool release_context(HCRYPTPROV h) {
    return contexts().with(h, [](Context &c) { return c.refs.fetch_sub(1) == 1; });
}
HCRYPTKEY insert_key(std::shared_ptr<Key> key) { return keys().insert(std::move(key)); }
std::shared_ptr<Key> get_key(HCRYPTKEY h) { return keys().get(h); }
bool remove_key(HCRYPTKEY h) { return keys().remove(h); }
HCRYPTHASH insert_hash(std::shared_ptr<Hash> hash) { return hashes().insert(std::move(hash)); }
std::shared_ptr<Hash> get_hash(HCRYPTHASH h) { return hashes().get(h); }
bool remove_hash(HCRYPTHASH h) { return hashes().remove(h); }

// ---- contexts ----

void log_call(const WString &account, const char *call, WStringView provider, WStringView container, DWORD flags,
              DWORD result) {
    std::string root = machine_root();
    // With no machine root nothing is logged; a failed mkdir is ignored because the open below
    // decides the outcome.
    if (root.empty()) return;
    std::string dir = root + "/machine";
    mkdir(dir.c_str(), 0700);
    std::string line = utf16_to_utf8(account) + "\t" + call + "\t" + utf16_to_utf8(provider) + "\t" +
                       utf16_to_utf8(container) + "\t" + hex32(flags) + "\t" + hex32(result) + "\n";
    // O_APPEND places each line at the end even when several processes write.
    int fd = ::open((dir + "/crypto-calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());  // one write: lines of processes never mix
    (void)n;
    ::close(fd);
}

DWORD acquire(const WCHAR *container, const WCHAR *provider, DWORD type, DWORD flags,
              std::shared_ptr<Context> *out) {
    out->reset();
    auto ctx = std::make_shared<Context>();
    // The account is fixed at open time; key sets and cached PINs belong to it even if the
    // effective account later changes.
    ctx->account = effective_account();
    // The log shows the caller's provider spelling when one was given, and the canonical name
    // otherwise.
    WString shown_provider(wview(provider));
    DWORD e = ERROR_SUCCESS;
    if (!find_provider(provider, &ctx->kind, &ctx->provider)) {
        e = static_cast<DWORD>(NTE_KEYSET_NOT_DEF);
    } else if (type != PROV_RSA_FULL) {
        e = static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH);
    } else if ((flags & ~kAcquireFlags) || ((flags & CRYPT_NEWKEYSET) && (flags & CRYPT_DELETEKEYSET)) ||
               ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT &&
                (flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET))) ||
               ((flags & CRYPT_VERIFYCONTEXT) && (flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT)) {
        // Refused here: any bit outside kAcquireFlags, NEWKEYSET together with DELETEKEYSET, or
        // VERIFYCONTEXT with either of them.
        e = static_cast<DWORD>(NTE_BAD_FLAGS);
    } else {
        // Only the three flags that later calls consult are kept.
        ctx->flags = flags & (CRYPT_SILENT | CRYPT_VERIFYCONTEXT | CRYPT_MACHINE_KEYSET);
        e = ctx->kind == Kind::Card ? open_card(*ctx, wview(container), flags)
                                    : open_software(*ctx, wview(container), flags);
    }
    // Every attempt is logged, failed ones included, with its resulting code.
    log_call(ctx->account, "CryptAcquireContext", shown_provider.empty() ? ctx->provider : shown_provider,
             wview(container), flags, e);
    // A successful deletion still leaves *out null, so no handle is issued for it.
    if (e == ERROR_SUCCESS && !(flags & CRYPT_DELETEKEYSET)) *out = std::move(ctx);
    return e;
}

DWORD current_card(const Context &ctx, keystore::Card *card) {
    // A context with no serial never had a card.
    if (ctx.serial.empty()) return static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
    DWORD e = keystore::find_card_by_serial(ctx.serial, card);
    // A card that is gone and a card that is listed but absent both report SCARD_W_REMOVED_CARD.
    if (e == ERROR_NOT_FOUND || (e == ERROR_SUCCESS && !card->present)) return static_cast<DWORD>(SCARD_W_REMOVED_CARD);
    return e;
}

DWORD check_container(const Context &ctx) {
    // For a card context the card must still be there before the container is looked up on it.
    if (ctx.kind == Kind::Card) {
        keystore::Card card;
        if (DWORD e = current_card(ctx, &card)) return e;
    }
    if (!ctx.has_container) return static_cast<DWORD>(NTE_BAD_KEYSET);
    keystore::Container c;
    return keystore::find_container(ctx.location, ctx.container, &c);
}

DWORD present_pin(Context &ctx, std::string_view pin) {
    keystore::Card card;
    if (DWORD e = current_card(ctx, &card)) return e;
    keystore::Card after;
    // after carries the card's state after the check, so the epoch recorded is the one the check
    // produced.
    DWORD e = keystore::check_pin(ctx.serial, pin, &after);
    if (e == ERROR_NOT_FOUND) return static_cast<DWORD>(SCARD_W_REMOVED_CARD);
    std::lock_guard<std::mutex> g(ctx.mu);
    // A wrong PIN clears pin_ok, so this context prompts again next time.
    if (e) {
        ctx.pin_ok = false;
        return e;
    }
    ctx.pin_ok = true;
    ctx.pin_epoch = after.pin_epoch;
    // The process cache lets other contexts on the same card and account skip the prompt while the
    // epoch stays the same.
    remember(ctx, after.pin_epoch);
    return ERROR_SUCCESS;
}

// Tried in order: a software context passes, then the card must be present and not blocked, then
// this context's own check, then the process cache. Only after all that does a silent context
// fail, or else a prompt is made.
DWORD authenticate(Context &ctx) {
    if (ctx.kind != Kind::Card) return ERROR_SUCCESS;
    keystore::Card card;
    if (DWORD e = current_card(ctx, &card)) return e;
    if (card.retries_left == 0) return static_cast<DWORD>(SCARD_W_CHV_BLOCKED);
    {
        std::lock_guard<std::mutex> g(ctx.mu);
        // A verification counts only while its epoch matches the card's current one.
        if (ctx.pin_ok && ctx.pin_epoch == card.pin_epoch) return ERROR_SUCCESS;
    }
    if (cached(ctx, card.pin_epoch)) return ERROR_SUCCESS;
    if (ctx.silent()) return static_cast<DWORD>(NTE_SILENT_CONTEXT);
    // The PIN prompt: the machine answers for the user at the screen.
    bool answered = false;
    std::string answer;
    DWORD e = keystore::prompt_answer(ctx.serial, &answered, &answer);
    if (e == ERROR_SUCCESS) e = answered ? present_pin(ctx, answer) : static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER);
    // The PIN text is wiped before the string is freed, whatever the outcome.
    OPENSSL_cleanse(answer.data(), answer.size());
    // The reader is logged in the container column, with flags as 0.
    log_call(ctx.account, "PinPrompt", ctx.provider, ctx.reader, 0, e);
    return e;
}

}  // namespace pal::csp

using namespace pal::csp;

PALAPI BOOL CryptAcquireContextW(HCRYPTPROV *phProv, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags) {
    if (phProv) *phProv = 0;
    // A null phProv is allowed only for a deletion, which yields no handle.
    if (!phProv && !(flags & CRYPT_DELETEKEYSET)) return fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<Context> ctx;
    if (DWORD e = acquire(container, provider, type, flags, &ctx)) return fail(e);
    // After a deletion ctx is null, so *phProv stays 0.
    if (ctx) *phProv = insert_context(std::move(ctx));
    return succeed();
}

PALAPI BOOL CryptAcquireContextA(HCRYPTPROV *phProv, LPCSTR container, LPCSTR provider, DWORD type, DWORD flags) {
    WString c = pal::wide_text(container);
    WString p = pal::wide_text(provider);
    // A null input stays null rather than becoming an empty string.
    return CryptAcquireContextW(phProv, container ? c.c_str() : nullptr, provider ? p.c_str() : nullptr, type, flags);
}

PALAPI BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD *pdwReserved, DWORD dwFlags) {
    // pdwReserved must be null and dwFlags zero before the handle is even looked up.
    if (pdwReserved) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags) return fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if (!add_context_ref(hProv)) return fail(static_cast<DWORD>(NTE_BAD_UID));
    return succeed();
}

PALAPI BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    // The handle is checked first, so an unknown handle reports NTE_BAD_UID whatever the flags
    // are.
    if (!release_context(hProv)) return fail(static_cast<DWORD>(NTE_BAD_UID));
    if (dwFlags) return fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    return succeed();
}
