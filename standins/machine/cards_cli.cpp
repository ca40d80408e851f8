// winmachine card: create, list, change and remove the machine's TPM virtual smart cards.
#include "cards_cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include "machine.h"
#include "wide_string.h"

namespace twmachine {

// Printed as part of winmachine --help. The limits it states match the checks in Create, Set and
// CreateCard and the messages of Explain.
const char kCardsUsage[] =
    "  card create --pin PIN [--puk PUK] [--admin-key HEX] [--name NAME] [--retries N] [--absent]\n"
    "              [--problem N]\n"
    "      Make a TPM virtual smart card with the lowest free number N: instance ROOT\\SMARTCARDREADER\\000N in\n"
    "      the reader 'Microsoft Virtual Smart Card N'. PIN 4-127 characters, PUK 8-127, admin key 24 bytes in\n"
    "      hex; --retries wrong PINs before it blocks (default 5); --absent makes it not present; --problem\n"
    "      gives its device a problem number. Prints the instance id.\n"
    "  card list\n"
    "      One JSON object a line per card: instance, reader, card, name, present, problem, pinRetriesLeft,\n"
    "      pinRetries and its containers, each with its certificates' keySpec, subject, upn and notAfter.\n"
    "  card set INSTANCE [--present | --absent] [--problem N] [--pin PIN] [--retries N] [--unblock]\n"
    "                    [--prompt-pin PIN | --prompt-cancel]\n"
    "      Insert or remove the card, set its problem number, give it a new PIN, change the number of retries,\n"
    "      unblock it (the retries refilled), or say what the user types at a PIN prompt (default: cancel).\n"
    "  card remove INSTANCE\n"
    "      Remove the card and every container on it.\n"
    "  card service start|stop\n"
    "      Start or stop the smart-card resource manager.\n";

namespace {

// Writes one prefixed line to stderr and returns 1, so a command can end with return Fail(...) and
// use the result as its exit code.
int Fail(const std::string &message) {
    std::string s = "winmachine: " + message + "\n";
    fwrite(s.data(), 1, s.size(), stderr);
    return 1;
}

// Adds a newline only when the text lacks one. The instance id printed by create gets one, and the
// listing, which already ends in a newline, is printed unchanged.
void Out(const std::string &text) {
    std::string s = text.empty() || text.back() == '\n' ? text : text + "\n";
    fwrite(s.data(), 1, s.size(), stdout);
}

// The parsed command line. positional holds the words (subcommand, instance, start/stop). Each
// have_ flag tells an option given with an empty value from one not given at all. error is
// ParseCommandLine's message, empty on success.
struct Args {
    std::vector<std::string> positional;
    std::string root, pin, puk, admin, name, retries, problem, prompt_pin;
    bool have_root = false, have_pin = false, have_puk = false, have_admin = false, have_name = false,
         have_retries = false, have_problem = false, have_prompt_pin = false;
    bool present = false, absent = false, unblock = false, prompt_cancel = false;
    std::string error;
};

// Every option and switch of all card subcommands is accepted here, and each subcommand checks
// only the ones it uses. ParseCommandLine skips argv[0], so the command word itself is not among
// the positionals.
Args Parse(int argc, char **argv) {
    Args a;
    a.error = ParseCommandLine(argc, argv, "-",
                               {{"--root", &a.root, &a.have_root},
                                {"--pin", &a.pin, &a.have_pin},
                                {"--puk", &a.puk, &a.have_puk},
                                {"--admin-key", &a.admin, &a.have_admin},
                                {"--name", &a.name, &a.have_name},
                                {"--retries", &a.retries, &a.have_retries},
                                {"--problem", &a.problem, &a.have_problem},
                                {"--prompt-pin", &a.prompt_pin, &a.have_prompt_pin}},
                               {{"--present", &a.present},
                                {"--absent", &a.absent},
                                {"--unblock", &a.unblock},
                                {"--prompt-cancel", &a.prompt_cancel}},
                               &a.positional);
    return a;
}

// Accepts only plain decimal digits, with no sign and no blanks. At most ten digits keep the
// running sum inside unsigned long long; the limit is checked after that. For example, '255' with
// max 255 gives 255; '4294967296' has ten digits but is over 0xFFFFFFFF and fails; '0x10' fails on
// the 'x'.
bool ParseNumber(const std::string &s, unsigned max, unsigned *out) {
    if (s.empty() || s.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > max) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

bool ParseHex(const std::string &s, std::string *out) {
    // An odd length fails at once, so every pair read below has two characters.
    if (s.size() % 2) return false;
    out->clear();
    // Two hex digits make one byte: '0a1B' gives the bytes 0x0a and 0x1b. An empty string gives no
    // bytes and succeeds.
    for (size_t i = 0; i < s.size(); i += 2) {
        char pair[3] = {s[i], s[i + 1], 0};
        char *end = nullptr;
        // Checked before strtoul, because strtoul alone returns 0 for a pair such as 'zz' instead
        // of failing.
        if (!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1])) return false;
        out->push_back(static_cast<char>(strtoul(pair, &end, 16)));
    }
    return true;
}

// Turns a pal error code into the wording of the message. Unknown codes show their number.
std::string Explain(DWORD e) {
    switch (e) {
    case ERROR_NOT_FOUND: return "no such card";
    case ERROR_INVALID_PARAMETER: return "bad value (PIN 4-127 characters, PUK 8-127, admin key 24 bytes, retries 1-255)";
    default: return "failed with error " + std::to_string(e);
    }
}

// ---- certificates, read with OpenSSL ----

std::string NameText(X509_NAME *name) {
    // Prints the name into a memory BIO and copies it out. The form is RFC 2253 with the escaping
    // of bytes above 0x7F turned off, so UTF-8 names come out as readable text.
    BIO *b = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // A non-positive length, meaning nothing was printed, gives an empty string.
    std::string s(p, n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(b);
    return s;
}

// The first user principal name (other-name 1.3.6.1.4.1.311.20.2.3) of the subject alternative names.
std::string Upn(X509 *x) {
    std::string upn;
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return upn;
    ASN1_OBJECT *want = OBJ_txt2obj("1.3.6.1.4.1.311.20.2.3", 1);
    // The loop stops at the first match because upn is then non-empty. Other-names of a different
    // type, and values that are neither UTF8String nor IA5String, are passed over.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && upn.empty(); ++i) {
        GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
        if (g->type != GEN_OTHERNAME || OBJ_cmp(g->d.otherName->type_id, want) != 0) continue;
        ASN1_TYPE *v = g->d.otherName->value;
        if (v && (v->type == V_ASN1_UTF8STRING || v->type == V_ASN1_IA5STRING))
            upn.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(v->value.asn1_string)),
                       static_cast<size_t>(ASN1_STRING_length(v->value.asn1_string)));
    }
    ASN1_OBJECT_free(want);
    GENERAL_NAMES_free(names);
    return upn;
}

std::string Iso(const ASN1_TIME *t) {
    struct tm tm {};
    // A time OpenSSL cannot convert gives an empty string. Otherwise the result is UTC in the form
    // 2031-05-01T10:00:00Z.
    if (!ASN1_TIME_to_tm(t, &tm)) return "";
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

nlohmann::json CertificateJson(DWORD spec, const std::vector<BYTE> &der) {
    // keySpec is set first so that a certificate that fails to decode still appears in the
    // listing, with empty texts.
    nlohmann::json j = {{"keySpec", spec}};
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) {
        j["subject"] = "";
        j["upn"] = "";
        j["notAfter"] = "";
        return j;
    }
    j["subject"] = NameText(X509_get_subject_name(x));
    j["upn"] = Upn(x);
    j["notAfter"] = Iso(X509_get0_notAfter(x));
    X509_free(x);
    return j;
}

nlohmann::json ContainerJson(const WCHAR *instance, const WCHAR *name) {
    nlohmann::json certs = nlohmann::json::array();
    // Each container is asked for its key-exchange certificate, then for its signature
    // certificate. A spec with no certificate is left out, so the list has zero, one or two
    // entries.
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        DWORD n = 0;
        // The first call passes no buffer and asks for the size in n. The second call fills the
        // buffer and may report a smaller size, which is why the vector is resized afterwards.
        if (PalGetSmartCardCertificate(instance, name, spec, nullptr, &n) != ERROR_SUCCESS) continue;
        std::vector<BYTE> der(n);
        if (PalGetSmartCardCertificate(instance, name, spec, der.data(), &n) != ERROR_SUCCESS) continue;
        der.resize(n);
        certs.push_back(CertificateJson(spec, der));
    }
    return {{"name", Utf8(name)}, {"certificates", certs}};
}

// ---- commands ----

int Create(const Args &a) {
    // positional is {card, create} here, so any extra word is refused.
    if (a.positional.size() != 2) return Fail("card create takes no other arguments");
    if (!a.have_pin) return Fail("card create needs --pin");
    CardOptions o;
    o.pin = a.pin;
    o.puk = a.puk;
    o.admin_key_hex = a.admin;
    o.name = a.name;
    // retries and problem stay 0 unless given; for retries, 0 means pal's default.
    o.present = !a.absent;
    // 0 is refused because CreateCard would pass it on as "use the default", not as zero retries.
    if (a.have_retries && (!ParseNumber(a.retries, 255, &o.retries) || o.retries == 0))
        return Fail("bad --retries '" + a.retries + "' (1-255)");
    if (a.have_problem && !ParseNumber(a.problem, 0xFFFFFFFFu, &o.problem)) return Fail("bad --problem '" + a.problem + "'");
    std::string instance, error;
    if (!CreateCard(o, &instance, &error)) return Fail(error);
    Out(instance);
    return 0;
}

int Set(const Args &a) {
    // positional is {card, set, INSTANCE}.
    if (a.positional.size() != 3) return Fail("card set needs one INSTANCE");
    if (a.present && a.absent) return Fail("--present and --absent exclude each other");
    if (a.have_prompt_pin && a.prompt_cancel) return Fail("--prompt-pin and --prompt-cancel exclude each other");
    WString id = Utf16(a.positional[2]);
    // Fields collects one bit per requested change, so PalSetVirtualSmartCard touches only those.
    // The PIN pointer borrows a.pin, which outlives the call.
    PAL_VIRTUAL_SMART_CARD_CHANGE ch{};
    if (a.present || a.absent) {
        ch.Fields |= PAL_CARD_SET_PRESENT;
        ch.Present = a.present;
    }
    if (a.have_problem) {
        unsigned v = 0;
        if (!ParseNumber(a.problem, 0xFFFFFFFFu, &v)) return Fail("bad --problem '" + a.problem + "'");
        ch.Fields |= PAL_CARD_SET_PROBLEM;
        ch.ProblemCode = v;
    }
    if (a.have_pin) {
        ch.Fields |= PAL_CARD_SET_PIN;
        ch.Pin = reinterpret_cast<const BYTE *>(a.pin.data());
        ch.cbPin = static_cast<DWORD>(a.pin.size());
    }
    // An explicit --retries wins over --unblock. Both only set the number of retries.
    if (a.have_retries || a.unblock) {
        PAL_SMART_CARD_INFO info{};
        unsigned v = 0;
        if (a.have_retries && (!ParseNumber(a.retries, 255, &v) || v == 0))
            return Fail("bad --retries '" + a.retries + "' (1-255)");
        if (!a.have_retries) {
            // Unblocking refills the card's own number of retries.
            for (DWORD i = 0; PalEnumVirtualSmartCards(i, &info) == ERROR_SUCCESS; ++i)
                if (_wcsicmp(info.InstanceId, id.c_str()) == 0) v = info.PinRetries;
            // v stays 0 when no card's id matches. Ids are compared without regard to case, and
            // every card is scanned. An unknown instance is therefore reported here rather than by
            // pal.
            if (!v) return Fail("no such card: " + a.positional[2]);
        }
        ch.Fields |= PAL_CARD_SET_RETRIES;
        ch.PinRetries = v;
    }
    // The prompt answer is not a Fields bit, so it counts separately as something to change.
    if (!ch.Fields && !a.have_prompt_pin && !a.prompt_cancel) return Fail("card set needs something to change");
    // The card change is applied before the prompt answer. When the change fails, the prompt is
    // left as it was.
    if (ch.Fields)
        if (DWORD e = PalSetVirtualSmartCard(id.c_str(), &ch)) return Fail(Explain(e) + ": " + a.positional[2]);
    if (a.have_prompt_pin || a.prompt_cancel)
        if (DWORD e = PalSetSmartCardPinPrompt(id.c_str(), a.have_prompt_pin ? a.prompt_pin.c_str() : nullptr))
            return Fail(Explain(e) + ": " + a.positional[2]);
    return 0;
}

int Remove(const Args &a) {
    if (a.positional.size() != 3) return Fail("card remove needs one INSTANCE");
    if (DWORD e = PalRemoveVirtualSmartCard(Utf16(a.positional[2]).c_str())) return Fail(Explain(e) + ": " + a.positional[2]);
    return 0;
}

int Service(const Args &a) {
    // Exactly one word may follow "service", and it must be start or stop.
    if (a.positional.size() != 3 || (a.positional[2] != "start" && a.positional[2] != "stop"))
        return Fail("card service needs start or stop");
    if (DWORD e = PalSetSmartCardService(a.positional[2] == "start")) return Fail(Explain(e));
    return 0;
}

}  // namespace

bool CreateCard(const CardOptions &o, std::string *instance, std::string *error) {
    std::string admin;
    // The admin key is optional. When given, it must decode to exactly 24 bytes, that is, 48 hex
    // digits.
    if (!o.admin_key_hex.empty() && (!ParseHex(o.admin_key_hex, &admin) || admin.size() != 24)) {
        *error = "bad --admin-key (24 bytes in hex)";
        return false;
    }
    WString friendly = Utf16(o.name);
    PAL_VIRTUAL_SMART_CARD c{};
    // An empty name passes null so that pal picks its default friendly name. friendly is a local,
    // so it lives until the call below has returned.
    c.FriendlyName = o.name.empty() ? nullptr : friendly.c_str();
    c.Pin = reinterpret_cast<const BYTE *>(o.pin.data());
    c.cbPin = static_cast<DWORD>(o.pin.size());
    c.Puk = reinterpret_cast<const BYTE *>(o.puk.data());
    c.cbPuk = static_cast<DWORD>(o.puk.size());
    c.AdminKey = reinterpret_cast<const BYTE *>(admin.data());
    c.cbAdminKey = static_cast<DWORD>(admin.size());
    c.PinRetries = o.retries;
    c.Present = o.present;
    c.ProblemCode = o.problem;
    // The id is written into a fixed buffer of 64 wide characters, and that size is passed to pal.
    WCHAR id[64];
    DWORD e = PalCreateVirtualSmartCard(&c, id, 64);
    // The decoded admin key is overwritten right after the call, whether the call succeeded or
    // not.
    OPENSSL_cleanse(admin.data(), admin.size());
    if (e) {
        *error = "cannot make the card: " + Explain(e);
        return false;
    }
    *instance = Utf8(id);
    return true;
}

bool ListCards(std::string *lines, std::string *error) {
    lines->clear();
    PAL_SMART_CARD_INFO info{};
    DWORD e = ERROR_SUCCESS;
    // Cards, and the containers on each card, are enumerated by index until pal returns an error.
    // ERROR_NO_MORE_ITEMS is the normal end; any other code fails the whole listing. info is
    // reused for each card.
    for (DWORD i = 0; (e = PalEnumVirtualSmartCards(i, &info)) == ERROR_SUCCESS; ++i) {
        nlohmann::json containers = nlohmann::json::array();
        WCHAR name[64];
        DWORD k = 0, ce;
        for (; (ce = PalEnumSmartCardContainers(info.InstanceId, k, name, 64)) == ERROR_SUCCESS; ++k)
            containers.push_back(ContainerJson(info.InstanceId, name));
        if (ce != ERROR_NO_MORE_ITEMS) {
            *error = "cannot list the containers of " + Utf8(info.InstanceId) + ": " + Explain(ce);
            return false;
        }
        nlohmann::json card = {{"instance", Utf8(info.InstanceId)},
                               {"reader", Utf8(info.ReaderName)},
                               {"card", Utf8(info.CardName)},
                               {"name", Utf8(info.FriendlyName)},
                               {"present", info.Present != FALSE},
                               {"problem", info.ProblemCode},
                               {"pinRetriesLeft", info.PinRetriesLeft},
                               {"pinRetries", info.PinRetries},
                               {"containers", containers}};
        *lines += card.dump() + "\n";
    }
    if (e != ERROR_NO_MORE_ITEMS) {
        *error = "cannot list the cards: " + Explain(e);
        return false;
    }
    return true;
}

int RunCardCommand(int argc, char **argv) {
    Args a = Parse(argc, argv);
    if (!a.error.empty()) return Fail(a.error);
    // Restores the command word that Parse skipped as argv[0], so positional[1] is the subcommand
    // in every handler.
    a.positional.insert(a.positional.begin(), "card");
    if (a.positional.size() < 2) return Fail("card needs a command (create, list, set, remove, service)");
    std::string error;
    // Selects the machine before any subcommand runs. --root therefore applies to all of them, and
    // a missing machine fails early.
    if (!OpenMachine(a.have_root ? &a.root : nullptr, &error)) return Fail(error);
    const std::string &cmd = a.positional[1];
    if (cmd == "create") return Create(a);
    if (cmd == "list") {
        if (a.positional.size() != 2) return Fail("card list takes no arguments");
        std::string lines;
        if (!ListCards(&lines, &error)) return Fail(error);
        // When there are no cards, nothing at all is printed.
        if (!lines.empty()) Out(lines);
        return 0;
    }
    if (cmd == "set") return Set(a);
    if (cmd == "remove") return Remove(a);
    if (cmd == "service") return Service(a);
    return Fail("unknown card command '" + cmd + "'");
}

// Leading "--root DIR" pairs are skipped to find the command word, and only the last pair is kept.
// The new vector starts at "card" as its argv[0]. The kept pair goes at the end, where Parse still
// finds it, and a null ends the vector as it ends argv. Example: winmachine --root /m card list
// calls RunCardCommand with {card, list, --root, /m}.
bool TryRunCardCommand(int argc, char **argv, int *exit_code) {
    int i = 1;
    std::vector<char *> root;
    for (; i + 1 < argc && strcmp(argv[i], "--root") == 0; i += 2) root = {argv[i], argv[i + 1]};
    if (i >= argc || strcmp(argv[i], "card") != 0) return false;
    std::vector<char *> args(argv + i, argv + argc);
    args.insert(args.end(), root.begin(), root.end());
    args.push_back(nullptr);
    *exit_code = RunCardCommand(static_cast<int>(args.size() - 1), args.data());
    return true;
}

}  // namespace twmachine
