// phone [--control URL] COMMAND [options]
//   approve-qr     (--payload TEXT | --from-renderer) --user NAME [--user-id ID] [--session-id ID] [--wait-ms N]
//   decline-qr     (--payload TEXT | --from-renderer) [--code N] [--wait-ms N]
//   approve-push   --user NAME [--user-id ID] [--session-id ID] [--wait-ms N]
//   decline-push   --user NAME [--code N] [--wait-ms N]
//   approve-unlock --device ID [--times N]
//   decline-unlock --device ID [--times N] [--code N]
//   totp           (--user NAME | --user-id ID | --device ID) [--device ID] [--time UNIX] [--digits N] [--period S]
// The control API is --control, else env TW_IDENTITY_CONTROL, else the "control_url" of the ports file that the
// identity-server program writes under $PAL_ROOT. --from-renderer scans the last QR code the renderer stand-in
// drew on the machine, waiting for one up to --wait-ms (default 10000), as approve-push waits for a push.
// totp prints the code alone; the other commands print the record the server changed, as JSON.
// Exit codes: 0 done, 1 refused by the server (nothing to act on), 2 bad usage, 3 no answer from the server.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "phone/phone.h"

namespace {

using json = nlohmann::json;

int Usage(const std::string &why) {
    std::cerr << "phone: " << why << "\n"
              << "usage: phone [--control URL] approve-qr|decline-qr|approve-push|decline-push|approve-unlock|"
                 "decline-unlock|totp [options]\n";
    return 2;
}

bool ParseInt(const std::string &s, long long *out) {
    try {
        size_t used = 0;
        long long v = std::stoll(s, &used);
        if (used != s.size()) return false;
        *out = v;
        return true;
    } catch (...) {
        return false;
    }
}

std::string PalRoot() {
    const char *root = getenv("PAL_ROOT");
    return root ? root : "";
}

std::string DefaultControlUrl() {
    if (const char *env = getenv("TW_IDENTITY_CONTROL"); env && *env) return env;
    if (PalRoot().empty()) return {};
    std::ifstream in(PalRoot() + "/standins/identity-server/ports.json");
    json ports = json::parse(in, nullptr, false);
    return ports.is_object() ? ports.value("control_url", "") : "";
}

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

int main(int argc, char **argv) {
    std::string command;
    std::map<std::string, std::string> opt;
    static const char *kFlags[] = {"--from-renderer"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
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
        if (i + 1 >= argc) return Usage("missing value after " + a);
        opt[a] = argv[++i];
    }
    if (command.empty()) return Usage("no command");
    auto has = [&](const char *name) { return opt.count(name) != 0; };
    auto get = [&](const char *name) { return has(name) ? opt[name] : std::string(); };
    auto number = [&](const char *name, long long fallback, long long *out) {
        if (!has(name)) {
            *out = fallback;
            return true;
        }
        return ParseInt(opt[name], out);
    };
    static const char *kKnown[] = {"--control", "--payload", "--from-renderer", "--user", "--user-id", "--session-id",
                                   "--wait-ms", "--code", "--device", "--times", "--time", "--digits", "--period"};
    for (const auto &[k, v] : opt) {
        bool known = false;
        for (const char *n : kKnown) known |= k == n;
        if (!known) return Usage("unknown option " + k);
    }
    long long wait_ms = 0, code = 0, times = 0;
    if (!number("--wait-ms", phone::kDefaultWait.count(), &wait_ms) || wait_ms < 0) return Usage("bad --wait-ms");
    if (!number("--code", phone::kDeclinedCode, &code)) return Usage("bad --code");
    if (!number("--times", 1, &times) || times < 0) return Usage("bad --times");
    const std::chrono::milliseconds wait(wait_ms);
    const std::string control = has("--control") ? get("--control") : DefaultControlUrl();
    if (control.empty()) return Usage("no control API: give --control, set TW_IDENTITY_CONTROL or start identity-server");
    phone::Phone p(control);

    if (command == "totp") {
        phone::OfflineQuery q;
        q.user = get("--user");
        q.user_id = get("--user-id");
        q.device_id = get("--device");
        if (q.user.empty() && q.user_id.empty() && q.device_id.empty()) return Usage("totp needs --user, --user-id or --device");
        long long t = 0, digits = 0, period = 0;
        if (has("--time")) {
            if (!ParseInt(get("--time"), &t) || t < 0) return Usage("bad --time");
            q.time = t;
        }
        if (!number("--digits", 6, &digits) || digits < 6 || digits > 8) return Usage("--digits is 6, 7 or 8");
        if (!number("--period", 30, &period) || period < 1 || period > 86400) return Usage("bad --period");
        q.digits = static_cast<int>(digits);
        q.period = static_cast<int>(period);
        // The secret comes from the server; the clock is this machine's.
        return Finish(p.OfflineCode(q), true);
    }

    phone::Approver who;
    who.user = get("--user");
    if (has("--user-id")) who.user_id = get("--user-id");
    if (has("--session-id")) who.session_id = get("--session-id");

    if (command == "approve-qr" || command == "decline-qr") {
        std::string payload = get("--payload");
        if (has("--from-renderer") == has("--payload")) return Usage("give --payload TEXT or --from-renderer");
        if (has("--from-renderer")) {
            if (PalRoot().empty()) return Usage("--from-renderer needs PAL_ROOT");
            const auto deadline = std::chrono::steady_clock::now() + wait;
            while ((payload = phone::LastRenderedQrPayload(PalRoot())).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (payload.empty()) {
                std::cerr << "phone: no QR code was drawn on this machine\n";
                return 1;
            }
        }
        if (!phone::ParseQrPayload(payload)) return Usage("not a sign-in QR code: " + payload);
        if (command == "decline-qr") return Finish(p.DeclineQr(payload, static_cast<int>(code)), false);
        if (who.user.empty()) return Usage("approve-qr needs --user");
        return Finish(p.ApproveQr(payload, who), false);
    }
    if (command == "approve-push") {
        if (who.user.empty()) return Usage("approve-push needs --user");
        return Finish(p.ApprovePush(who, wait), false);
    }
    if (command == "decline-push") {
        if (who.user.empty()) return Usage("decline-push needs --user");
        return Finish(p.DeclinePush(who.user, static_cast<int>(code), wait), false);
    }
    if (command == "approve-unlock" || command == "decline-unlock") {
        const std::string device = get("--device");
        if (device.empty()) return Usage(command + " needs --device");
        if (command == "approve-unlock") return Finish(p.ApproveUnlock(device, static_cast<int>(times)), false);
        return Finish(p.DeclineUnlock(device, static_cast<int>(times), static_cast<int>(code)), false);
    }
    return Usage("unknown command " + command);
}
