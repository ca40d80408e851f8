// logonui: the LogonUI host as a program. --script FILE runs JSON steps and prints the transcript as JSON
// lines; without it, a terminal mode draws the tiles and reads commands. See README.md.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "logonui/host.h"
#include "logonui/terminal.h"

using logonui::Event;

namespace {

std::mutex g_print;

void Print(const Event &e) {
    std::lock_guard<std::mutex> lock(g_print);
    std::string line = e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

bool ParseScenario(const Event &v, CREDENTIAL_PROVIDER_USAGE_SCENARIO *out) {
    if (v.is_number_integer()) {
        int n = v.get<int>();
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

// Does an event satisfy a wait step? "event" must be equal; "field", "clsid", "status", "credential" equal
// when given; "text" a substring of the event's text.
bool Matches(const Event &wait, const Event &e) {
    if (e.value("event", "") != wait.value("event", "")) return false;
    for (const char *key : {"field", "clsid", "status", "credential", "substatus", "reason"})
        if (wait.contains(key) && (!e.contains(key) || e[key] != wait[key])) return false;
    if (wait.contains("text")) {
        if (!e.contains("text") || !e["text"].is_string()) return false;
        if (e["text"].get<std::string>().find(wait["text"].get<std::string>()) == std::string::npos) return false;
    }
    return true;
}

int Fail(const std::string &what) {
    Print({{"event", "error"}, {"error", what}});
    return 2;
}

int RunScript(const std::string &path) {
    std::ifstream in(path);
    if (!in) return Fail("cannot read the script " + path);
    Event script = Event::parse(in, nullptr, false);
    if (script.is_discarded()) return Fail("the script is not JSON");
    if (script.is_object() && script.contains("steps")) script = script["steps"];
    if (!script.is_array()) return Fail("the script is not a list of steps");

    logonui::Options options;
    options.on_event = Print;
    logonui::Host host;
    bool started = false;
    size_t cursor = 0;  // a wait for an event looks at events after the one the previous wait matched
    auto start = [&]() -> bool {
        if (started) return true;
        started = true;
        HRESULT hr = host.Start(options);
        if (FAILED(hr)) Print({{"event", "error"}, {"error", "start failed"}, {"status", hr}});
        return SUCCEEDED(hr);
    };
    auto step_result = [&](size_t i, const char *action, HRESULT hr) {
        if (FAILED(hr)) {
            char buf[16];
            snprintf(buf, sizeof buf, "0x%08X", unsigned(hr));
            Print({{"event", "error"}, {"step", i}, {"action", action}, {"status", buf}});
        }
    };

    for (size_t i = 0; i < script.size(); ++i) {
        const Event &step = script[i];
        if (!step.is_object()) return Fail("step " + std::to_string(i) + " is not an object");
        // Settings (before the host starts).
        if (step.contains("scenario") && !ParseScenario(step["scenario"], &options.scenario))
            return Fail("step " + std::to_string(i) + ": unknown scenario");
        if (step.contains("flags")) options.flags = step["flags"].get<DWORD>();
        if (step.contains("remote")) options.remote = step["remote"].get<bool>();
        if (step.contains("only")) {
            for (const auto &c : step["only"]) {
                GUID g;
                if (!c.is_string() || !logonui::ParseGuid(c.get<std::string>(), &g)) return Fail("bad clsid in only");
                options.only_clsids.push_back(g);
            }
        }
        if (step.contains("serialization")) {
            const Event &s = step["serialization"];
            logonui::Serialization ser;
            ser.package = s.value("package", 0u);
            if (s.contains("clsid") && !logonui::ParseGuid(s["clsid"].get<std::string>(), &ser.clsid))
                return Fail("bad clsid in serialization");
            if (!logonui::ParseHex(s.value("hex", ""), &ser.bytes)) return Fail("bad hex in serialization");
            options.serialization_in = std::move(ser);
        }
        if (step.contains("start") && !start()) return 1;

        // Actions.
        if (step.contains("select")) {
            if (!start()) return 1;
            const Event &s = step["select"];
            GUID g;
            HRESULT hr;
            if (s.is_number_integer()) {
                hr = host.SelectTile(s.get<size_t>());
            } else if (s.is_string() && logonui::ParseGuid(s.get<std::string>(), &g)) {
                hr = host.SelectTile(g);
            } else if (s.is_object() && logonui::ParseGuid(s.value("clsid", ""), &g)) {
                hr = host.SelectTile(g, s.value("credential", 0u));
            } else {
                return Fail("step " + std::to_string(i) + ": bad select");
            }
            step_result(i, "select", hr);
        }
        if (step.contains("type")) {
            if (!start()) return 1;
            step_result(i, "type", host.SetText(step["type"].value("field", 0u), step["type"].value("text", "")));
        }
        if (step.contains("check")) {
            if (!start()) return 1;
            step_result(i, "check", host.SetCheckbox(step["check"].value("field", 0u), step["check"].value("checked", true)));
        }
        if (step.contains("click")) {
            if (!start()) return 1;
            step_result(i, "click", host.ClickLink(step["click"].get<DWORD>()));
        }
        if (step.contains("submit")) {
            if (!start()) return 1;
            step_result(i, "submit", host.Submit());
        }
        if (step.contains("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
        if (step.contains("wait")) {
            if (!start()) return 1;
            const Event &w = step["wait"];
            int timeout = w.value("timeout_ms", 10000);
            bool ok;
            if (w.contains("event")) {
                long at = host.WaitFor([&](const Event &e) { return Matches(w, e); }, timeout, cursor);
                ok = at >= 0;
                if (ok) cursor = size_t(at) + 1;
            } else {
                // A field of a tile shows the text (now or within the time).
                GUID provider = {};
                bool any = !logonui::ParseGuid(w.value("clsid", ""), &provider);
                DWORD field = w.value("field", 0u);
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
                Event e = w;
                e["event"] = "timeout";
                e["waited_for"] = w.value("event", "field");
                e["step"] = i;
                Print(e);
                host.Stop();
                return 1;
            }
        }
        if (step.contains("stop")) break;
    }
    if (!started && !start()) return 1;
    host.Stop();
    return 0;
}

void Usage() {
    fprintf(stderr, "usage: logonui [--root DIR] [--script FILE] [--scenario logon|unlock|credui|change_password]\n"
                    "               [--flags N] [--remote]\n");
}

}  // namespace

int main(int argc, char **argv) {
    std::string script;
    logonui::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--script") {
            const char *v = next();
            if (!v) return Usage(), 2;
            script = v;
        } else if (a == "--root") {
            const char *v = next();
            if (!v) return Usage(), 2;
            setenv("PAL_ROOT", v, 1);
        } else if (a == "--scenario") {
            const char *v = next();
            if (!v || !ParseScenario(Event(v), &options.scenario)) return Usage(), 2;
        } else if (a == "--flags") {
            const char *v = next();
            if (!v) return Usage(), 2;
            options.flags = DWORD(strtoul(v, nullptr, 0));
        } else if (a == "--remote") {
            options.remote = true;
        } else {
            Usage();
            return 2;
        }
    }
    if (!script.empty()) return RunScript(script);
    return logonui::RunInteractive(options);
}
