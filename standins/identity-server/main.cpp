// identity-server: the identity-server stand-in as a program (usage below). Prints {"port":N,"control_port":M}
// on one line once both ports listen, and writes the same with "pid", "base_url" and "control_url" to the
// ports file, where the phone finds the control API; the file is removed again on exit.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "cli/cli.h"
#include "identity_server/announce.h"
#include "identity_server/audit.h"
#include "identity_server/content.h"
#include "identity_server/devices.h"
#include "identity_server/enrollment.h"
#include "identity_server/mfa.h"
#include "identity_server/server.h"
#include "identity_server/sessions.h"
#include "identity_server/signin.h"
#include "twca.h"

namespace {

// Printed whole by --help or -h, which exits 0 before any later argument is checked.
constexpr char kUsage[] =
    "usage: identity-server [--cert FILE --key FILE] [--port N] [--control-port N] [--app-id ID --app-secret S]\n"
    "                       [--state FILE] [--ports-file FILE]\n"
    "  --cert FILE        the server certificate chain (PEM); without --cert/--key, the machine CA's server\n"
    "                     certificate under $PAL_ROOT (winmachine ca create makes it)\n"
    "  --key FILE         the certificate's private key (PEM)\n"
    "  --port N           the HTTPS API's port on 127.0.0.1 (default 0: a free one)\n"
    "  --control-port N   the control API's port (plain HTTP, for the phone; default 0: a free one)\n"
    "  --app-id ID        the application id callers must present, with --app-secret (default: no check)\n"
    "  --app-secret S     that application's secret\n"
    "  --state FILE       the server state to start from (a JSON object)\n"
    "  --ports-file FILE  where the ports are published (default $PAL_ROOT/standins/identity-server/ports.json)\n"
    "  --help             this text\n"
    "Serves until SIGTERM or SIGINT.\n"
    "exit codes: 0 stopped, 1 the server could not start, 2 bad input\n";

int Refuse(const std::string &why) { return cli::Refuse("identity-server", why); }

// Accepts 0 through 65535 only; 0 is passed on as is, and the usage text describes it as picking a
// free port.
bool ParsePort(const std::string &s, int *out) {
    int64_t v = 0;
    if (!cli::ParseInteger(s, 0, 65535, &v)) return false;
    *out = static_cast<int>(v);
    return true;
}

// Written whole under a temporary name and renamed, so a reader never sees half a file.
bool WritePortsFile(const std::string &path, const nlohmann::json &ports) {
    // This error is ignored: if the directory cannot be made, the write or the rename below fails,
    // and that failure is what gets reported.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The pid in the temporary name keeps two servers that publish to the same path from writing
    // into one temporary file.
    const std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << ports.dump() << "\n";
        // Checked after the write, so a failed open or a failed write returns false before any
        // rename.
        if (!out) return false;
    }
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char **argv) {
    identity_server::Config config;
    std::string state_file;
    std::string ports_file;
    // Tracked apart from the values, so an empty --app-id or --app-secret still counts as given
    // when the pair is checked.
    bool have_app_id = false, have_app_secret = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // Every known option takes a value. Anything not in this list is refused, worded as an
        // unknown option when it starts with a dash and as an unexpected argument otherwise.
        static const char *kOptions[] = {"--cert", "--key", "--port", "--control-port", "--app-id", "--app-secret",
                                         "--state", "--ports-file"};
        if (std::find(std::begin(kOptions), std::end(kOptions), a) == std::end(kOptions))
            return Refuse((a.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + a +
                          " (identity-server --help lists the options)");
        // An option in the last position with no value is refused instead of reading past argv.
        if (i + 1 >= argc) return Refuse(a + " needs a value");
        std::string v = argv[++i];
        if (a == "--cert") {
            config.cert_file = v;
        } else if (a == "--key") {
            config.key_file = v;
        } else if (a == "--port" || a == "--control-port") {
            if (!ParsePort(v, a == "--port" ? &config.port : &config.control_port))
                return Refuse(a + " " + v + " is not a port number (0-65535)");
        } else if (a == "--app-id") {
            config.app_id = v;
            have_app_id = true;
        } else if (a == "--app-secret") {
            config.app_secret = v;
            have_app_secret = true;
        } else if (a == "--state") {
            state_file = v;
        } else {
            if (v.empty()) return Refuse("--ports-file needs a file name");
            ports_file = v;
        }
    }
    // Each pair must be given whole or not at all; comparing emptiness, or the given flags,
    // catches one without the other.
    if (config.cert_file.empty() != config.key_file.empty()) return Refuse("--cert and --key go together");
    if (have_app_id != have_app_secret) return Refuse("--app-id and --app-secret go together");
    std::string text, why;
    // Reads the certificate and the key only to fail early with a readable message; the text is
    // thrown away.
    for (const std::string *file : {&config.cert_file, &config.key_file})
        if (!file->empty() && !cli::ReadFile(*file, &text, &why)) return Refuse("cannot read " + why);
    const char *pal_root = getenv("PAL_ROOT");
    // With neither --ports-file nor a non-empty PAL_ROOT, no ports file is written or removed.
    if (ports_file.empty() && pal_root && *pal_root)
        ports_file = std::string(pal_root) + "/standins/identity-server/ports.json";
    // Falls back to the machine CA's server certificate under PAL_ROOT; unlike a given --cert and
    // --key, these paths are not read here.
    if (config.cert_file.empty()) {
        if (!pal_root || !*pal_root)
            return Refuse("no --cert/--key, and no PAL_ROOT to take the machine's certificate from");
        twca::CertPaths p = twca::ServerCertPaths(pal_root);
        config.cert_file = p.cert;
        config.key_file = p.key;
    }
    if (!state_file.empty()) {
        if (!cli::ReadFile(state_file, &text, &why)) return Refuse("cannot read the state " + why);
        // The non-throwing parse returns a discarded value on bad JSON, which is not an object, so
        // it gets the same refusal.
        config.state = nlohmann::json::parse(text, nullptr, false);
        if (!config.state.is_object()) return Refuse("the state " + state_file + " is not a JSON object");
    }

    // Block the stop signals in every thread; the main thread takes them with sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Done before the server exists, so any thread it starts inherits the mask and the stop
    // signals reach only the sigwait below.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // All routes are added before Start, which returns false with a reason in err.
    identity_server::Server server(config);
    identity_server::AddDeviceRoutes(server);
    identity_server::AddPhoneRoutes(server);
    identity_server::AddSessionRoutes(server);
    identity_server::AddMfaRoutes(server);
    identity_server::AddAuditRoutes(server);
    identity_server::AddContentRoutes(server);
    identity_server::AddAnnounceRoutes(server);
    identity_server::AddEnrollmentRoutes(server);
    std::string err;
    if (!server.Start(&err)) {
        std::cerr << "identity-server: " << err << "\n";
        return 1;
    }
    nlohmann::json ports{{"port", server.port()}, {"control_port", server.control_port()}};
    if (!ports_file.empty()) {
        nlohmann::json published = ports;
        published["pid"] = static_cast<int>(getpid());
        published["base_url"] = server.BaseUrl();
        // Left empty when control_port() is not positive.
        published["control_url"] = server.control_port() > 0 ? server.ControlUrl() : std::string();
        // A failed write is reported but not fatal: the server keeps serving and the port line is
        // still printed.
        if (!WritePortsFile(ports_file, published)) std::cerr << "identity-server: cannot write " << ports_file << "\n";
    }
    // Printed after the ports file is in place and flushed by endl, so a parent waiting for this
    // line can read the file at once.
    std::cout << ports.dump() << std::endl;

    int sig = 0;
    // Returns when SIGTERM or SIGINT arrives; which of the two it was is not used.
    sigwait(&stop, &sig);
    server.Stop();
    if (!ports_file.empty()) {
        // Only our own file: another server may have published itself since.
        std::string text, why;
        // A missing or unreadable file gives null, and bad JSON gives a discarded value; neither
        // is an object, so nothing is removed.
        nlohmann::json current = cli::ReadFile(ports_file, &text, &why) ? nlohmann::json::parse(text, nullptr, false)
                                                                         : nlohmann::json();
        if (current.is_object() && current.value("pid", 0) == static_cast<int>(getpid())) std::remove(ports_file.c_str());
    }
    return 0;
}
