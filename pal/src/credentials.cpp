// Credential Manager over $PAL_ROOT/credentials.db, credential text protection and authentication buffer packing.
//
// Rows are keyed by (owner, type, folded target); the owner is the process account's SID (or, for an account the
// machine does not know, its folded name). Blobs are DPAPI-sealed under the owner's key with the owner, type and
// target as entropy, so a blob copied to another row or read by another account does not open.
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/accounts.h"
#include "internal/accounts_store.h"
#include "internal/paths.h"
#include "internal/sqlite_store.h"
#include "internal/utf.h"
#include "pal/credentials.h"
#include "pal/dpapi.h"
#include "pal/logon.h"
#include "pal/time.h"
#include "wide_string.h"

namespace {

// Sets the last error and returns FALSE, so BOOL entry points can end with `return fail(code)`.
BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// Bytes wiped when dropped (plaintext blobs and passwords).
struct Secret {
    std::string bytes;
    Secret() = default;
    explicit Secret(std::string b) : bytes(std::move(b)) {}
    // Copying is deleted so the plaintext is not duplicated by an accidental copy.
    Secret(const Secret &) = delete;
    // Wipes the bytes before the string frees its storage.
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};
// Same as Secret for UTF-16 text; the wipe length is characters times sizeof(WCHAR).
struct WSecret {
    WString text;
    WSecret() = default;
    explicit WSecret(WString t) : text(std::move(t)) {}
    WSecret(const WSecret &) = delete;
    ~WSecret() { OPENSSL_cleanse(text.data(), text.size() * sizeof(WCHAR)); }
};

// ---- DPAPI helpers ----

// Seals data under this account's key; false with the last error set.
bool seal(const std::string &data, const std::string &entropy, std::string *out) {
    DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE *>(const_cast<char *>(data.data()))};
    DATA_BLOB ent{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE *>(const_cast<char *>(entropy.data()))};
    DATA_BLOB res{};
    // Uses an empty description and forbids any UI. The output buffer is allocated by
    // CryptProtectData, copied out, then returned with LocalFree.
    if (!CryptProtectData(&in, u"", &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &res)) return false;
    out->assign(reinterpret_cast<char *>(res.pbData), res.cbData);
    LocalFree(res.pbData);
    return true;
}

bool open_sealed(const std::string &blob, const std::string &entropy, Secret *out) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE *>(const_cast<char *>(blob.data()))};
    DATA_BLOB ent{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE *>(const_cast<char *>(entropy.data()))};
    DATA_BLOB res{};
    if (!CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &res)) return false;
    out->bytes.assign(reinterpret_cast<char *>(res.pbData), res.cbData);
    // Wipes the plaintext in the DPAPI buffer before freeing it, leaving only the copy held by
    // Secret.
    OPENSSL_cleanse(res.pbData, res.cbData);
    LocalFree(res.pbData);
    return true;
}

// ---- the store ----

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS credentials("
    " owner TEXT NOT NULL, type INTEGER NOT NULL, target_key TEXT NOT NULL, target TEXT NOT NULL,"
    " flags INTEGER NOT NULL, comment TEXT, alias TEXT, user_name TEXT, persist INTEGER NOT NULL,"
    " written INTEGER NOT NULL, blob BLOB,"
    " PRIMARY KEY(owner, type, target_key))";

using pal::sql::Stmt;

pal::sql::Store &db() {
    static constexpr pal::sql::Errors kErrors{
        ERROR_PATH_NOT_FOUND, ERROR_CANTOPEN, ERROR_BUSY, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR,
    };
    // The schema uses CREATE TABLE IF NOT EXISTS, so running it against an existing file is
    // harmless. Its primary key makes (owner, type, target_key) unique, which CredWriteW's INSERT
    // OR REPLACE relies on to overwrite an existing row.
    static auto *s = new pal::sql::Store("credentials.db", [](pal::sql::Store &d) { d.exec(kSchema); }, kErrors);
    return *s;  // never destroyed: outlives other static destructors
}

// Optional text columns (NULL when absent).
void bind_text(Stmt &q, int i, const std::optional<WString> &s) {
    // An absent field is stored as NULL, so a read gives nullopt rather than an empty string and
    // absent stays distinct from empty.
    if (s) q.text(i, WStringView(*s));
    else q.null(i);
}
std::optional<WString> col_opt_text(const Stmt &q, int c) {
    if (q.col_null(c)) return std::nullopt;
    return q.col_wtext(c);
}

// The owner key of the calling thread's credentials (its impersonated account, else the process's).
std::string owner_key() {
    std::string sid = pal::effective_account_sid();
    if (!sid.empty()) return sid;
    // Fallback key, prefixed so it reads apart from a SID string.
    return "account:" + pal::acct::fold(pal::effective_account());
}

struct Row {
    DWORD type = 0, flags = 0, persist = 0;
    WString target;
    std::optional<WString> comment, alias, user;
    ULONGLONG written = 0;
    std::string sealed;  // the DPAPI blob (empty: no blob)
};

// Binds the sealed blob to its row; for example, owner "account:x", type 1 and key "srv" give "pal
// credential\naccount:x\n1\nsrv".
std::string blob_entropy(const std::string &owner, DWORD type, const std::string &target_key) {
    return "pal credential\n" + owner + "\n" + std::to_string(type) + "\n" + target_key;
}

// Column indexes follow CRED_COLUMNS order.
void read_row(Stmt &q, Row *r) {
    r->type = DWORD(q.col_i64(0));
    r->target = pal::utf8_to_utf16(q.col_text(1));
    r->flags = DWORD(q.col_i64(2));
    r->comment = col_opt_text(q, 3);
    r->alias = col_opt_text(q, 4);
    r->user = col_opt_text(q, 5);
    r->persist = DWORD(q.col_i64(6));
    r->written = ULONGLONG(q.col_i64(7));
    r->sealed = q.col_blob(8);
}

// Shared by CredReadW and CredEnumerateW so read_row's indexes 0 to 8 match in both; enumeration
// appends target_key as column 9.
#define CRED_COLUMNS "type, target, flags, comment, alias, user_name, persist, written, blob"

// ---- one-block results ----

size_t align8(size_t n) { return (n + 7) & ~size_t(7); }
// Bytes a present string takes with its NUL, or 0 when absent; "abc" takes 8.
size_t wbytes(const std::optional<WString> &s) { return s ? (s->size() + 1) * sizeof(WCHAR) : 0; }

// Types whose secret applications may not read back.
bool blob_hidden(DWORD type) { return type == CRED_TYPE_DOMAIN_PASSWORD || type == CRED_TYPE_DOMAIN_CERTIFICATE; }

// Rounded up to 8 so consecutive credentials in an enumeration block stay aligned. For example, 64
// bytes of struct plus "srv" (8) and a 5-byte blob gives 77, rounded to 80.
size_t cred_size(const Row &r, const Secret &blob) {
    return align8(sizeof(CREDENTIALW) + wbytes(r.target) + wbytes(r.comment) + wbytes(r.alias) + wbytes(r.user) +
                  blob.bytes.size());
}

LPWSTR place_text(BYTE *&at, const std::optional<WString> &s) {
    if (!s) return nullptr;
    LPWSTR p = reinterpret_cast<LPWSTR>(at);
    if (!s->empty()) memcpy(at, s->data(), s->size() * sizeof(WCHAR));
    // The NUL is written even for an empty string, so a present but empty field comes out as ""
    // rather than null.
    p[s->size()] = 0;
    at += wbytes(s);
    return p;
}

// Writes the credential at at (cred_size bytes, 8-aligned).
CREDENTIALW *place_cred(BYTE *at, const Row &r, const Secret &blob) {
    // Lays out the struct, then target, comment, alias and user, then the blob. These are the same
    // pieces cred_size counts, so the writes stay within that size.
    auto *c = reinterpret_cast<CREDENTIALW *>(at);
    memset(c, 0, sizeof *c);
    at += sizeof *c;
    c->Flags = r.flags;
    c->Type = r.type;
    c->TargetName = place_text(at, r.target);
    c->Comment = place_text(at, r.comment);
    c->TargetAlias = place_text(at, r.alias);
    c->UserName = place_text(at, r.user);
    c->LastWritten.dwLowDateTime = DWORD(r.written);
    c->LastWritten.dwHighDateTime = DWORD(r.written >> 32);
    c->Persist = r.persist;
    c->CredentialBlobSize = DWORD(blob.bytes.size());
    // With an empty blob, CredentialBlob stays null from the memset.
    if (!blob.bytes.empty()) {
        c->CredentialBlob = at;
        memcpy(at, blob.bytes.data(), blob.bytes.size());
    }
    return c;
}

// The plaintext blob of a row as the reader may see it.
DWORD open_row(const std::string &owner, const Row &r, Secret *blob) {
    // With no stored blob, or a hidden type, this succeeds with an empty Secret, and the reader
    // sees CredentialBlobSize 0.
    if (r.sealed.empty() || blob_hidden(r.type)) return ERROR_SUCCESS;
    // The entropy refolds the stored target, which must equal the key it was sealed under. A blob
    // that will not open is reported as ERROR_NOT_FOUND, the same code as a missing row.
    if (!open_sealed(r.sealed, blob_entropy(owner, r.type, pal::acct::fold(r.target)), blob)) return ERROR_NOT_FOUND;
    return ERROR_SUCCESS;
}

size_t wlen(LPCWSTR s) { return pal::wview(s).size(); }

// ---- protected text ----

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Marks text in protected form; the base64 of the sealed blob follows it.
constexpr WCHAR kProtectedPrefix[] = u"@@D";
// A decoded blob counts as protected only if it is longer than these 20 bytes and begins with
// them.
constexpr BYTE kDpapiHead[20] = {1, 0, 0, 0, 0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15, 0xd1, 0x11,
                                 0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97, 0xeb};
// A fixed entropy not tied to any row, so protected text opens wherever this account's DPAPI key
// opens it.
constexpr char kProtectEntropy[] = "pal CredProtect";

// Unpadded encoding: each 3 bytes become 4 characters, and a trailing 1 or 2 bytes become 2 or 3.
// For example, 5 bytes become 4 + 3 = 7 characters.
WString b64_encode(const std::string &in) {
    WString out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (BYTE(in[i]) << 16) | (BYTE(in[i + 1]) << 8) | BYTE(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += WCHAR(kB64[(v >> s) & 63]);
    }
    size_t rest = in.size() - i;
    if (rest) {
        uint32_t v = BYTE(in[i]) << 16;
        if (rest == 2) v |= BYTE(in[i + 1]) << 8;
        out += WCHAR(kB64[(v >> 18) & 63]);
        out += WCHAR(kB64[(v >> 12) & 63]);
        if (rest == 2) out += WCHAR(kB64[(v >> 6) & 63]);
    }
    return out;
}

// Rejects any character outside the 64-character alphabet, including padding.
bool b64_decode(WStringView in, std::string *out) {
    out->clear();
    uint32_t acc = 0;
    int bits = 0;
    for (WCHAR c : in) {
        int v;
        if (c >= u'A' && c <= u'Z') v = c - u'A';
        else if (c >= u'a' && c <= u'z') v = c - u'a' + 26;
        else if (c >= u'0' && c <= u'9') v = c - u'0' + 52;
        else if (c == u'-') v = 62;
        else if (c == u'_') v = 63;
        else return false;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        // Each character adds 6 bits, and a byte is emitted once 8 are held. For example, 2
        // characters give 12 bits, so one byte is emitted and 4 bits are left over and ignored.
        if (bits >= 8) {
            bits -= 8;
            out->push_back(char((acc >> bits) & 0xFF));
        }
    }
    return bits < 6;  // a lone trailing character is not base64
}

// Text (to its first NUL or count characters).
WStringView counted(LPCWSTR s, DWORD count) {
    // Stops at the first NUL or after count characters, whichever comes first.
    size_t n = 0;
    while (n < count && s[n]) ++n;
    return WStringView(s, n);
}

// The DPAPI blob inside protected text, or false when the text is not in protected form.
bool protected_blob(WStringView text, std::string *blob) {
    // Text is protected only when it has the prefix, the rest decodes, and the decoded blob
    // carries the fixed header.
    if (text.size() < 3 || text.substr(0, 3) != WStringView(kProtectedPrefix)) return false;
    if (!b64_decode(text.substr(3), blob)) return false;
    return blob->size() > sizeof kDpapiHead && memcmp(blob->data(), kDpapiHead, sizeof kDpapiHead) == 0;
}

bool protect_text(WStringView text, WString *out) {
    // Seals the raw UTF-16 bytes without a NUL, through a copy that is wiped afterwards.
    Secret bytes(std::string(reinterpret_cast<const char *>(text.data()), text.size() * sizeof(WCHAR)));
    std::string blob;
    if (!seal(bytes.bytes, kProtectEntropy, &blob)) return false;
    *out = WString(kProtectedPrefix) + b64_encode(blob);
    return true;
}

// Opens protected text; ERROR_NOT_CAPABLE when it is protected but does not open here.
DWORD unprotect_text(WStringView text, WSecret *out) {
    std::string blob;
    if (!protected_blob(text, &blob)) {
        // Text not in protected form passes through unchanged.
        out->text.assign(text);
        return ERROR_SUCCESS;
    }
    Secret bytes;
    // An odd byte count cannot be UTF-16, so it is treated like a blob that does not open.
    if (!open_sealed(blob, kProtectEntropy, &bytes) || bytes.bytes.size() % sizeof(WCHAR)) return ERROR_NOT_CAPABLE;
    out->text.assign(reinterpret_cast<const WCHAR *>(bytes.bytes.data()), bytes.bytes.size() / sizeof(WCHAR));
    return ERROR_SUCCESS;
}

// Copies text with its NUL under the character size protocol.
BOOL give_text(WStringView text, LPWSTR out, DWORD *cch) {
    // Counts are in characters including the NUL. For example, 5 characters need 6; a buffer of 5
    // gets *cch = 6 and ERROR_INSUFFICIENT_BUFFER.
    DWORD need = DWORD(text.size() + 1);
    if (!out || *cch < need) {
        *cch = need;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (!text.empty()) memcpy(out, text.data(), text.size() * sizeof(WCHAR));
    out[text.size()] = 0;
    *cch = need;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// ---- packed logon records ----

// Where the fields of a packed KERB_INTERACTIVE_LOGON lie, for a 64-bit or (WOW) 32-bit writer.
struct Layout {
    size_t ptr;     // pointer size
    size_t ustr;    // UNICODE_STRING size
    size_t first;   // offset of the first UNICODE_STRING
    size_t header;  // KERB_INTERACTIVE_LOGON size
    size_t unlock;  // KERB_INTERACTIVE_UNLOCK_LOGON size
};
// For 64-bit: the 4-byte MessageType is padded to 8 for the first string, and each string is 2+2
// length bytes, 4 padding and an 8-byte pointer at offset 8. That gives 8 + 3*16 = 56, and unlock
// adds 8 for 64. The 32-bit layout is 4 + 3*8 = 28 and 36.
constexpr Layout kLayout64{8, 16, 8, 56, 64};
constexpr Layout kLayout32{4, 8, 4, 28, 36};

// Ties the 64-bit numbers above to the host's own struct sizes.
static_assert(sizeof(UNICODE_STRING) == 16 && sizeof(KERB_INTERACTIVE_LOGON) == 56 &&
              sizeof(KERB_INTERACTIVE_UNLOCK_LOGON) == 64 && sizeof(KERB_CERTIFICATE_LOGON) == 72 &&
              sizeof(KERB_CERTIFICATE_UNLOCK_LOGON) == 80 && sizeof(KERB_SMARTCARD_CSP_INFO) == 48,
              "Windows x64 logon record sizes");

// Little-endian, n bytes, whatever the host byte order.
void put_le(BYTE *p, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = BYTE(v >> (8 * i));
}
uint64_t get_le(const BYTE *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// 0x7FFF characters is 0xFFFE bytes, the largest even length a 16-bit count holds.
constexpr size_t kMaxUstrChars = 0x7FFF;  // UNICODE_STRING lengths are 16-bit byte counts

}  // namespace

// ---- Credential Manager ----

PALAPI BOOL CredWriteW(PCREDENTIALW cred, DWORD flags) {
    // Every argument is checked before the store is touched.
    if (!cred) return fail(ERROR_INVALID_PARAMETER);
    if (flags & ~DWORD(CRED_PRESERVE_CREDENTIAL_BLOB)) return fail(ERROR_INVALID_FLAGS);
    if (cred->Flags & ~DWORD(CRED_FLAGS_VALID_FLAGS)) return fail(ERROR_INVALID_FLAGS);
    if (cred->Type == 0 || cred->Type >= CRED_TYPE_MAXIMUM) return fail(ERROR_INVALID_PARAMETER);
    size_t target_len = wlen(cred->TargetName);
    if (!target_len || target_len > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) return fail(ERROR_INVALID_PARAMETER);
    if (cred->Persist < CRED_PERSIST_SESSION || cred->Persist > CRED_PERSIST_ENTERPRISE)
        return fail(ERROR_INVALID_PARAMETER);
    if (cred->CredentialBlobSize > CRED_MAX_CREDENTIAL_BLOB_SIZE || (cred->CredentialBlobSize && !cred->CredentialBlob))
        return fail(ERROR_INVALID_PARAMETER);
    if (wlen(cred->Comment) > CRED_MAX_STRING_LENGTH || wlen(cred->TargetAlias) > CRED_MAX_STRING_LENGTH ||
        wlen(cred->UserName) > CRED_MAX_USERNAME_LENGTH)
        return fail(ERROR_INVALID_PARAMETER);
    if (cred->AttributeCount > CRED_MAX_ATTRIBUTES || (cred->AttributeCount && !cred->Attributes))
        return fail(ERROR_INVALID_PARAMETER);
    // A well-formed attribute list still fails, because attributes are not stored.
    if (cred->AttributeCount) return fail(ERROR_NOT_SUPPORTED);
    // Types other than the two generic ones need a user name.
    if (cred->Type != CRED_TYPE_GENERIC && cred->Type != CRED_TYPE_GENERIC_CERTIFICATE && !wlen(cred->UserName))
        return fail(ERROR_BAD_USERNAME);

    std::string owner = owner_key();
    WString target(pal::wview(cred->TargetName));
    std::string key = pal::acct::fold(target);
    std::string sealed;
    bool preserve = flags & CRED_PRESERVE_CREDENTIAL_BLOB;
    // With the preserve flag, no blob is sealed and the UPDATE below leaves the stored blob column
    // untouched.
    if (!preserve && cred->CredentialBlobSize) {
        std::string plain(reinterpret_cast<const char *>(cred->CredentialBlob), cred->CredentialBlobSize);
        Secret wipe(std::move(plain));
        // On failure, seal has already set the last error.
        if (!seal(wipe.bytes, blob_entropy(owner, cred->Type, key), &sealed)) return FALSE;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    auto opt = [](LPCWSTR s) { return s ? std::optional<WString>(pal::wview(s)) : std::nullopt; };
    // Both statements take the row's key and fields as ?1 to ?10.
    auto bind_fields = [&](Stmt &q) {
        q.text(1, owner).i64(2, cred->Type).text(3, key).text(4, target).i64(5, cred->Flags);
        bind_text(q, 6, opt(cred->Comment));
        bind_text(q, 7, opt(cred->TargetAlias));
        bind_text(q, 8, opt(cred->UserName));
        // FILETIME packed into one 64-bit integer, high word first.
        q.i64(9, cred->Persist).i64(10, int64_t((ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime));
    };
    DWORD err = db().run([&]() -> DWORD {
        if (preserve) {
            Stmt q(db(), "UPDATE credentials SET target=?4, flags=?5, comment=?6, alias=?7, user_name=?8,"
                         " persist=?9, written=?10 WHERE owner=?1 AND type=?2 AND target_key=?3");
            bind_fields(q);
            q.step();
            // Preserving requires an existing row; with no row to update, the call fails with
            // ERROR_NOT_FOUND.
            return db().changes() ? ERROR_SUCCESS : ERROR_NOT_FOUND;
        }
        // Replaces any row with the same key. An empty sealed string stores an empty blob, which
        // readers treat as having no secret.
        Stmt q(db(), "INSERT OR REPLACE INTO credentials(owner, type, target_key, target, flags, comment, alias,"
                     " user_name, persist, written, blob) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        bind_fields(q);
        q.blob(11, sealed);
        q.step();
        return ERROR_SUCCESS;
    });
    if (err) return fail(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

PALAPI BOOL CredReadW(LPCWSTR target, DWORD type, DWORD flags, PCREDENTIALW *out) {
    // Cleared first so *out is null on every failure.
    if (out) *out = nullptr;
    if (!out || !target || !*target) return fail(ERROR_INVALID_PARAMETER);
    if (flags) return fail(ERROR_INVALID_FLAGS);
    if (type == 0 || type >= CRED_TYPE_MAXIMUM) return fail(ERROR_INVALID_PARAMETER);
    std::string owner = owner_key();
    Row r;
    bool found = false;
    DWORD err = db().run([&]() -> DWORD {
        Stmt q(db(), "SELECT " CRED_COLUMNS " FROM credentials WHERE owner=?1 AND type=?2 AND target_key=?3");
        // Looked up by folded target; the stored target keeps the text as it was written.
        q.text(1, owner).i64(2, type).text(3, pal::acct::fold(pal::wview(target)));
        if (q.step()) {
            read_row(q, &r);
            found = true;
        }
        return ERROR_SUCCESS;
    });
    if (err) return fail(err);
    if (!found) return fail(ERROR_NOT_FOUND);
    Secret blob;
    if ((err = open_row(owner, r, &blob))) return fail(err);
    // One block holds the struct, its strings and its blob, and CredFree releases it in a single
    // call.
    BYTE *block = static_cast<BYTE *>(malloc(cred_size(r, blob)));
    if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
    *out = place_cred(block, r, blob);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

PALAPI BOOL CredDeleteW(LPCWSTR target, DWORD type, DWORD flags) {
    if (!target || !*target) return fail(ERROR_INVALID_PARAMETER);
    if (flags) return fail(ERROR_INVALID_FLAGS);
    if (type == 0 || type >= CRED_TYPE_MAXIMUM) return fail(ERROR_INVALID_PARAMETER);
    std::string owner = owner_key();
    DWORD err = db().run([&]() -> DWORD {
        Stmt q(db(), "DELETE FROM credentials WHERE owner=?1 AND type=?2 AND target_key=?3");
        q.text(1, owner).i64(2, type).text(3, pal::acct::fold(pal::wview(target)));
        q.step();
        return db().changes() ? ERROR_SUCCESS : ERROR_NOT_FOUND;
    });
    if (err) return fail(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

PALAPI BOOL CredEnumerateW(LPCWSTR filter, DWORD flags, DWORD *count, PCREDENTIALW **out) {
    if (count) *count = 0;
    if (out) *out = nullptr;
    if (!count || !out) return fail(ERROR_INVALID_PARAMETER);
    // CRED_ENUMERATE_ALL_CREDENTIALS is the only flag accepted, and it cannot be combined with a
    // filter.
    if (flags & ~DWORD(CRED_ENUMERATE_ALL_CREDENTIALS) || (flags && filter)) return fail(ERROR_INVALID_FLAGS);
    std::string want;
    bool prefix = false;
    if (filter) {
        WStringView f = pal::wview(filter);
        // A trailing '*' makes the filter a prefix match.
        if (!f.empty() && f.back() == u'*') {
            prefix = true;
            f.remove_suffix(1);
        }
        // A filter of just "*" becomes an empty prefix and matches every row.
        want = pal::acct::fold(f);
    }
    std::string owner = owner_key();
    std::vector<Row> rows;
    DWORD err = db().run([&]() -> DWORD {
        // Rows come out sorted by folded target, then type; only this owner's rows are read.
        Stmt q(db(), "SELECT " CRED_COLUMNS ", target_key FROM credentials WHERE owner=?1 ORDER BY target_key, type");
        q.text(1, owner);
        while (q.step()) {
            std::string key = q.col_text(9);
            if (filter && !(prefix ? key.compare(0, want.size(), want) == 0 : key == want)) continue;
            rows.emplace_back();
            read_row(q, &rows.back());
        }
        return ERROR_SUCCESS;
    });
    if (err) return fail(err);
    if (rows.empty()) return fail(ERROR_NOT_FOUND);
    std::vector<Secret> blobs(rows.size());
    // The pointer array comes first, rounded to 8. For example, 3 rows take 24 bytes, and the
    // credentials start right after.
    size_t total = align8(rows.size() * sizeof(PCREDENTIALW));
    for (size_t i = 0; i < rows.size(); ++i) {
        // A single row that does not open fails the whole enumeration.
        if ((err = open_row(owner, rows[i], &blobs[i]))) return fail(err);
        total += cred_size(rows[i], blobs[i]);
    }
    BYTE *block = static_cast<BYTE *>(malloc(total));
    if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
    auto **list = reinterpret_cast<PCREDENTIALW *>(block);
    BYTE *at = block + align8(rows.size() * sizeof(PCREDENTIALW));
    for (size_t i = 0; i < rows.size(); ++i) {
        list[i] = place_cred(at, rows[i], blobs[i]);
        at += cred_size(rows[i], blobs[i]);
    }
    *count = DWORD(rows.size());
    *out = list;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

PALAPI VOID CredFree(PVOID buffer) { free(buffer); }

// ---- protection ----

PALAPI BOOL CredProtectW(BOOL, LPWSTR text, DWORD cch, LPWSTR out, DWORD *cch_out, CRED_PROTECTION_TYPE *type) {
    // The first BOOL is ignored, and cch must be nonzero.
    if (!text || !cch || !cch_out) return fail(ERROR_INVALID_PARAMETER);
    WString sealed;
    if (!protect_text(counted(text, cch), &sealed)) return FALSE;
    if (type) *type = CredUserProtection;
    return give_text(sealed, out, cch_out);
}

PALAPI BOOL CredUnprotectW(BOOL, LPWSTR text, DWORD cch, LPWSTR out, DWORD *cch_out) {
    if (!text || !cch || !cch_out) return fail(ERROR_INVALID_PARAMETER);
    WSecret plain;
    DWORD err = unprotect_text(counted(text, cch), &plain);
    if (err) return fail(err);
    return give_text(plain.text, out, cch_out);
}

PALAPI BOOL CredIsProtectedW(LPWSTR text, CRED_PROTECTION_TYPE *type) {
    if (!text || !type) return fail(ERROR_INVALID_PARAMETER);
    std::string blob;
    *type = protected_blob(pal::wview(text), &blob) ? CredUserProtection : CredUnprotected;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// ---- packing ----

PALAPI BOOL CredPackAuthenticationBufferW(DWORD flags, LPWSTR user, LPWSTR password, PBYTE packed, DWORD *cb) {
    if (!user || !password || !cb) return fail(ERROR_INVALID_PARAMETER);
    if (flags & ~DWORD(CRED_PACK_PROTECTED_CREDENTIALS | CRED_PACK_WOW_BUFFER | CRED_PACK_GENERIC_CREDENTIALS |
                       CRED_PACK_ID_PROVIDER_CREDENTIALS))
        return fail(ERROR_INVALID_PARAMETER);
    if (flags & CRED_PACK_ID_PROVIDER_CREDENTIALS) return fail(ERROR_NOT_SUPPORTED);
    const Layout &L = (flags & CRED_PACK_WOW_BUFFER) ? kLayout32 : kLayout64;
    WStringView name = pal::wview(user), domain;
    size_t slash = name.find(u'\\');
    if (!(flags & CRED_PACK_GENERIC_CREDENTIALS) && slash != WStringView::npos) {
        domain = name.substr(0, slash);
        name = name.substr(slash + 1);
    }
    WSecret secret(WString(pal::wview(password)));
    std::string blob;
    // A password already in protected form is kept as it is, and an empty password stays empty
    // rather than being sealed.
    if ((flags & CRED_PACK_PROTECTED_CREDENTIALS) && !protected_blob(secret.text, &blob)) {
        WString sealed;
        if (!secret.text.empty() && !protect_text(secret.text, &sealed)) return FALSE;
        if (!secret.text.empty()) secret.text.swap(sealed);
    }
    WStringView parts[3] = {domain, name, secret.text};
    // For example, the 64-bit layout with domain "D", name "u" and password "pw" needs 56 + 2 + 2
    // + 4 = 64 bytes.
    size_t need = L.header;
    for (WStringView p : parts) {
        if (p.size() > kMaxUstrChars) return fail(ERROR_INVALID_PARAMETER);
        need += p.size() * sizeof(WCHAR);
    }
    if (!packed || *cb < need) {
        *cb = DWORD(need);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    memset(packed, 0, L.header);
    // The header is zeroed first, so padding bytes and the pointer high bytes are defined.
    put_le(packed, KerbInteractiveLogon, 4);
    size_t at = L.header;
    for (int i = 0; i < 3; ++i) {
        BYTE *u = packed + L.first + i * L.ustr;
        size_t bytes = parts[i].size() * sizeof(WCHAR);
        put_le(u, bytes, 2);
        put_le(u + 2, bytes, 2);
        // Each string's pointer field holds its offset from the buffer start, 0 when the string is
        // empty. In the example above the offsets are 56, 58 and 60.
        put_le(u + L.ptr, bytes ? at : 0, L.ptr);
        if (bytes) memcpy(packed + at, parts[i].data(), bytes);
        at += bytes;
    }
    *cb = DWORD(need);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

PALAPI BOOL CredUnPackAuthenticationBufferW(DWORD flags, PVOID buffer, DWORD cb, LPWSTR user, DWORD *cch_user,
                                            LPWSTR domain, DWORD *cch_domain, LPWSTR password, DWORD *cch_password) {
    if (!buffer || !cch_user || !cch_password || (domain && !cch_domain)) return fail(ERROR_INVALID_PARAMETER);
    if (flags & ~DWORD(CRED_PACK_PROTECTED_CREDENTIALS | CRED_PACK_WOW_BUFFER | CRED_PACK_GENERIC_CREDENTIALS))
        return fail(ERROR_INVALID_PARAMETER);
    const Layout &L = (flags & CRED_PACK_WOW_BUFFER) ? kLayout32 : kLayout64;
    const BYTE *p = static_cast<const BYTE *>(buffer);
    // The message type is read only after at least 4 bytes are known to exist.
    if (cb < 4) return fail(ERROR_INVALID_PARAMETER);
    DWORD type = DWORD(get_le(p, 4));
    size_t header;
    switch (type) {
    case KerbInteractiveLogon: header = L.header; break;
    // The unlock record is longer, but its three strings sit at the same offsets.
    case KerbWorkstationUnlockLogon: header = L.unlock; break;
    case KerbSmartCardLogon:
    case KerbSmartCardUnlockLogon:
    case KerbCertificateLogon:
    case KerbCertificateUnlockLogon: return fail(ERROR_NOT_SUPPORTED);
    default: return fail(ERROR_INVALID_PARAMETER);
    }
    if (cb < header) return fail(ERROR_INVALID_PARAMETER);
    WStringView parts[3];
    for (int i = 0; i < 3; ++i) {
        const BYTE *u = p + L.first + i * L.ustr;
        uint64_t len = get_le(u, 2), max = get_le(u + 2, 2), off = get_le(u + L.ptr, L.ptr);
        if (len % 2 || len > max) return fail(ERROR_INVALID_PARAMETER);
        if (!len) continue;
        // off > cb is checked before cb - off is computed, so the subtraction cannot wrap. Strings
        // must start past the header on an even offset.
        if (off < header || off > cb || len > cb - off || off % 2) return fail(ERROR_INVALID_PARAMETER);
        parts[i] = WStringView(reinterpret_cast<const WCHAR *>(p + off), len / sizeof(WCHAR));
    }
    WSecret secret;
    if (flags & CRED_PACK_PROTECTED_CREDENTIALS) {
        // Text not in protected form passes through, so an unprotected password is accepted even
        // with this flag.
        DWORD err = unprotect_text(parts[2], &secret);
        if (err) return fail(err);
    } else {
        secret.text.assign(parts[2]);
    }
    WString name(parts[1]);
    if (!domain && !parts[0].empty()) name = WString(parts[0]) + u"\\" + name;
    DWORD need_user = DWORD(name.size() + 1), need_domain = DWORD(parts[0].size() + 1),
          need_password = DWORD(secret.text.size() + 1);
    bool small = !user || *cch_user < need_user || !password || *cch_password < need_password ||
                 (domain && *cch_domain < need_domain);
    *cch_user = need_user;
    *cch_password = need_password;
    // Without a domain buffer, *cch_domain reports the domain size only when the call fails as too
    // small, and 0 otherwise.
    if (cch_domain) *cch_domain = domain ? need_domain : (small ? need_domain : 0);
    // All required counts are written before failing, so one retry with those counts succeeds.
    if (small) return fail(ERROR_INSUFFICIENT_BUFFER);
    auto copy = [](WStringView s, LPWSTR to) {
        if (!s.empty()) memcpy(to, s.data(), s.size() * sizeof(WCHAR));
        to[s.size()] = 0;
    };
    copy(name, user);
    if (domain) copy(parts[0], domain);
    copy(secret.text, password);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
