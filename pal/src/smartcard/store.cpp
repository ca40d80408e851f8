// The key store: $PAL_ROOT/keystore.db, a store of internal/sqlite_store.h (see internal/keystore.h).
#include <stdio.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string>

#include "internal/accounts_store.h"
#include "internal/keystore.h"
#include "internal/sqlite_store.h"
#include "internal/utf.h"
#include "pal/dpapi.h"
#include "pal/smartcard.h"
#include "wide_string.h"

namespace pal::keystore {

// Stored as card_name for every card create_card makes.
const WCHAR kCardName[] = u"Identity Device (Microsoft Generic Profile)";

namespace {

using sql::Stmt;
using sql::Txn;

// Cards are keyed by number, with instance_key and serial each unique. Containers are unique per
// location and folded name. Keys have one row per container and spec. pin_epoch is raised when the
// PIN is changed or blocked.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS settings(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cards(number INTEGER PRIMARY KEY, instance TEXT NOT NULL,"
    " instance_key TEXT NOT NULL UNIQUE, reader TEXT NOT NULL, card_name TEXT NOT NULL, friendly TEXT NOT NULL,"
    " serial TEXT NOT NULL UNIQUE, salt BLOB NOT NULL, pin_hash BLOB NOT NULL, puk_hash BLOB, admin_hash BLOB,"
    " retries INTEGER NOT NULL, retries_left INTEGER NOT NULL, present INTEGER NOT NULL, problem INTEGER NOT NULL,"
    " pin_epoch INTEGER NOT NULL, prompt BLOB);"
    "CREATE TABLE IF NOT EXISTS containers(id INTEGER PRIMARY KEY AUTOINCREMENT, location TEXT NOT NULL,"
    " name TEXT NOT NULL, name_key TEXT NOT NULL, sddl TEXT NOT NULL DEFAULT '', UNIQUE(location, name_key));"
    "CREATE TABLE IF NOT EXISTS keys(container INTEGER NOT NULL, spec INTEGER NOT NULL, bits INTEGER NOT NULL,"
    " exportable INTEGER NOT NULL, sealed BLOB NOT NULL, cert BLOB, PRIMARY KEY(container, spec));";

void setup(sql::Store &d) { d.exec(kSchema); }

// The store is built on first use from a function-local static and never deleted.
sql::Store &db() {
    static constexpr sql::Errors kErrors{
        ERROR_PATH_NOT_FOUND, ERROR_CANTOPEN, ERROR_BUSY, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR,
    };
    static auto *s = new sql::Store("keystore.db", setup, kErrors);  // outlives other static destructors
    return *s;
}

template <class F> DWORD run(F &&f) { return db().run(f); }

// ---- secrets ----

std::string random_bytes(size_t n) {
    std::string b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(b.data()), static_cast<int>(n));
    return b;
}

// A PIN, PUK or admin key hashed as account passwords are (its bytes as characters).
std::string hash_secret(std::string_view secret, const std::string &salt) {
    WString w;
    for (char c : secret) w.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
    std::string h = acct::hash_password(w, salt);
    // The widened copy holds the secret, so it is wiped before it is freed.
    OPENSSL_cleanse(w.data(), w.size() * sizeof(WCHAR));
    return h;
}

// Lengths are compared first. Equal-length hashes are then compared with CRYPTO_memcmp, whose
// timing does not depend on where they differ.
bool same_hash(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Mixing the serial into the entropy ties a sealed answer to its own card. The blob only opens
// with the same serial.
std::string prompt_entropy(const std::string &serial) { return "pal card prompt\n" + serial; }

// Machine-sealed bytes (the prompt's answer), or the error.
DWORD seal_machine(const std::string &data, const std::string &entropy, std::string *out) {
    DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE *>(const_cast<char *>(data.data()))};
    DATA_BLOB ent{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE *>(const_cast<char *>(entropy.data()))};
    DATA_BLOB res{};
    // CRYPTPROTECT_LOCAL_MACHINE seals for the machine rather than one user, and
    // CRYPTPROTECT_UI_FORBIDDEN rules out any prompt.
    if (!CryptProtectData(&in, u"", &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE,
                          &res))
        return GetLastError();
    out->assign(reinterpret_cast<char *>(res.pbData), res.cbData);
    LocalFree(res.pbData);
    return ERROR_SUCCESS;
}

DWORD open_machine(const std::string &blob, const std::string &entropy, std::string *out) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE *>(const_cast<char *>(blob.data()))};
    DATA_BLOB ent{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE *>(const_cast<char *>(entropy.data()))};
    DATA_BLOB res{};
    if (!CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &res))
        return GetLastError();
    out->assign(reinterpret_cast<char *>(res.pbData), res.cbData);
    // The opened plaintext is wiped before LocalFree, leaving only the copy in out.
    OPENSSL_cleanse(res.pbData, res.cbData);
    LocalFree(res.pbData);
    return ERROR_SUCCESS;
}

// ---- rows ----

#define CARD_COLUMNS "number, instance, reader, card_name, friendly, serial, present, problem, retries, " \
                     "retries_left, pin_epoch"

// Column indexes follow the order of CARD_COLUMNS, so the two must be changed together.
void read_card(const Stmt &q, Card *c) {
    c->number = static_cast<int>(q.col_i64(0));
    c->instance = q.col_wtext(1);
    c->reader = q.col_wtext(2);
    c->card_name = q.col_wtext(3);
    c->friendly = q.col_wtext(4);
    c->serial = q.col_text(5);
    c->present = q.col_i64(6) != 0;
    c->problem = static_cast<DWORD>(q.col_i64(7));
    c->retries = static_cast<DWORD>(q.col_i64(8));
    c->retries_left = static_cast<DWORD>(q.col_i64(9));
    c->pin_epoch = q.col_i64(10);
}

// where is pasted into the SQL text, so it must be a fixed clause whose only parameter is ?1. key
// is bound there. Only the first matching row is read.
bool card_where(const char *where, const std::string &key, Card *out) {
    Stmt q(db(), (std::string("SELECT " CARD_COLUMNS " FROM cards WHERE ") + where).c_str());
    q.text(1, key);
    if (!q.step()) return false;
    read_card(q, out);
    return true;
}

// Instance lookups compare acct::fold of the id, so any spelling that folds to the same key finds
// the card.
std::string instance_key(WStringView instance) { return acct::fold(instance); }

// Zero-pads to width without cutting longer numbers: 7 with width 4 gives "0007", 7 with width 1
// gives "7", and 12345 with width 4 gives "12345".
WString number_text(int n, int width) {
    char buf[16];
    snprintf(buf, sizeof buf, "%0*d", width, n);
    return utf8_to_utf16(buf);
}

// An absent key yields an empty string.
std::string setting(const char *k) {
    Stmt q(db(), "SELECT v FROM settings WHERE k=?1");
    q.text(1, std::string_view(k));
    return q.step() ? q.col_text(0) : std::string();
}

// The container's row id, or 0.
int64_t container_id(const std::string &location, WStringView name) {
    Stmt q(db(), "SELECT id FROM containers WHERE location=?1 AND name_key=?2");
    q.text(1, location).text(2, acct::fold(name));
    // SQLite row ids start at 1, so 0 never names a real container.
    return q.step() ? q.col_i64(0) : 0;
}

// Keys go first because their rows are found through containers at this location. Deleting the
// containers first would leave those key rows behind.
void delete_containers_at(const std::string &location) {
    Stmt k(db(), "DELETE FROM keys WHERE container IN (SELECT id FROM containers WHERE location=?1)");
    k.text(1, location).step();
    Stmt c(db(), "DELETE FROM containers WHERE location=?1");
    c.text(1, location).step();
}

}  // namespace

// ---- cards ----

DWORD create_card(const NewCard &card, Card *out) {
    // One salt serves the PIN, PUK and admin key. Hashing happens before the transaction starts.
    std::string salt = random_bytes(16);
    std::string pin = hash_secret(card.pin, salt);
    // An empty PUK or admin key gives an empty string here, which is written as SQL NULL below.
    std::string puk = card.puk.empty() ? std::string() : hash_secret(card.puk, salt);
    std::string admin = card.admin.empty() ? std::string() : hash_secret(card.admin, salt);
    static const char hex[] = "0123456789abcdef";
    std::string serial;
    // Each random byte becomes two lowercase hex digits, giving a 32-character serial.
    for (unsigned char b : random_bytes(16)) {
        serial += hex[b >> 4];
        serial += hex[b & 15];
    }
    return run([&]() -> DWORD {
        Txn t(db());
        // Takes the lowest unused number by walking the sorted numbers while they match 0, 1, 2,
        // and so on. With cards 0, 1 and 3, the walk stops at 3 and number is 2.
        int number = 0;
        {
            Stmt q(db(), "SELECT number FROM cards ORDER BY number");
            while (q.step() && q.col_i64(0) == number) ++number;
        }
        Card c;
        c.number = number;
        // Number 2 gives the instance ROOT\SMARTCARDREADER\0002 and the reader "Microsoft Virtual
        // Smart Card 2".
        c.instance = u"ROOT\\SMARTCARDREADER\\" + number_text(number, 4);
        c.reader = u"Microsoft Virtual Smart Card " + number_text(number, 1);
        c.card_name = kCardName;
        c.friendly = card.friendly;
        c.serial = serial;
        c.present = card.present;
        c.problem = card.problem;
        c.retries = c.retries_left = card.retries;
        Stmt q(db(),
               "INSERT INTO cards(number, instance, instance_key, reader, card_name, friendly, serial, salt, pin_hash,"
               " puk_hash, admin_hash, retries, retries_left, present, problem, pin_epoch)"
               " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?13, ?14, 0)");
        q.i64(1, number).text(2, WStringView(c.instance)).text(3, instance_key(c.instance));
        q.text(4, WStringView(c.reader)).text(5, WStringView(c.card_name)).text(6, WStringView(c.friendly));
        q.text(7, serial).blob(8, salt).blob(9, pin);
        if (puk.empty()) q.null(10);
        else q.blob(10, puk);
        if (admin.empty()) q.null(11);
        else q.blob(11, admin);
        q.i64(12, card.retries).i64(13, card.present ? 1 : 0).i64(14, card.problem).step();
        t.commit();
        *out = c;
        return ERROR_SUCCESS;
    });
}

// The card's containers and keys are deleted in the same transaction as the card row.
DWORD remove_card(WStringView instance) {
    return run([&]() -> DWORD {
        Txn t(db());
        Card c;
        if (!card_where("instance_key=?1", instance_key(instance), &c)) return ERROR_NOT_FOUND;
        delete_containers_at(c.location());
        Stmt q(db(), "DELETE FROM cards WHERE number=?1");
        q.i64(1, c.number).step();
        t.commit();
        return ERROR_SUCCESS;
    });
}

// out is cleared again inside the lambda, so it holds only rows from the last pass of that lambda.
DWORD list_cards(std::vector<Card> *out) {
    out->clear();
    return run([&]() -> DWORD {
        out->clear();
        Stmt q(db(), "SELECT " CARD_COLUMNS " FROM cards ORDER BY number");
        while (q.step()) {
            Card c;
            read_card(q, &c);
            out->push_back(std::move(c));
        }
        return ERROR_SUCCESS;
    });
}

DWORD find_card(WStringView instance, Card *out) {
    return run([&]() -> DWORD {
        return card_where("instance_key=?1", instance_key(instance), out) ? ERROR_SUCCESS : ERROR_NOT_FOUND;
    });
}

DWORD find_card_by_serial(const std::string &serial, Card *out) {
    return run([&]() -> DWORD { return card_where("serial=?1", serial, out) ? ERROR_SUCCESS : ERROR_NOT_FOUND; });
}

// Present and problem are updated independently. Setting the PIN or the retry count resets
// retries_left to retries, using the new count if one was given and the stored count otherwise.
// For example, with retries 5 and 2 left, a PIN change gives 5 left. A new PIN is hashed with the
// card's existing salt and raises pin_epoch.
DWORD change_card(WStringView instance, const CardChange &change) {
    return run([&]() -> DWORD {
        Txn t(db());
        Stmt q(db(), "SELECT number, salt, retries FROM cards WHERE instance_key=?1");
        q.text(1, instance_key(instance));
        if (!q.step()) return ERROR_NOT_FOUND;
        int64_t number = q.col_i64(0);
        std::string salt = q.col_blob(1);
        int64_t retries = q.col_i64(2);
        if (change.set_present) {
            Stmt u(db(), "UPDATE cards SET present=?2 WHERE number=?1");
            u.i64(1, number).i64(2, change.present ? 1 : 0).step();
        }
        if (change.set_problem) {
            Stmt u(db(), "UPDATE cards SET problem=?2 WHERE number=?1");
            u.i64(1, number).i64(2, change.problem).step();
        }
        if (change.set_retries) retries = change.retries;
        if (change.set_pin) {
            Stmt u(db(), "UPDATE cards SET pin_hash=?2, pin_epoch=pin_epoch+1 WHERE number=?1");
            u.i64(1, number).blob(2, hash_secret(change.pin, salt)).step();
        }
        if (change.set_pin || change.set_retries) {
            Stmt u(db(), "UPDATE cards SET retries=?2, retries_left=?2 WHERE number=?1");
            u.i64(1, number).i64(2, retries).step();
        }
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD check_pin(const std::string &serial, std::string_view pin, Card *after) {
    // The hash is worked out before the transaction, so the database is not held during it.
    std::string salt;
    DWORD e = run([&]() -> DWORD {
        Stmt q(db(), "SELECT salt FROM cards WHERE serial=?1");
        q.text(1, serial);
        if (!q.step()) return ERROR_NOT_FOUND;
        salt = q.col_blob(0);
        return ERROR_SUCCESS;
    });
    if (e) return e;
    std::string given = hash_secret(pin, salt);
    return run([&]() -> DWORD {
        Txn t(db());
        Stmt q(db(), "SELECT pin_hash, retries_left, salt FROM cards WHERE serial=?1");
        q.text(1, serial);
        if (!q.step()) return ERROR_NOT_FOUND;
        if (q.col_blob(2) != salt) return ERROR_NOT_FOUND;  // made again meanwhile
        std::string stored = q.col_blob(0);
        int64_t left = q.col_i64(1);
        DWORD result;
        // A blocked card reports SCARD_W_CHV_BLOCKED even for the right PIN, and the counter is
        // not touched.
        if (left <= 0) {
            result = SCARD_W_CHV_BLOCKED;
        } else if (same_hash(stored, given)) {
            // A correct PIN restores retries_left to the full retries count.
            Stmt u(db(), "UPDATE cards SET retries_left=retries WHERE serial=?1");
            u.text(1, serial).step();
            result = ERROR_SUCCESS;
        } else {
            // The last wrong PIN blocks the card and ends every cached PIN.
            Stmt u(db(),
                   "UPDATE cards SET retries_left=retries_left-1,"
                   " pin_epoch=pin_epoch+(CASE WHEN retries_left<=1 THEN 1 ELSE 0 END) WHERE serial=?1");
            // The CASE reads the pre-update retries_left. With 1 left, the count drops to 0 and
            // pin_epoch rises by 1. With 3 left, it drops to 2 and pin_epoch is unchanged.
            u.text(1, serial).step();
            result = SCARD_W_WRONG_CHV;
        }
        // The card is read inside the same transaction after the update, so after shows the new
        // retries_left and pin_epoch.
        if (after) card_where("serial=?1", serial, after);
        t.commit();
        return result;
    });
}

// The answer is sealed before the update runs. If the card is gone by then, no row changes and
// ERROR_NOT_FOUND is returned.
DWORD set_prompt(WStringView instance, const std::string *answer) {
    Card c;
    if (DWORD e = find_card(instance, &c)) return e;
    std::string sealed;
    if (answer)
        if (DWORD e = seal_machine(*answer, prompt_entropy(c.serial), &sealed)) return e;
    return run([&]() -> DWORD {
        Stmt u(db(), "UPDATE cards SET prompt=?2 WHERE serial=?1");
        u.text(1, c.serial);
        if (answer) u.blob(2, sealed);
        else u.null(2);
        u.step();
        return db().changes() ? ERROR_SUCCESS : ERROR_NOT_FOUND;
    });
}

// A NULL prompt column means no answer is stored, which col_null tells apart from a stored blob.
DWORD prompt_answer(const std::string &serial, bool *answered, std::string *answer) {
    *answered = false;
    std::string sealed;
    bool has = false;
    DWORD e = run([&]() -> DWORD {
        Stmt q(db(), "SELECT prompt FROM cards WHERE serial=?1");
        q.text(1, serial);
        if (!q.step()) return ERROR_NOT_FOUND;
        has = !q.col_null(0);
        sealed = q.col_blob(0);
        return ERROR_SUCCESS;
    });
    // With no stored answer, this returns ERROR_SUCCESS with *answered left false.
    if (e || !has) return e;
    if ((e = open_machine(sealed, prompt_entropy(serial), answer))) return e;
    *answered = true;
    return ERROR_SUCCESS;
}

// INSERT OR REPLACE keeps a single 'service' row, which later calls overwrite.
DWORD set_service(bool running) {
    return run([&]() -> DWORD {
        Stmt q(db(), "INSERT OR REPLACE INTO settings(k, v) VALUES('service', ?1)");
        q.text(1, std::string_view(running ? "running" : "stopped")).step();
        return ERROR_SUCCESS;
    });
}

bool service_running() {
    std::string v;
    run([&]() -> DWORD {
        v = setting("service");
        return ERROR_SUCCESS;
    });
    // Only the exact value "stopped" counts as stopped. A missing setting counts as running.
    return v != "stopped";
}

// ---- containers ----

DWORD list_containers(const std::string &location, std::vector<Container> *out) {
    // Entries come in row-id order, which is creation order, and out is cleared again inside the
    // lambda as in list_cards.
    out->clear();
    return run([&]() -> DWORD {
        out->clear();
        Stmt q(db(), "SELECT name, sddl FROM containers WHERE location=?1 ORDER BY id");
        q.text(1, location);
        while (q.step()) out->push_back(Container{q.col_wtext(0), q.col_text(1)});
        return ERROR_SUCCESS;
    });
}

// The name is matched through its folded key, but the returned name is the spelling stored at
// creation.
DWORD find_container(const std::string &location, WStringView name, Container *out) {
    return run([&]() -> DWORD {
        Stmt q(db(), "SELECT name, sddl FROM containers WHERE location=?1 AND name_key=?2");
        q.text(1, location).text(2, acct::fold(name));
        if (!q.step()) return static_cast<DWORD>(NTE_BAD_KEYSET);
        *out = Container{q.col_wtext(0), q.col_text(1)};
        return ERROR_SUCCESS;
    });
}

// The lowest row id is the oldest container at this location.
DWORD first_container(const std::string &location, Container *out) {
    return run([&]() -> DWORD {
        Stmt q(db(), "SELECT name, sddl FROM containers WHERE location=?1 ORDER BY id LIMIT 1");
        q.text(1, location);
        if (!q.step()) return static_cast<DWORD>(NTE_BAD_KEYSET);
        *out = Container{q.col_wtext(0), q.col_text(1)};
        return ERROR_SUCCESS;
    });
}

// The existence check and the insert share one transaction. A name that folds to an existing key
// gives NTE_EXISTS, and sddl takes the column default.
DWORD create_container(const std::string &location, WStringView name) {
    return run([&]() -> DWORD {
        Txn t(db());
        if (container_id(location, name)) return static_cast<DWORD>(NTE_EXISTS);
        Stmt q(db(), "INSERT INTO containers(location, name, name_key) VALUES(?1, ?2, ?3)");
        q.text(1, location).text(2, name).text(3, acct::fold(name)).step();
        t.commit();
        return ERROR_SUCCESS;
    });
}

// The container's keys are deleted before the container row.
DWORD delete_container(const std::string &location, WStringView name) {
    return run([&]() -> DWORD {
        Txn t(db());
        int64_t id = container_id(location, name);
        if (!id) return static_cast<DWORD>(NTE_BAD_KEYSET);
        Stmt k(db(), "DELETE FROM keys WHERE container=?1");
        k.i64(1, id).step();
        Stmt c(db(), "DELETE FROM containers WHERE id=?1");
        c.i64(1, id).step();
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD set_container_sddl(const std::string &location, WStringView name, const std::string &sddl) {
    return run([&]() -> DWORD {
        Stmt q(db(), "UPDATE containers SET sddl=?3 WHERE location=?1 AND name_key=?2");
        q.text(1, location).text(2, acct::fold(name)).text(3, sddl).step();
        // A missing container shows as zero changed rows, which gives NTE_BAD_KEYSET.
        return db().changes() ? ERROR_SUCCESS : static_cast<DWORD>(NTE_BAD_KEYSET);
    });
}

// A missing container gives NTE_BAD_KEYSET, and a container without a key for this spec gives
// NTE_NO_KEY.
DWORD get_key(const std::string &location, WStringView container, DWORD spec, Key *out) {
    return run([&]() -> DWORD {
        sql::Snapshot snapshot(db());  // one read lock for both lookups
        int64_t id = container_id(location, container);
        if (!id) return static_cast<DWORD>(NTE_BAD_KEYSET);
        Stmt q(db(), "SELECT bits, exportable, sealed, cert FROM keys WHERE container=?1 AND spec=?2");
        q.i64(1, id).i64(2, spec);
        if (!q.step()) return static_cast<DWORD>(NTE_NO_KEY);
        out->spec = spec;
        out->bits = static_cast<DWORD>(q.col_i64(0));
        out->exportable = q.col_i64(1) != 0;
        out->sealed = q.col_blob(2);
        out->cert = q.col_blob(3);
        return ERROR_SUCCESS;
    });
}

// INSERT OR REPLACE writes cert as NULL, so replacing a key drops any certificate stored for that
// spec.
DWORD put_key(const std::string &location, WStringView container, const Key &key) {
    return run([&]() -> DWORD {
        Txn t(db());
        int64_t id = container_id(location, container);
        if (!id) return static_cast<DWORD>(NTE_BAD_KEYSET);
        Stmt q(db(),
               "INSERT OR REPLACE INTO keys(container, spec, bits, exportable, sealed, cert)"
               " VALUES(?1, ?2, ?3, ?4, ?5, NULL)");
        q.i64(1, id).i64(2, key.spec).i64(3, key.bits).i64(4, key.exportable ? 1 : 0).blob(5, key.sealed).step();
        t.commit();
        return ERROR_SUCCESS;
    });
}

DWORD set_cert(const std::string &location, WStringView container, DWORD spec, const std::string &cert) {
    return run([&]() -> DWORD {
        Txn t(db());
        int64_t id = container_id(location, container);
        if (!id) return static_cast<DWORD>(NTE_BAD_KEYSET);
        Stmt q(db(), "UPDATE keys SET cert=?3 WHERE container=?1 AND spec=?2");
        q.i64(1, id).i64(2, spec).blob(3, cert).step();
        // No key row for this spec means zero changes, and the call returns NTE_NO_KEY before
        // commit.
        if (!db().changes()) return static_cast<DWORD>(NTE_NO_KEY);
        t.commit();
        return ERROR_SUCCESS;
    });
}

}  // namespace pal::keystore
