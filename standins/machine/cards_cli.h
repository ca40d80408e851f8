// winmachine card: the machine's TPM virtual smart cards (pal/smartcard.h), as a TPM card manager and the device
// manager would change them, and a listing of their containers and certificates.
#pragma once

#include <string>

namespace twmachine {

// Usage text of the card commands, for winmachine --help.
extern const char kCardsUsage[];

struct CardOptions {
    std::string pin;            // 4 to 127 characters
    std::string puk;            // none, or 8 to 127 characters
    std::string admin_key_hex;  // none, or 48 hex digits (24 bytes)
    std::string name;           // the friendly name; empty: pal's default
    unsigned retries = 0;       // wrong PINs before the card blocks; 0: pal's default
    bool present = true;
    unsigned problem = 0;  // the device's problem number
};

// Makes a card on the machine this process points at ($PAL_ROOT); *instance gets its device instance id.
bool CreateCard(const CardOptions &options, std::string *instance, std::string *error);

// Every card as one compact JSON object a line, in the order of their numbers:
//   {"instance":..., "reader":..., "card":..., "name":..., "present":true, "problem":0, "pinRetriesLeft":5,
//    "pinRetries":5, "containers":[{"name":"tp-...", "certificates":[{"keySpec":1, "subject":"CN=...",
//    "upn":"user@dns", "notAfter":"2031-05-01T10:00:00Z"}]}]}
// "upn" is "" when the certificate names none; a container without certificates has an empty list.
bool ListCards(std::string *lines, std::string *error);

// argv[0] is "card", the rest its arguments; "--root DIR" may appear anywhere. Prints results to stdout; returns
// 0, or 1 with a one-line "winmachine: ..." message on stderr.
int RunCardCommand(int argc, char **argv);

// For winmachine's main: when the command word (after any "--root DIR") is "card", runs it, sets *exit_code and
// returns true.
bool TryRunCardCommand(int argc, char **argv, int *exit_code);

}  // namespace twmachine
