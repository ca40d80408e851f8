// The machine's key store ($PAL_ROOT/keystore.db, mode 0600): its smart cards and every key container, those on
// the cards and the software providers' key sets. Used by the smart-card facility (cards, readers, device nodes)
// and the CSPs. Functions return Win32 or NTE_/SCARD_ codes as named, and keep the caller's last error.
//
// A container lives at a location: "card:<serial>" (on a card; the serial is random per card, so a card made
// again under the same instance id starts empty), "user:<owner>" (an account's key sets; owner is its SID) or
// "machine". Container names compare without case and keep the case they were made with.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "pal/types.h"
#include "wide_string.h"

namespace pal::keystore {

// ---- cards ----

struct Card {
    int number = 0;
    WString instance, reader, card_name, friendly;
    std::string serial;
    bool present = true;
    DWORD problem = 0;
    DWORD retries = 0, retries_left = 0;  // retries_left 0: blocked
    int64_t pin_epoch = 0;                // changes whenever the PIN changes or the card blocks
    std::string location() const { return "card:" + serial; }
};

// The card name a TPM virtual smart card reports.
extern const WCHAR kCardName[];

struct NewCard {
    WString friendly;
    std::string pin, puk, admin;  // puk and admin may be empty
    DWORD retries = 5;
    bool present = true;
    DWORD problem = 0;
};
DWORD create_card(const NewCard &card, Card *out);
DWORD remove_card(WStringView instance);  // ERROR_NOT_FOUND; its containers go too
DWORD list_cards(std::vector<Card> *out);  // by number
DWORD find_card(WStringView instance, Card *out);                // ERROR_NOT_FOUND
DWORD find_card_by_serial(const std::string &serial, Card *out);  // ERROR_NOT_FOUND (also: removed)

struct CardChange {
    bool set_present = false, present = true;
    bool set_problem = false;
    DWORD problem = 0;
    bool set_pin = false;
    std::string pin;
    bool set_retries = false;
    DWORD retries = 0;
};
DWORD change_card(WStringView instance, const CardChange &change);  // ERROR_NOT_FOUND

// Checks a PIN against the card and counts: SCARD_W_CHV_BLOCKED when no retries are left (nothing counted),
// SCARD_W_WRONG_CHV after counting one down, 0 after refilling them; ERROR_NOT_FOUND for a card that is gone.
// *after (optional) is the card as the check left it.
DWORD check_pin(const std::string &serial, std::string_view pin, Card *after);

// The PIN prompt's answer: *answered false means the user cancels.
DWORD set_prompt(WStringView instance, const std::string *answer);  // null: cancel
DWORD prompt_answer(const std::string &serial, bool *answered, std::string *answer);

DWORD set_service(bool running);
bool service_running();

// ---- containers ----

struct Container {
    WString name;
    std::string sddl;  // recorded PP_KEYSET_SEC_DESCR, empty when none
};
DWORD list_containers(const std::string &location, std::vector<Container> *out);  // in the order made
DWORD find_container(const std::string &location, WStringView name, Container *out);  // NTE_BAD_KEYSET
DWORD first_container(const std::string &location, Container *out);                  // NTE_BAD_KEYSET when none
DWORD create_container(const std::string &location, WStringView name);               // NTE_EXISTS
DWORD delete_container(const std::string &location, WStringView name);               // NTE_BAD_KEYSET
DWORD set_container_sddl(const std::string &location, WStringView name, const std::string &sddl);

struct Key {
    DWORD spec = 0, bits = 0;
    bool exportable = false;
    std::string sealed;  // the private key, sealed by its owner (csp)
    std::string cert;    // DER, empty when none
};
// NTE_BAD_KEYSET when the container is gone, NTE_NO_KEY when it has no such key.
DWORD get_key(const std::string &location, WStringView container, DWORD spec, Key *out);
// Stores a new key of key.spec (its certificate cleared) in the container.
DWORD put_key(const std::string &location, WStringView container, const Key &key);
DWORD set_cert(const std::string &location, WStringView container, DWORD spec, const std::string &cert);

}  // namespace pal::keystore
