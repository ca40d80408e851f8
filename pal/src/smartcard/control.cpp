// The machine's cards as the machine tool, the TPM card manager and tests make and change them (the Pal*
// functions of pal/smartcard.h).
#include <string.h>

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "internal/keystore.h"
#include "internal/utf.h"
#include "pal/csp.h"
#include "pal/smartcard.h"

namespace {

namespace ks = pal::keystore;

// PinRetries of 0 on creation means kDefaultRetries. Any count above kMaxRetries is rejected, both
// here and when changing a card.
constexpr DWORD kDefaultRetries = 5, kMaxRetries = 255;

// A zero length passes only when the secret is optional, whatever the pointer is. Otherwise the
// pointer must be non-null and the length within [min, max]. For example, a 3-byte PIN with min 4
// fails.
bool secret_ok(const BYTE *p, DWORD n, DWORD min, DWORD max, bool optional) {
    if (n == 0) return optional;
    return p && n >= min && n <= max;
}

// A zero length yields an empty string without reading p, so a null pointer with length 0 is never
// dereferenced.
std::string bytes(const BYTE *p, DWORD n) { return n ? std::string(reinterpret_cast<const char *>(p), n) : std::string(); }

// Copies at most N-1 characters and always writes the terminator. With N = 4 and a 10-character
// name, the result is the first 3 characters followed by 0.
template <size_t N> void copy_name(WCHAR (&to)[N], const WString &from) {
    size_t n = from.size() < N ? from.size() : N - 1;
    memcpy(to, from.data(), n * sizeof(WCHAR));
    to[n] = 0;
}

}  // namespace

// The card must have a 4–127 byte PIN. A PUK (8–127 bytes) and an admin key (exactly 24 bytes) are
// optional, and an empty one is stored as absent. The new instance id is copied to instance, and
// cch counts WCHARs including the terminator.
PALAPI DWORD PalCreateVirtualSmartCard(const PAL_VIRTUAL_SMART_CARD *card, LPWSTR instance, DWORD cch) {
    if (!card || !secret_ok(card->Pin, card->cbPin, 4, 127, false) || !secret_ok(card->Puk, card->cbPuk, 8, 127, true) ||
        !secret_ok(card->AdminKey, card->cbAdminKey, 24, 24, true) || card->PinRetries > kMaxRetries)
        return ERROR_INVALID_PARAMETER;
    ks::NewCard n;
    n.friendly = card->FriendlyName ? WString(pal::wview(card->FriendlyName)) : WString(u"Virtual Smart Card");
    n.pin = bytes(card->Pin, card->cbPin);
    n.puk = bytes(card->Puk, card->cbPuk);
    n.admin = bytes(card->AdminKey, card->cbAdminKey);
    n.retries = card->PinRetries ? card->PinRetries : kDefaultRetries;
    n.present = card->Present != FALSE;
    n.problem = card->ProblemCode;
    ks::Card made;
    DWORD e = ks::create_card(n, &made);
    // The plaintext copies are wiped whether or not create_card succeeded, because this runs
    // before its error is returned.
    for (std::string *s : {&n.pin, &n.puk, &n.admin}) OPENSSL_cleanse(s->data(), s->size());
    if (e) return e;
    // The terminator needs room too, so a 23-character instance id needs cch of at least 24.
    if (!instance || cch <= made.instance.size()) return ERROR_INSUFFICIENT_BUFFER;
    memcpy(instance, made.instance.c_str(), (made.instance.size() + 1) * sizeof(WCHAR));
    return ERROR_SUCCESS;
}

PALAPI DWORD PalRemoveVirtualSmartCard(LPCWSTR instance) {
    if (!instance) return ERROR_INVALID_PARAMETER;
    return ks::remove_card(pal::wview(instance));
}

// Only the fields whose PAL_CARD_SET_* bit is set are applied, and any unknown bit rejects the
// whole call. Present and ProblemCode are copied unconditionally but only used when their bits are
// set.
PALAPI DWORD PalSetVirtualSmartCard(LPCWSTR instance, const PAL_VIRTUAL_SMART_CARD_CHANGE *change) {
    constexpr DWORD kAll = PAL_CARD_SET_PRESENT | PAL_CARD_SET_PROBLEM | PAL_CARD_SET_PIN | PAL_CARD_SET_RETRIES;
    if (!instance || !change || (change->Fields & ~kAll)) return ERROR_INVALID_PARAMETER;
    ks::CardChange c;
    c.set_present = (change->Fields & PAL_CARD_SET_PRESENT) != 0;
    c.present = change->Present != FALSE;
    c.set_problem = (change->Fields & PAL_CARD_SET_PROBLEM) != 0;
    c.problem = change->ProblemCode;
    if (change->Fields & PAL_CARD_SET_PIN) {
        if (!secret_ok(change->Pin, change->cbPin, 4, 127, false)) return ERROR_INVALID_PARAMETER;
        c.set_pin = true;
        c.pin = bytes(change->Pin, change->cbPin);
    }
    if (change->Fields & PAL_CARD_SET_RETRIES) {
        // Here the count must be 1–255. Unlike creation, 0 is not turned into the default.
        if (change->PinRetries == 0 || change->PinRetries > kMaxRetries) return ERROR_INVALID_PARAMETER;
        c.set_retries = true;
        c.retries = change->PinRetries;
    }
    DWORD e = ks::change_card(pal::wview(instance), c);
    // c.pin is empty when no PIN was set, so the cleanse is then a no-op.
    OPENSSL_cleanse(c.pin.data(), c.pin.size());
    return e;
}

// A null answer clears the stored prompt answer. Any non-null answer, even an empty string, is
// sealed and stored.
PALAPI DWORD PalSetSmartCardPinPrompt(LPCWSTR instance, LPCSTR answer) {
    if (!instance) return ERROR_INVALID_PARAMETER;
    std::string a = answer ? std::string(answer) : std::string();
    DWORD e = ks::set_prompt(pal::wview(instance), answer ? &a : nullptr);
    OPENSSL_cleanse(a.data(), a.size());
    return e;
}

PALAPI DWORD PalSetSmartCardService(BOOL running) { return ks::set_service(running != FALSE); }

// Each call re-reads the whole card list, ordered by card number, and picks one entry by index.
// Indexes past the end give ERROR_NO_MORE_ITEMS.
PALAPI DWORD PalEnumVirtualSmartCards(DWORD index, PAL_SMART_CARD_INFO *info) {
    if (!info) return ERROR_INVALID_PARAMETER;
    std::vector<ks::Card> cards;
    if (DWORD e = ks::list_cards(&cards)) return e;
    if (index >= cards.size()) return ERROR_NO_MORE_ITEMS;
    const ks::Card &c = cards[index];
    // The struct is zeroed first so no bytes from the caller's previous contents remain in fields
    // this function does not set.
    memset(info, 0, sizeof *info);
    copy_name(info->InstanceId, c.instance);
    copy_name(info->ReaderName, c.reader);
    copy_name(info->CardName, c.card_name);
    copy_name(info->FriendlyName, c.friendly);
    info->Present = c.present;
    info->ProblemCode = c.problem;
    info->PinRetriesLeft = c.retries_left;
    info->PinRetries = c.retries;
    return ERROR_SUCCESS;
}

// Containers are indexed in creation order, since list_containers sorts by row id. The name buffer
// follows the same rule as the instance buffer: cch must exceed the name's length.
PALAPI DWORD PalEnumSmartCardContainers(LPCWSTR instance, DWORD index, LPWSTR name, DWORD cch) {
    if (!instance) return ERROR_INVALID_PARAMETER;
    ks::Card card;
    if (DWORD e = ks::find_card(pal::wview(instance), &card)) return e;
    std::vector<ks::Container> list;
    if (DWORD e = ks::list_containers(card.location(), &list)) return e;
    if (index >= list.size()) return ERROR_NO_MORE_ITEMS;
    const WString &n = list[index].name;
    if (!name || cch <= n.size()) return ERROR_INSUFFICIENT_BUFFER;
    memcpy(name, n.c_str(), (n.size() + 1) * sizeof(WCHAR));
    return ERROR_SUCCESS;
}

// *pcb is set to the certificate size before the buffer is checked. A null cert lets a caller ask
// for the size and get ERROR_SUCCESS, and a buffer smaller than the size gives ERROR_MORE_DATA.
PALAPI DWORD PalGetSmartCardCertificate(LPCWSTR instance, LPCWSTR container, DWORD spec, BYTE *cert, DWORD *pcb) {
    if (!instance || !container || !pcb) return ERROR_INVALID_PARAMETER;
    ks::Card card;
    if (DWORD e = ks::find_card(pal::wview(instance), &card)) return e;
    ks::Key key;
    DWORD e = ks::get_key(card.location(), pal::wview(container), spec, &key);
    // Three cases are all reported as ERROR_NOT_FOUND: a missing container, no key for this spec,
    // and a key with an empty certificate.
    if (e == static_cast<DWORD>(NTE_BAD_KEYSET) || e == static_cast<DWORD>(NTE_NO_KEY)) return ERROR_NOT_FOUND;
    if (e) return e;
    if (key.cert.empty()) return ERROR_NOT_FOUND;
    DWORD have = *pcb;
    *pcb = static_cast<DWORD>(key.cert.size());
    if (!cert) return ERROR_SUCCESS;
    if (have < key.cert.size()) return ERROR_MORE_DATA;
    memcpy(cert, key.cert.data(), key.cert.size());
    return ERROR_SUCCESS;
}
