// phone: the phone app stand-in as a program, talking to a running identity-server's control API (usage below).
// totp prints the code alone; the other commands print the record the server changed, as JSON.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "phone/phone.h"

namespace {

using json = nlohmann::json;

// The commands, the options each takes (besides --control) and how they read in the usage.
struct Command {
    // The word main compares with the first argument that does not start with '-'.
    const char *name;
    const char *synopsis;
    // Options this command accepts besides --control. KnownOption checks the union over all
    // commands, and main checks this list once the command is known.
    std::vector<std::string> options;
};
// Also the order of the command list in the usage text.
const Command kCommands[] = {
    {"approve-qr", "(--payload TEXT | --from-renderer) --user NAME [--user-id ID] [--session-id ID] [--wait-ms N]",
     {"--payload", "--from-renderer", "--user", "--user-id", "--session-id", "--wait-ms"}},
    {"decline-qr", "(--payload TEXT | --from-renderer) [--code N] [--wait-ms N]",
     {"--payload", "--from-renderer", "--code", "--wait-ms"}},
    {"approve-push", "--user NAME [--user-id ID] [--session-id ID] [--wait-ms N]",
     {"--user", "--user-id", "--session-id", "--wait-ms"}},
    {"decline-push", "--user NAME [--code N] [--wait-ms N]", {"--user", "--code", "--wait-ms"}},
    {"approve-mfa", "--user NAME [--user-id ID] [--session-id ID] [--wait-ms N]",
     {"--user", "--user-id", "--session-id", "--wait-ms"}},
    {"decline-mfa", "--user NAME [--code N] [--wait-ms N]", {"--user", "--code", "--wait-ms"}},
    {"approve-unlock", "--device ID [--times N]", {"--device", "--times"}},
    {"decline-unlock", "--device ID [--times N] [--code N]", {"--device", "--times", "--code"}},
    {"totp", "[--user NAME] [--user-id ID] [--device ID] (one at least) [--time UNIX] [--digits N] [--period S]",
     {"--user", "--user-id", "--device", "--time", "--digits", "--period"}},
};

// Finish gives exit codes 0, 1 and 3. Each bad-input path goes through Usage.
constexpr char kOptionHelp[] =
    "  --control URL     the control API, http://HOST:PORT (default: env TW_IDENTITY_CONTROL, else the\n"
    "                    \"control_url\" of the ports file that identity-server writes under $PAL_ROOT)\n"
    "  --payload TEXT    the text of the QR code the tile shows\n"
    "  --from-renderer   scans the last QR code the renderer stand-in drew on the machine ($PAL_ROOT), waiting\n"
    "                    for one up to --wait-ms\n"
    "  --user NAME       the user who answers (totp: whose code)\n"
    "  --user-id ID      the user's id at the server, recorded with the approval (totp: whose devices; default:\n"
    "                    the id recorded for --user, or the name)\n"
    "  --session-id ID   the session id the approval carries (default: a new one)\n"
    "  --wait-ms N       how long to wait for a QR code, a push or a second factor, in ms (default 10000)\n"
    "  --code N          the code a decline answers with (default 10118)\n"
    "  --device ID       the device (unlock: the one asking; totp: the one whose secret)\n"
    "  --times N         how many of the device's next unlock polls get the answer (0: until changed; default 1)\n"
    "  --time UNIX       the time of the code, seconds since 1970 (default: the machine's clock)\n"
    "  --digits N        6, 7 or 8 (default 6)\n"
    "  --period S        seconds per code, 1-86400 (default 30)\n"
    "  --help            this text\n"
    "exit codes: 0 done, 1 refused by the server (nothing to act on), 2 bad input, 3 no answer from the server\n";

void PrintUsage() {
    std::cout << "usage: phone [--control URL] COMMAND [options]\n";
    for (const Command &c : kCommands)
        std::cout << "  " << c.name << std::string(16 - strlen(c.name), ' ') << c.synopsis << "\n";
    std::cout << kOptionHelp;
}

// Whatever cli::RefuseWithUsage returns becomes main's exit code.
int Usage(const std::string &why) {
    return cli::RefuseWithUsage("phone", why, "phone --help lists the commands and options");
}

// An option some command (or every one: --control) takes.
bool KnownOption(const std::string &name) {
    // --control is accepted by every command, so it is checked before the table.
    if (name == "--control") return true;
    for (const Command &c : kCommands)
        if (std::find(c.options.begin(), c.options.end(), name) != c.options.end()) return true;
    return false;
}

// Whole integers in a range.
bool ParseInt(const std::string &s, long long min, long long max, long long *out) {
    // Adapts cli::ParseInteger's int64_t result to long long; *out is left untouched on failure.
    int64_t v = 0;
    if (!cli::ParseInteger(s, min, max, &v)) return false;
    *out = v;
    return true;
}

std::string PalRoot() {
    const char *root = getenv("PAL_ROOT");
    return root ? root : "";
}

std::string DefaultControlUrl() {
    // The variable wins only when set and non-empty; an empty value falls through to the ports
    // file.
    if (const char *env = getenv("TW_IDENTITY_CONTROL"); env && *env) return env;
    if (PalRoot().empty()) return {};
    std::string text, why;
    // A missing PAL_ROOT, an unreadable file, unparsable JSON or a missing control_url all give
    // empty, which main reports as "no control API".
    if (!cli::ReadFile(PalRoot() + "/standins/identity-server/ports.json", &text, &why)) return {};
    json ports = json::parse(text, nullptr, false);
    return ports.is_object() ? ports.value("control_url", "") : "";
}

// Maps a Result to an exit code. Status 0 (nothing came back) gives 3; any other non-ok answer (a
// non-200 status or a Success that is not true) gives 1. code_only prints only Code, for totp.
int Finish(const phone::Result &r, bool code_only) {
    if (r.status == 0) {
        std::cerr << "phone: " << r.error << "\n";
        return 3;
    }
    if (!r.ok()) {
        std::cerr << "phone: refused (" << r.status << "): " << r.error << "\n";
        return 1;
    }
    if (code_only) {
        std::cout << r.data().value("Code", "") << "\n";
    } else {
        std::cout << r.data().dump() << "\n";
    }
    return 0;
}

}  // namespace

// Arguments are read in one pass, then checked against the chosen command's option list. Next come
// the shared numbers, then the control URL, and last the dispatch to one Phone call whose Result
// decides the exit code.
int main(int argc, char **argv) {
    std::string command;
    std::map<std::string, std::string> opt;
    // Options that take no value; they are stored as "1" so has() sees them.
    static const char *kFlags[] = {"--from-renderer"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // --help at any position prints the usage, unless an earlier argument has already failed.
        if (a == "--help" || a == "-h") {
            PrintUsage();
            return 0;
        }
        // Option values are consumed with ++i below, so only free-standing words reach here. A
        // second word is refused.
        if (a.rfind("-", 0) != 0) {
            if (!command.empty()) return Usage("unexpected argument " + a);
            command = a;
            continue;
        }
        bool flag = false;
        for (const char *f : kFlags) flag |= a == f;
        if (flag) {
            opt[a] = "1";
            continue;
        }
        // The command may come after its options, so this first pass only checks that some command
        // knows the option.
        if (!KnownOption(a)) return Usage("unknown option " + a);
        if (i + 1 >= argc) return Usage(a + " needs a value");
        // A repeated option keeps its last value, because the map entry is overwritten.
        opt[a] = argv[++i];
    }
    if (command.empty()) return Usage("no command");
    const Command *cmd = nullptr;
    for (const Command &c : kCommands)
        if (command == c.name) cmd = &c;
    if (!cmd) return Usage("unknown command " + command);
    // Now that the command is known, each given option must be on its own list or be --control.
    for (const auto &[k, v] : opt) {
        bool known = k == "--control" || std::find(cmd->options.begin(), cmd->options.end(), k) != cmd->options.end();
        if (!known) return Usage("unknown option " + k + " for " + command);
    }
    auto has = [&](const char *name) { return opt.count(name) != 0; };
    auto get = [&](const char *name) { return has(name) ? opt[name] : std::string(); };
    // An absent option gets the fallback and succeeds; a present one must parse inside [min, max].
    auto number = [&](const char *name, long long min, long long max, long long fallback, long long *out) {
        if (!has(name)) {
            *out = fallback;
            return true;
        }
        return ParseInt(opt[name], min, max, out);
    };
    constexpr long long kIntMax = std::numeric_limits<int>::max(), kIntMin = std::numeric_limits<int>::min();
    long long wait_ms = 0, code = 0, times = 0;
    // These three are parsed for every command, but an option a command does not list was already
    // refused, so absent ones just take their defaults. The ranges keep the later casts to int
    // exact; --wait-ms stops at 86400000 ms, one day.
    if (!number("--wait-ms", 0, 86400000, phone::kDefaultWait.count(), &wait_ms))
        return Usage("--wait-ms " + get("--wait-ms") + " is not a number of ms from 0 to 86400000");
    if (!number("--code", kIntMin, kIntMax, phone::kDeclinedCode, &code))
        return Usage("--code " + get("--code") + " is not a 32-bit number");
    if (!number("--times", 0, kIntMax, 1, &times)) return Usage("--times " + get("--times") + " is not a count");
    const std::chrono::milliseconds wait(wait_ms);
    // An explicit but empty --control is not replaced by the default, so it ends in the "no
    // control API" refusal.
    const std::string control = has("--control") ? get("--control") : DefaultControlUrl();
    if (control.empty()) return Usage("no control API: give --control, set TW_IDENTITY_CONTROL or start identity-server");
    // Only the scheme prefix is checked; the rest of the URL is first tried by the request itself.
    if (control.rfind("http://", 0) != 0 && control.rfind("https://", 0) != 0)
        return Usage("the control API " + control + " is not an http:// address");
    phone::Phone p(control);

    if (command == "totp") {
        phone::OfflineQuery q;
        q.user = get("--user");
        q.user_id = get("--user-id");
        q.device_id = get("--device");
        // At least one selector is needed; Phone::OfflineCode would refuse a query without a user
        // or device with 400 anyway.
        if (q.user.empty() && q.user_id.empty() && q.device_id.empty()) return Usage("totp needs --user, --user-id or --device");
        long long t = 0, digits = 0, period = 0;
        if (has("--time")) {
            // Negative times are refused; the upper bound is the largest int64_t.
            if (!ParseInt(get("--time"), 0, std::numeric_limits<int64_t>::max(), &t))
                return Usage("--time " + get("--time") + " is not a number of seconds since 1970");
            q.time = t;
        }
        // Bounded here to 6-8 digits and 1-86400 s, so the casts to int below are exact.
        if (!number("--digits", 6, 8, 6, &digits)) return Usage("--digits is 6, 7 or 8");
        if (!number("--period", 1, 86400, 30, &period))
            return Usage("--period " + get("--period") + " is not 1-86400 seconds");
        q.digits = static_cast<int>(digits);
        q.period = static_cast<int>(period);
        // The secret comes from the server; the clock is this machine's.
        return Finish(p.OfflineCode(q), true);
    }

    // user_id and session_id are set only when given, so otherwise Approver keeps its own
    // defaults.
    phone::Approver who;
    who.user = get("--user");
    if (has("--user-id")) who.user_id = get("--user-id");
    if (has("--session-id")) who.session_id = get("--session-id");

    if (command == "approve-qr" || command == "decline-qr") {
        std::string payload = get("--payload");
        // Equal answers mean both options or neither were given; exactly one is required.
        if (has("--from-renderer") == has("--payload")) return Usage("give --payload TEXT or --from-renderer");
        if (has("--from-renderer")) {
            if (PalRoot().empty()) return Usage("--from-renderer needs PAL_ROOT");
            // The payload is read before the deadline is checked, so a --wait-ms of 0 still reads
            // once. After that it polls every 50 ms.
            const auto deadline = std::chrono::steady_clock::now() + wait;
            while ((payload = phone::LastRenderedQrPayload(PalRoot())).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // A missing QR code exits with 1, like a refusal from the server, not with a usage
            // error.
            if (payload.empty()) {
                std::cerr << "phone: no QR code was drawn on this machine\n";
                return 1;
            }
        }
        // The payload is checked here so bad text becomes a usage error instead of Phone's local
        // 400 refusal.
        if (!phone::ParseQrPayload(payload)) return Usage("not a sign-in QR code: " + payload);
        if (command == "decline-qr") return Finish(p.DeclineQr(payload, static_cast<int>(code)), false);
        // Only approving needs --user; declining sends the sign-in id alone.
        if (who.user.empty()) return Usage("approve-qr needs --user");
        return Finish(p.ApproveQr(payload, who), false);
    }
    if (command == "approve-push") {
        if (who.user.empty()) return Usage("approve-push needs --user");
        return Finish(p.ApprovePush(who, wait), false);
    }
    if (command == "decline-push") {
        if (who.user.empty()) return Usage("decline-push needs --user");
        // Declines send only the user name; --user-id and --session-id are not accepted by
        // decline-push or decline-mfa.
        return Finish(p.DeclinePush(who.user, static_cast<int>(code), wait), false);
    }
    if (command == "approve-mfa") {
        if (who.user.empty()) return Usage("approve-mfa needs --user");
        return Finish(p.ApproveMfa(who, wait), false);
    }
    if (command == "decline-mfa") {
        if (who.user.empty()) return Usage("decline-mfa needs --user");
        return Finish(p.DeclineMfa(who.user, static_cast<int>(code), wait), false);
    }
    if (command == "approve-unlock" || command == "decline-unlock") {
        const std::string device = get("--device");
        if (device.empty()) return Usage(command + " needs --device");
        // times was bounded to 0..INT_MAX above, so the cast is exact; 0 means until changed.
        if (command == "approve-unlock") return Finish(p.ApproveUnlock(device, static_cast<int>(times)), false);
        return Finish(p.DeclineUnlock(device, static_cast<int>(times), static_cast<int>(code)), false);
    }
    return Usage("unknown command " + command);  // a command of the table above without its road here
}
