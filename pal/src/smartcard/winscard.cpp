// WinSCard: resource manager contexts, reader and card-type lists, and connections, over the machine's cards
// (protocols in pal/smartcard.h).
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "internal/keystore.h"
#include "internal/utf.h"
#include "pal/csp.h"
#include "pal/smartcard.h"
#include "pal/text.h"

namespace {

namespace ks = pal::keystore;

// The answer-to-reset every card gives (a TPM virtual smart card's).
const BYTE kAtr[] = {0x3B, 0x8D, 0x01, 0x80, 0xFB, 0xA0, 0x00, 0x00, 0x03,
                     0x97, 0x42, 0x54, 0x46, 0x59, 0x03, 0x01, 0xC8};

// Name returned by SCardGetCardTypeProviderNameW for SCARD_PROVIDER_KSP.
const WCHAR kKspName[] = u"Microsoft Smart Card Key Storage Provider";

// One open card handle. context ties it to the context that opened it, so SCardReleaseContext
// drops it. serial lets SCardStatusW find the card again in the keystore. protocol is the one
// chosen at connect.
struct Connection {
    SCARDCONTEXT context;
    std::string serial;
    WString reader;
    DWORD protocol;
};

// Process-wide table guarded by mu. next feeds both context and card handles in steps of 4, so the
// first handle is 0x5C004 and no value is given out twice while the counter has not wrapped.
struct State {
    std::mutex mu;
    std::set<SCARDCONTEXT> contexts;
    std::map<SCARDHANDLE, Connection> connections;
    ULONG_PTR next = 0x5C000;
};
State &state() {
    // Allocated once and never deleted, so the table outlives static destructors.
    static auto *s = new State;
    return *s;
}

bool context_open(SCARDCONTEXT h) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    return s.contexts.count(h) != 0;
}

// A context that lists may be 0 (no context); any other value must be open.
bool usable(SCARDCONTEXT h) { return h == 0 || context_open(h); }

// The size protocol of every answer (pal/smartcard.h): need units at data, every terminator included.
template <class Char> LONG give(const Char *data, DWORD need, Char *buf, LPDWORD pcch) {
    // The same procedure serves every answer. SCARD_AUTOALLOCATE makes buf a pointer to a pointer
    // that receives a malloc'd copy. A null buf is a size query. A short buffer gets the needed
    // size and SCARD_E_INSUFFICIENT_BUFFER; for example, need 12 with *pcch 8 leaves *pcch at 12.
    if (!pcch) return SCARD_E_INVALID_PARAMETER;
    if (*pcch == SCARD_AUTOALLOCATE) {
        if (!buf) return SCARD_E_INVALID_PARAMETER;
        // Memory handed out here is released by SCardFreeMemory, which calls free.
        Char *m = static_cast<Char *>(malloc(need * sizeof(Char)));
        if (!m) return SCARD_E_NO_MEMORY;
        memcpy(m, data, need * sizeof(Char));
        *reinterpret_cast<Char **>(buf) = m;
        *pcch = need;
        return SCARD_S_SUCCESS;
    }
    if (!buf) {
        *pcch = need;
        return SCARD_S_SUCCESS;
    }
    if (*pcch < need) {
        *pcch = need;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    memcpy(buf, data, need * sizeof(Char));
    *pcch = need;
    return SCARD_S_SUCCESS;
}

// The size already counts the terminators that multi and text append.
LONG give(const WString &chars, LPWSTR buf, LPDWORD pcch) {
    return give(chars.data(), static_cast<DWORD>(chars.size()), buf, pcch);
}

// Builds a multi-string in which each item ends with 0, followed by one final 0. For example, {A,
// BC} becomes A\0BC\0\0, which is 6 units, and an empty list becomes a single 0.
WString multi(const std::vector<WString> &items) {
    WString out;
    for (const WString &i : items) {
        out += i;
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

// Appends one terminator so that give's size counts it.
WString text(const WString &s) { return s + WString(1, 0); }

// Keeps only the cards whose present flag is set. An error from list_cards is passed through as
// the LONG result.
LONG present_cards(std::vector<ks::Card> *out) {
    out->clear();
    std::vector<ks::Card> all;
    if (DWORD e = ks::list_cards(&all)) return static_cast<LONG>(e);
    for (auto &c : all)
        if (c.present) out->push_back(c);
    return SCARD_S_SUCCESS;
}

// Compares case-insensitively against ks::kCardName and against each listed card's card_name,
// whether or not that card is present.
bool known_card_type(LPCWSTR name) {
    if (lstrcmpiW(name, ks::kCardName) == 0) return true;
    std::vector<ks::Card> all;
    ks::list_cards(&all);
    for (auto &c : all)
        if (lstrcmpiW(name, c.card_name.c_str()) == 0) return true;
    return false;
}

}  // namespace

// Both accepted scopes behave the same. The handle comes from the counter shared with card
// handles.
PALAPI LONG SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT out) {
    if (!out) return SCARD_E_INVALID_PARAMETER;
    *out = 0;
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
    if (!ks::service_running()) return SCARD_E_NO_SERVICE;
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    SCARDCONTEXT h = (s.next += 4);
    s.contexts.insert(h);
    *out = h;
    return SCARD_S_SUCCESS;
}

PALAPI LONG SCardReleaseContext(SCARDCONTEXT h) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    // An unknown handle fails. Otherwise every connection opened under the context is dropped too,
    // so their handles become invalid.
    if (!s.contexts.erase(h)) return SCARD_E_INVALID_HANDLE;
    for (auto it = s.connections.begin(); it != s.connections.end();) {
        if (it->second.context == h) it = s.connections.erase(it);
        else ++it;
    }
    return SCARD_S_SUCCESS;
}

PALAPI LONG SCardIsValidContext(SCARDCONTEXT h) { return context_open(h) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE; }

// Context 0 is accepted, which matches buffers auto-allocated by a list call made without a
// context.
PALAPI LONG SCardFreeMemory(SCARDCONTEXT h, LPCVOID mem) {
    if (!usable(h)) return SCARD_E_INVALID_HANDLE;
    free(const_cast<void *>(mem));
    return SCARD_S_SUCCESS;
}

PALAPI LONG SCardListReadersW(SCARDCONTEXT h, LPCWSTR, LPWSTR readers, LPDWORD pcch) {
    if (!usable(h)) return SCARD_E_INVALID_HANDLE;
    if (!pcch) return SCARD_E_INVALID_PARAMETER;
    if (!ks::service_running()) return SCARD_E_NO_SERVICE;
    std::vector<ks::Card> cards;
    if (LONG e = present_cards(&cards)) return e;
    // When no card is present the call fails, rather than returning an empty multi-string.
    if (cards.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    std::vector<WString> names;
    for (auto &c : cards) names.push_back(c.reader);
    return give(multi(names), readers, pcch);
}

PALAPI LONG SCardListReadersWithDeviceInstanceIdW(SCARDCONTEXT h, LPCWSTR instance, LPWSTR readers, LPDWORD pcch) {
    if (!usable(h)) return SCARD_E_INVALID_HANDLE;
    if (!instance || !pcch) return SCARD_E_INVALID_PARAMETER;
    if (!ks::service_running()) return SCARD_E_NO_SERVICE;
    ks::Card card;
    DWORD e = ks::find_card(pal::wview(instance), &card);
    // A card that is not found and a card that is not present give the same answer.
    if (e == ERROR_NOT_FOUND || (e == ERROR_SUCCESS && !card.present)) return SCARD_E_NO_READERS_AVAILABLE;
    if (e) return static_cast<LONG>(e);
    return give(multi({card.reader}), readers, pcch);
}

// Card types are listed only when no ATR is given or when its first sizeof kAtr bytes equal kAtr.
// Any other ATR yields an empty multi-string of 1 unit.
PALAPI LONG SCardListCardsW(SCARDCONTEXT h, LPCBYTE atr, LPCGUID, DWORD, LPWSTR cards, LPDWORD pcch) {
    if (!usable(h)) return SCARD_E_INVALID_HANDLE;
    if (!pcch) return SCARD_E_INVALID_PARAMETER;
    std::vector<WString> names;
    if (!atr || memcmp(atr, kAtr, sizeof kAtr) == 0) {
        names.push_back(ks::kCardName);
        std::vector<ks::Card> all;
        ks::list_cards(&all);
        for (auto &c : all) {
            bool have = false;
            // Removes duplicates case-insensitively, so card names differing only in case appear
            // once.
            for (auto &n : names) have = have || lstrcmpiW(n.c_str(), c.card_name.c_str()) == 0;
            if (!have) names.push_back(c.card_name);
        }
    }
    return give(multi(names), cards, pcch);
}

PALAPI LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT h, LPCWSTR card, DWORD provider, LPWSTR out, LPDWORD pcch) {
    if (!usable(h)) return SCARD_E_INVALID_HANDLE;
    if (!card || !pcch) return SCARD_E_INVALID_PARAMETER;
    if (!known_card_type(card)) return SCARD_E_UNKNOWN_CARD;
    if (provider == SCARD_PROVIDER_CSP) return give(text(MS_SCARD_PROV_W), out, pcch);
    if (provider == SCARD_PROVIDER_KSP) return give(text(kKspName), out, pcch);
    return SCARD_E_INVALID_PARAMETER;
}

PALAPI LONG SCardConnectW(SCARDCONTEXT h, LPCWSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE out,
                          LPDWORD active) {
    // Unlike the list calls, connecting needs an open context, and 0 is rejected.
    if (!context_open(h)) return SCARD_E_INVALID_HANDLE;
    if (!reader || !out || !active) return SCARD_E_INVALID_PARAMETER;
    *out = 0;
    if (share != SCARD_SHARE_EXCLUSIVE && share != SCARD_SHARE_SHARED && share != SCARD_SHARE_DIRECT)
        return SCARD_E_INVALID_VALUE;
    std::vector<ks::Card> cards;
    if (LONG e = present_cards(&cards)) return e;
    const ks::Card *hit = nullptr;
    // If several present cards match the reader case-insensitively, the last one wins.
    for (auto &c : cards)
        if (lstrcmpiW(c.reader.c_str(), reader) == 0) hit = &c;
    if (!hit) return SCARD_E_UNKNOWN_READER;
    DWORD protocol;
    // T1 is preferred, so asking for T0|T1 yields T1. Direct sharing with neither protocol gets
    // SCARD_PROTOCOL_UNDEFINED. The share mode itself is not stored.
    if (protocols & SCARD_PROTOCOL_T1) protocol = SCARD_PROTOCOL_T1;
    else if (protocols & SCARD_PROTOCOL_T0) protocol = SCARD_PROTOCOL_T0;
    else if (share == SCARD_SHARE_DIRECT) protocol = SCARD_PROTOCOL_UNDEFINED;
    else return SCARD_E_PROTO_MISMATCH;
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    SCARDHANDLE card = (s.next += 4);
    s.connections[card] = Connection{h, hit->serial, hit->reader, protocol};
    *out = card;
    *active = protocol;
    return SCARD_S_SUCCESS;
}

PALAPI LONG SCardStatusW(SCARDHANDLE card, LPWSTR names, LPDWORD pcchNames, LPDWORD pdwState, LPDWORD pdwProtocol,
                         LPBYTE atr, LPDWORD pcbAtr) {
    // Copies the connection under the lock so that the keystore lookup runs without holding mu.
    Connection c;
    {
        State &s = state();
        std::lock_guard<std::mutex> g(s.mu);
        auto it = s.connections.find(card);
        if (it == s.connections.end()) return SCARD_E_INVALID_HANDLE;
        c = it->second;
    }
    ks::Card now;
    DWORD e = ks::find_card_by_serial(c.serial, &now);
    // A card that has vanished or is no longer present gives SCARD_W_REMOVED_CARD, and the handle
    // stays open.
    if (e == ERROR_NOT_FOUND || (e == ERROR_SUCCESS && !now.present)) return SCARD_W_REMOVED_CARD;
    if (e) return static_cast<LONG>(e);
    // Reader names are written before the ATR, so a failure on the ATR buffer can follow a names
    // buffer that was already filled.
    if (pcchNames)
        if (LONG r = give(multi({c.reader}), names, pcchNames)) return r;
    if (pcbAtr) {
        if (LONG r = give(kAtr, static_cast<DWORD>(sizeof kAtr), atr, pcbAtr)) return r;
    }
    // The state is always reported as SCARD_SPECIFIC.
    if (pdwState) *pdwState = SCARD_SPECIFIC;
    if (pdwProtocol) *pdwProtocol = c.protocol;
    return SCARD_S_SUCCESS;
}

PALAPI LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    // Values above SCARD_EJECT_CARD are rejected. Any accepted disposition only forgets the
    // handle.
    if (disposition > SCARD_EJECT_CARD) return SCARD_E_INVALID_VALUE;
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.connections.erase(card)) return SCARD_E_INVALID_HANDLE;
    return SCARD_S_SUCCESS;
}
