// identity-server --cert FILE --key FILE [--port N] [--control-port N] [--app-id ID --app-secret S] [--state FILE]
//                 [--ports-file FILE]
// Serves until SIGTERM or SIGINT. Prints {"port":N,"control_port":M} on one line once both ports listen, and
// writes the same with "pid", "base_url" and "control_url" to the ports file (default, when PAL_ROOT is set:
// $PAL_ROOT/standins/identity-server/ports.json), where the phone finds the control API; the file is removed
// again on exit. Without --cert/--key it uses the server certificate of the machine CA under $PAL_ROOT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "identity_server/devices.h"
#include "identity_server/server.h"
#include "identity_server/signin.h"
#include "twca.h"

namespace {

int Usage(const std::string &why) {
    std::cerr << "identity-server: " << why << "\n"
              << "usage: identity-server --cert FILE --key FILE [--port N] [--control-port N]"
                 " [--app-id ID --app-secret S] [--state FILE] [--ports-file FILE]\n";
    return 2;
}

bool ParsePort(const std::string &s, int *out) {
    try {
        size_t used = 0;
        int v = std::stoi(s, &used);
        if (used != s.size() || v < 0 || v > 65535) return false;
        *out = v;
        return true;
    } catch (...) {
        return false;
    }
}

// Written whole under a temporary name and renamed, so a reader never sees half a file.
bool WritePortsFile(const std::string &path, const nlohmann::json &ports) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << ports.dump() << "\n";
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
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return Usage("missing value after " + a);
        std::string v = argv[++i];
        if (a == "--cert") config.cert_file = v;
        else if (a == "--key") config.key_file = v;
        else if (a == "--port") { if (!ParsePort(v, &config.port)) return Usage("bad port " + v); }
        else if (a == "--control-port") { if (!ParsePort(v, &config.control_port)) return Usage("bad control port " + v); }
        else if (a == "--app-id") config.app_id = v;
        else if (a == "--app-secret") config.app_secret = v;
        else if (a == "--state") state_file = v;
        else if (a == "--ports-file") ports_file = v;
        else return Usage("unknown option " + a);
    }
    if (config.cert_file.empty() != config.key_file.empty()) return Usage("--cert and --key go together");
    const char *pal_root = getenv("PAL_ROOT");
    if (ports_file.empty() && pal_root && *pal_root)
        ports_file = std::string(pal_root) + "/standins/identity-server/ports.json";
    if (config.cert_file.empty()) {
        const char *root = getenv("PAL_ROOT");
        if (!root || !*root) return Usage("no --cert/--key and no PAL_ROOT");
        twca::CertPaths p = twca::ServerCertPaths(root);
        config.cert_file = p.cert;
        config.key_file = p.key;
    }
    if (!state_file.empty()) {
        std::ifstream in(state_file);
        config.state = nlohmann::json::parse(in, nullptr, false);
        if (!in || config.state.is_discarded() || !config.state.is_object())
            return Usage("cannot read a JSON object from " + state_file);
    }

    // Block the stop signals in every thread; the main thread takes them with sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    identity_server::Server server(config);
    identity_server::AddDeviceRoutes(server);
    identity_server::AddPhoneRoutes(server);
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
        published["control_url"] = server.control_port() > 0 ? server.ControlUrl() : std::string();
        if (!WritePortsFile(ports_file, published)) std::cerr << "identity-server: cannot write " << ports_file << "\n";
    }
    std::cout << ports.dump() << std::endl;

    int sig = 0;
    sigwait(&stop, &sig);
    server.Stop();
    if (!ports_file.empty()) {
        // Only our own file: another server may have published itself since.
        std::ifstream in(ports_file);
        nlohmann::json current = nlohmann::json::parse(in, nullptr, false);
        in.close();
        if (current.is_object() && current.value("pid", 0) == static_cast<int>(getpid())) std::remove(ports_file.c_str());
    }
    return 0;
}
