// The TPM virtual smart card's secrets: the PIN, the PUK and the admin value are machine settings of 8 ASCII digits
// under the settings key (CardPin, CardPuk, CardAdminValue), read the same way by card creation, enrolment and the
// certificate logon. Unset or malformed, each is its built-in default. The values are never logged.
#pragma once

#include <windows.h>

enum class CardSecretKind { Pin, Puk, AdminValue };

#define CARD_SECRET_DIGITS 8

// One secret as 8 ASCII digits and a terminator; wiped when it goes.
class CardSecret {
public:
    explicit CardSecret(CardSecretKind kind);
    ~CardSecret();
    CardSecret(const CardSecret &) = delete;
    CardSecret &operator=(const CardSecret &) = delete;

    LPCSTR Text() const { return text_; }
    // 8: the digits without the terminator, as the card takes them.
    DWORD Length() const { return CARD_SECRET_DIGITS; }

private:
    char text_[CARD_SECRET_DIGITS + 1] = {};
};

// Presents the card PIN to the card in the reader ("\\.\<reader>\", silent), so that later silent contexts of the
// same card, account and process may change it (create or delete containers). FALSE with the CSP's error (a wrong
// PIN counts the card's retries down).
BOOL PresentCardPin(LPCWSTR szReaderName);
