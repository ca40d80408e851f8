// logonui: the LogonUI host as a program. --script FILE runs JSON steps and prints the transcript as JSON
// lines; without it, a terminal mode draws the tiles and reads commands. See README.md.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "cli/cli.h"
#include "logonui/host.h"
#include "logonui/terminal.h"

using logonui::Event;

namespace {

// Printed only for --help or -h, to stdout and with exit 0; the refusals below point the user at
// it instead of printing it.
constexpr char kUsage[] =
    "usage: logonui [--root DIR] [--scenario S] [--flags N] [--remote] [--image NAME] [--script FILE]\n"
    "  --root DIR      the simulated machine (sets PAL_ROOT; without it PAL_ROOT must name one)\n"
    "  --script FILE   runs the JSON steps in FILE and prints the transcript as JSON lines; without it the\n"
    "                  terminal mode draws the tiles and reads commands (type help there)\n"
    "  --scenario S    logon, unlock, change_password, credui, plap or 1-5 (default logon; a script's own\n"
    "                  \"scenario\" step wins)\n"
    "  --flags N       the usage-scenario flags, decimal or 0x hexadecimal (default 0)\n"
    "  --remote        a remote session (default: env PAL_REMOTE_SESSION=1)\n"
    "  --image NAME    the process image name the providers read (e.g. mstsc.exe to pose as the Remote\n"
    "                  Desktop client; default C:\\Windows\\System32\\logonui.exe)\n"
    "  --help          this text\n"
    "exit codes: 0 done, 1 the host did not start or a script's wait timed out, 2 bad input\n";

// The longest a script may sleep or wait in one step.
constexpr uint64_t kMaxStepMs = 600000;

// Whatever cli::Refuse returns becomes Main's return value and so the program's exit code.
int Refuse(const std::string &why) { return cli::Refuse("logonui", why); }

// Serializes output lines, because on_event runs on whichever thread recorded the event while the
// script thread prints its own error and timeout events too.
std::mutex g_print;

void Print(const Event &e) {
    std::lock_guard<std::mutex> lock(g_print);
    // An indent of -1 keeps each event on one line, and the replace handler substitutes invalid
    // UTF-8 in a provider's text instead of throwing from dump.
    std::string line = e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Flushing each line lets a reader on a pipe see events as they happen rather than when the
    // buffer fills.
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

// Accepts an integer from CPUS_LOGON to CPUS_PLAP, or one of five lowercase names compared
// exactly; on false out is left as it was. For example 4 and "credui" both give CPUS_CREDUI, while
// 0 or "Logon" fail.
bool ParseScenario(const Event &v, CREDENTIAL_PROVIDER_USAGE_SCENARIO *out) {
    if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        if (n < CPUS_LOGON || n > CPUS_PLAP) return false;
        *out = CREDENTIAL_PROVIDER_USAGE_SCENARIO(n);
        return true;
    }
    if (!v.is_string()) return false;
    static const std::pair<const char *, CREDENTIAL_PROVIDER_USAGE_SCENARIO> names[] = {
        {"logon", CPUS_LOGON}, {"unlock", CPUS_UNLOCK_WORKSTATION}, {"change_password", CPUS_CHANGE_PASSWORD},
        {"credui", CPUS_CREDUI}, {"plap", CPUS_PLAP}};
    for (auto &[name, value] : names)
        if (v.get<std::string>() == name) {
            *out = value;
            return true;
        }
    return false;
}

// ---- script steps: checked whole before anything runs ----

bool IsUnsigned(const Event &v, uint64_t max) {
    if (!v.is_number_integer()) return false;
    // A negative signed value is turned away here because get<uint64_t> would wrap it to a huge
    // number, and that number passes when max is SIZE_MAX.
    if (!v.is_number_unsigned() && v.get<int64_t>() < 0) return false;
    return v.get<uint64_t>() <= max;
}

bool IsGuid(const Event &v) {
    GUID g;
    return v.is_string() && logonui::ParseGuid(v.get<std::string>(), &g);
}

// What a member of a step must hold; each returns the reason it does not, or empty.
using Rule = std::function<std::string(const Event &)>;

// The default bound is DWORD's range, so the get<DWORD> calls in RunScript cannot truncate a value
// that passed the check.
Rule Unsigned(uint64_t max = 0xFFFFFFFF) {
    return [max](const Event &v) {
        return IsUnsigned(v, max) ? std::string() : "is not a number from 0 to " + std::to_string(max);
    };
}
Rule Text() {
    return [](const Event &v) { return v.is_string() ? std::string() : std::string("is not a text"); };
}
Rule Bool() {
    return [](const Event &v) { return v.is_boolean() ? std::string() : std::string("is not true or false"); };
}
Rule Clsid() {
    return [](const Event &v) { return IsGuid(v) ? std::string() : std::string("is not a {clsid}"); };
}

// The members of an object: each one known, each required one there, each holding what its rule wants.
std::string CheckMembers(const Event &object, const std::vector<std::pair<const char *, Rule>> &rules,
                         std::initializer_list<const char *> required = {}) {
    // Required members are checked first; then each member must have a rule. The first member that
    // fails is reported, in the object's key order, which nlohmann::json keeps sorted.
    if (!object.is_object()) return "is not an object";
    for (const char *name : required)
        if (!object.contains(name)) return std::string("has no \"") + name + "\"";
    for (auto &[key, value] : object.items()) {
        auto rule = std::find_if(rules.begin(), rules.end(), [&](const auto &r) { return key == r.first; });
        if (rule == rules.end()) return "has an unknown member \"" + key + "\"";
        std::string why = rule->second(value);
        if (!why.empty()) return "member \"" + key + "\" " + why;
    }
    return {};
}

// The steps and what each holds (README.md's table).
const std::vector<std::pair<const char *, Rule>> &StepRules() {
    // Built once on first use. One step object may hold several of these keys; RunScript then
    // applies them in its own fixed order (settings, offered, start, select, type, check, click,
    // submit, sleep_ms, wait, stop), whatever the JSON order.
    static const std::vector<std::pair<const char *, Rule>> rules = {
        {"scenario",
         [](const Event &v) {
             CREDENTIAL_PROVIDER_USAGE_SCENARIO s;
             return ParseScenario(v, &s) ? std::string()
                                         : std::string("is not logon, unlock, change_password, credui, plap or 1-5");
         }},
        {"flags", Unsigned()},
        {"remote", Bool()},
        {"hypervisor", Bool()},
        {"offered",
         [](const Event &v) {
             CREDENTIAL_PROVIDER_USAGE_SCENARIO s;
             // Needs at least one entry, and each entry must parse as a scenario; PrintOffered
             // relies on that and ignores ParseScenario's result.
             bool ok = v.is_array() && !v.empty() &&
                       std::all_of(v.begin(), v.end(), [&](const Event &x) { return ParseScenario(x, &s); });
             return ok ? std::string() : std::string("is not a list of scenarios");
         }},
        {"only",
         [](const Event &v) {
             // An empty list passes.
             bool ok = v.is_array() && std::all_of(v.begin(), v.end(), IsGuid);
             return ok ? std::string() : std::string("is not a list of {clsid} texts");
         }},
        {"serialization",
         [](const Event &v) {
             // Every member is optional. The hex text is validated by parsing it, so RunScript's
             // own ParseHex on the same text cannot fail later.
             return CheckMembers(v, {{"package", Unsigned()}, {"clsid", Clsid()}, {"hex", [](const Event &h) {
                                          std::vector<BYTE> bytes;
                                          return h.is_string() && logonui::ParseHex(h.get<std::string>(), &bytes)
                                                     ? std::string()
                                                     : std::string("is not hexadecimal text");
                                      }}});
         }},
        {"remote_credential",
         [](const Event &v) {
             // Only the user is required; RunScript fills a missing domain or password with empty
             // text and a missing clsid with the Windows password provider.
             return CheckMembers(v, {{"domain", Text()}, {"user", Text()}, {"password", Text()}, {"clsid", Clsid()}},
                                 {"user"});
         }},
        {"start", Bool()},
        {"select",
         [](const Event &v) {
             // Three shapes: a tile number, a {clsid} text selecting that provider's first
             // credential, or an object with clsid and an optional credential index.
             if (IsUnsigned(v, SIZE_MAX) || IsGuid(v)) return std::string();
             if (v.is_object()) return CheckMembers(v, {{"clsid", Clsid()}, {"credential", Unsigned()}}, {"clsid"});
             return std::string("is not a tile number, a {clsid} or {\"clsid\":..,\"credential\":N}");
         }},
        {"type",
         [](const Event &v) { return CheckMembers(v, {{"field", Unsigned()}, {"text", Text()}}, {"field", "text"}); }},
        {"check",
         [](const Event &v) { return CheckMembers(v, {{"field", Unsigned()}, {"checked", Bool()}}, {"field"}); }},
        {"click", Unsigned()},
        {"submit", Bool()},
        {"sleep_ms", Unsigned(kMaxStepMs)},
        {"wait",
         [](const Event &v) {
             // The presence of "event" chooses the shape. An event wait takes "clsid" as any text,
             // compared verbatim with the event's member. Otherwise it is a screen wait, where
             // "field" is required and "clsid" must be a real GUID.
             if (v.is_object() && v.contains("event"))
                 return CheckMembers(v, {{"event", Text()}, {"field", Unsigned()}, {"clsid", Text()}, {"status", Text()},
                                         {"substatus", Text()}, {"credential", Unsigned()}, {"reason", Text()},
                                         {"text", Text()}, {"timeout_ms", Unsigned(kMaxStepMs)}});
             return CheckMembers(v, {{"field", Unsigned()}, {"clsid", Clsid()}, {"text", Text()},
                                     {"timeout_ms", Unsigned(kMaxStepMs)}},
                                 {"field"});
         }},
        {"stop", Bool()},
    };
    return rules;
}

// Why the script cannot run, or empty; on success steps holds its steps.
std::string CheckScript(const std::string &path, Event *steps) {
    // A read failure, bad JSON or a bad step is returned as a reason for Main to refuse. Example:
    // "step 2: \"sleep_ms\" is not a number from 0 to 600000".
    std::string text, why;
    if (!cli::ReadFile(path, &text, &why)) return "cannot read the script " + why;
    // With exceptions off, unparseable text yields a discarded value instead of throwing.
    Event script = Event::parse(text, nullptr, false);
    if (script.is_discarded()) return "the script " + path + " is not JSON";
    // A script is either a bare array or an object whose "steps" member is the array; the object's
    // other members are ignored.
    if (script.is_object() && script.contains("steps")) script = script["steps"];
    if (!script.is_array()) return "the script " + path + " is not a list of steps";
    for (size_t i = 0; i < script.size(); ++i) {
        const Event &step = script[i];
        if (!step.is_object()) return "step " + std::to_string(i) + " is not an object";
        for (auto &[key, value] : step.items()) {
            const auto &rules = StepRules();
            auto rule = std::find_if(rules.begin(), rules.end(), [&](const auto &r) { return key == r.first; });
            if (rule == rules.end()) return "step " + std::to_string(i) + ": unknown step \"" + key + "\"";
            why = rule->second(value);
            if (!why.empty()) return "step " + std::to_string(i) + ": \"" + key + "\" " + why;
        }
    }
    *steps = std::move(script);
    return {};
}

// Does an event satisfy a wait step? "event" must be equal; "field", "clsid", "status", "credential" equal
// when given; "text" a substring of the event's text.
bool Matches(const Event &wait, const Event &e) {
    // A missing "event" member on either side compares as empty text.
    if (e.value("event", "") != wait.value("event", "")) return false;
    for (const char *key : {"field", "clsid", "status", "credential", "substatus", "reason"})
        if (wait.contains(key) && (!e.contains(key) || e[key] != wait[key])) return false;
    if (wait.contains("text")) {
        if (!e.contains("text") || !e["text"].is_string()) return false;
        if (e["text"].get<std::string>().find(wait["text"].get<std::string>()) == std::string::npos) return false;
    }
    return true;
}

// The session the host's process runs in, as pal answers the tiles and filters loaded into it: remote when
// asked for (else as the environment says), under a hypervisor when asked for.
void ApplySession(const logonui::Options &options, std::optional<bool> hypervisor) {
    // Runs just before a Host starts, so the latest remote and hypervisor settings reach the
    // environment the loaded filters and tiles read.
    logonui::ApplySessionEnvironment(options.remote, hypervisor);
}

// One run per scenario up to enumeration, printing only what each offers (and a failed start).
void PrintOffered(const Event &scenarios, logonui::Options options) {
    // options is a copy, so the scenario and on_event changed here never reach RunScript. Each
    // scenario gets a fresh Host, because a host allows one run.
    for (const Event &v : scenarios) {
        ParseScenario(v, &options.scenario);
        options.on_event = [](const Event &e) {
            if (e.value("event", "") == "offered") Print(e);
        };
        logonui::Host host;
        HRESULT hr = host.Start(options);
        // The failed scenario is printed as its number and the HRESULT as a plain number, unlike
        // step_result's hexadecimal text.
        if (FAILED(hr)) Print({{"event", "error"}, {"error", "start failed"}, {"scenario", int(options.scenario)}, {"status", hr}});
        host.Stop();
    }
}

// Runs checked steps; options holds the command line's settings, which the steps' own override.
int RunScript(const Event &script, logonui::Options options, std::optional<bool> hypervisor) {
    // Every recorded event is printed as a JSON line.
    options.on_event = Print;
    logonui::Host host;
    bool started = false;
    size_t cursor = 0;  // a wait for an event looks at events after the one the previous wait matched
    bool listed = false;  // a script that only lists what scenarios offer runs no host of its own
    // Starts the host lazily at the first step that needs it. started is set before the attempt,
    // and every caller returns 1 when it fails.
    auto start = [&]() -> bool {
        if (started) return true;
        started = true;
        ApplySession(options, hypervisor);
        HRESULT hr = host.Start(options);
        if (FAILED(hr)) Print({{"event", "error"}, {"error", "start failed"}, {"status", hr}});
        return SUCCEEDED(hr);
    };
    // Only failures print; for example E_INVALIDARG prints as status "0x80070057". The script goes
    // on after a failed action; only a failed start or a timed-out wait ends it.
    auto step_result = [&](size_t i, const char *action, HRESULT hr) {
        if (FAILED(hr)) {
            char buf[16];
            snprintf(buf, sizeof buf, "0x%08X", unsigned(hr));
            Print({{"event", "error"}, {"step", i}, {"action", action}, {"status", buf}});
        }
    };

    for (size_t i = 0; i < script.size(); ++i) {
        const Event &step = script[i];
        // Settings (before the host starts).
        if (step.contains("scenario")) ParseScenario(step["scenario"], &options.scenario);
        // Settings found in steps after the host has started only change this local copy and are
        // not handed to the running host.
        if (step.contains("flags")) options.flags = step["flags"].get<DWORD>();
        if (step.contains("remote")) options.remote = step["remote"].get<bool>();
        if (step.contains("hypervisor")) hypervisor = step["hypervisor"].get<bool>();
        // Appends, so several "only" steps accumulate their provider lists.
        if (step.contains("only")) {
            for (const auto &c : step["only"]) {
                GUID g;
                logonui::ParseGuid(c.get<std::string>(), &g);
                options.only_clsids.push_back(g);
            }
        }
        if (step.contains("serialization")) {
            const Event &s = step["serialization"];
            logonui::Serialization ser;
            ser.package = s.value("package", 0u);
            if (s.contains("clsid")) logonui::ParseGuid(s["clsid"].get<std::string>(), &ser.clsid);
            logonui::ParseHex(s.value("hex", ""), &ser.bytes);
            options.serialization_in = std::move(ser);
        }
        // Comes after "serialization", so when one step holds both, the remote credential is the
        // one kept.
        if (step.contains("remote_credential")) {
            const Event &c = step["remote_credential"];
            GUID clsid = logonui::kWindowsPasswordProvider;
            if (c.contains("clsid")) logonui::ParseGuid(c["clsid"].get<std::string>(), &clsid);
            options.serialization_in =
                logonui::RemoteCredential(c.value("domain", ""), c.value("user", ""), c.value("password", ""), clsid);
        }
        if (step.contains("offered")) {
            listed = true;
            // Listing needs runs of its own, which cannot happen once this script's host is
            // running, so the step only reports an error.
            if (started) {
                Print({{"event", "error"}, {"step", i}, {"action", "offered"}, {"error", "the host has started"}});
            } else {
                ApplySession(options, hypervisor);
                PrintOffered(step["offered"], options);
            }
        }
        // An explicit start before any action, so that enumeration events can be waited for.
        if (step.value("start", false) && !start()) return 1;

        // Actions.
        if (step.contains("select")) {
            if (!start()) return 1;
            const Event &s = step["select"];
            GUID g;
            HRESULT hr;
            // CheckScript admitted only the three shapes, so a value that is neither a number nor
            // a GUID text is the object form, with clsid present.
            if (s.is_number_integer()) {
                hr = host.SelectTile(s.get<size_t>());
            } else if (s.is_string() && logonui::ParseGuid(s.get<std::string>(), &g)) {
                hr = host.SelectTile(g);
            } else {
                logonui::ParseGuid(s.value("clsid", ""), &g);
                hr = host.SelectTile(g, s.value("credential", 0u));
            }
            step_result(i, "select", hr);
        }
        if (step.contains("type")) {
            if (!start()) return 1;
            const Event &t = step["type"];
            step_result(i, "type", host.SetText(t["field"].get<DWORD>(), t["text"].get<std::string>()));
        }
        if (step.contains("check")) {
            if (!start()) return 1;
            const Event &c = step["check"];
            step_result(i, "check", host.SetCheckbox(c["field"].get<DWORD>(), c.value("checked", true)));
        }
        if (step.contains("click")) {
            if (!start()) return 1;
            step_result(i, "click", host.ClickLink(step["click"].get<DWORD>()));
        }
        if (step.value("submit", false)) {
            if (!start()) return 1;
            step_result(i, "submit", host.Submit());
        }
        // Bounded to kMaxStepMs (600000) by CheckScript, which fits in int.
        if (step.contains("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
        if (step.contains("wait")) {
            if (!start()) return 1;
            const Event &w = step["wait"];
            // An event wait and a screen wait both default to 10 seconds.
            int timeout = w.value("timeout_ms", 10000);
            bool ok;
            if (w.contains("event")) {
                long at = host.WaitFor([&](const Event &e) { return Matches(w, e); }, timeout, cursor);
                ok = at >= 0;
                // The next event wait starts after this match. If a wait matched event 7, the next
                // one looks from event 8, so waiting twice for the same kind needs two such
                // events.
                if (ok) cursor = size_t(at) + 1;
            } else {
                // A field of a tile shows the text (now or within the time).
                GUID provider = {};
                // A missing or unparseable clsid matches fields of every provider.
                bool any = !logonui::ParseGuid(w.value("clsid", ""), &provider);
                DWORD field = w["field"].get<DWORD>();
                // An absent text is empty, and find of empty text returns 0, so the wait then
                // succeeds as soon as any matching tile has that field.
                std::string text = w.value("text", "");
                ok = host.WaitForScreen([&](const std::vector<logonui::Tile> &tiles) {
                    for (const auto &t : tiles) {
                        const logonui::Field *f = (any || t.provider == provider) ? t.field(field) : nullptr;
                        if (f && f->text.find(text) != std::string::npos) return true;
                    }
                    return false;
                }, timeout);
            }
            if (!ok) {
                // The timeout event carries the wait's own members plus "waited_for", the event
                // kind or "field", and the step number.
                Event e = w;
                e["event"] = "timeout";
                e["waited_for"] = w.value("event", "field");
                e["step"] = i;
                Print(e);
                // Stopping before returning 1 still records and prints the host's "unload" and
                // "end" events.
                host.Stop();
                return 1;
            }
        }
        if (step.value("stop", false)) break;
    }
    // A script that neither started a host nor listed scenarios still runs one start, so an empty
    // step list prints the enumeration transcript.
    if (!started && !listed && !start()) return 1;
    host.Stop();
    return 0;
}

// The host runs on a simulated machine: PAL_ROOT must name one.
std::string CheckMachine() {
    // CheckMachine runs after any --root has set PAL_ROOT, so --root takes precedence over the
    // inherited environment.
    const char *root = getenv("PAL_ROOT");
    if (!root || !*root) return "PAL_ROOT is not set: give --root DIR or set PAL_ROOT to a machine";
    std::error_code ec;
    // The error_code overload reports failures in ec instead of throwing, so an unreadable path
    // simply counts as not a machine.
    if (!std::filesystem::is_directory(std::filesystem::path(root) / "drive_c", ec))
        return std::string("not a machine: ") + root + " (winmachine create makes one)";
    return {};
}

// --help and --remote take no value. Each other option consumes the next argument, and a later
// repeat of an option overrides an earlier one.
int Main(int argc, char **argv) {
    std::string script_path;
    bool script = false;
    logonui::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--remote") {
            options.remote = true;
            continue;
        }
        if (a != "--script" && a != "--root" && a != "--scenario" && a != "--flags" && a != "--image")
            return Refuse((a.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + a +
                          " (logonui --help lists the options)");
        if (i + 1 >= argc) return Refuse(a + " needs a value");
        std::string v = argv[++i];
        int64_t n = 0;
        if (a == "--script") {
            script = true;
            script_path = v;
        } else if (a == "--root") {
            if (v.empty()) return Refuse("--root needs a directory");
            setenv("PAL_ROOT", v.c_str(), 1);
        } else if (a == "--image") {
            if (v.empty()) return Refuse("--image needs a name");
            WString image = logonui::Wide(v);
            // The value is known not to be empty here, so an empty conversion result is taken to
            // mean the text was not valid UTF-8.
            if (image.empty()) return Refuse("--image " + v + " is not UTF-8");
            // A bare name is placed in System32: mstsc.exe becomes C:\Windows\System32\mstsc.exe,
            // while a name with a backslash is used as given.
            if (image.find(u'\\') == WString::npos) image = W("C:\\Windows\\System32\\") + image;
            PalSetProcessImageName(image.c_str());
        } else if (a == "--scenario") {
            // A number from 1 to 5 is tried first, then a scenario name.
            if (cli::ParseInteger(v, CPUS_LOGON, CPUS_PLAP, &n))
                options.scenario = CREDENTIAL_PROVIDER_USAGE_SCENARIO(n);
            else if (!ParseScenario(Event(v), &options.scenario))
                return Refuse("--scenario " + v + " is not logon, unlock, change_password, credui, plap or 1-5");
        } else {
            if (!cli::ParseInteger(v, 0, 0xFFFFFFFF, &n, true))
                return Refuse("--flags " + v + " is not a 32-bit number");
            options.flags = DWORD(n);
        }
    }
    Event steps;
    if (script) {
        // The script is checked as a whole before the machine is checked and before anything runs.
        std::string why = CheckScript(script_path, &steps);
        if (!why.empty()) return Refuse(why);
    }
    if (std::string why = CheckMachine(); !why.empty()) return Refuse(why);
    // Script runs apply the session in their start lambda instead, after the steps' own remote and
    // hypervisor settings.
    if (!script) ApplySession(options, std::nullopt);
    return script ? RunScript(steps, options, std::nullopt) : logonui::RunInteractive(options);
}

}  // namespace

int main(int argc, char **argv) {
    // Exceptions that escape Main, such as a failed JSON conversion, are printed to stderr and
    // give exit code 1.
    try {
        return Main(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "logonui: %s\n", e.what());
        return 1;
    }
}
