// Winsock start-up and the host-name functions of the simulated machine.
#include "pal/winsock.h"

#include <string.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/paths.h"
#include "internal/utf.h"
#include "pal/registry.h"
#include "wide_string.h"

// Here the names mean the host's functions.
#undef gethostname
#undef gethostbyname

namespace {

std::atomic<int> g_startups{0};

struct HostEntry {
    hostent entry{};
    std::string name;
    std::vector<in_addr> addresses;
    std::vector<char *> list;
    char *no_aliases[1] = {nullptr};
};
thread_local HostEntry t_host;

bool started() {
    if (g_startups.load() > 0) return true;
    SetLastError(WSANOTINITIALISED);
    return false;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string registry_text(LPCWSTR key, LPCWSTR value) {
    WCHAR buf[256] = {};
    DWORD size = sizeof(buf) - sizeof(WCHAR);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
    return pal::utf16_to_utf8(pal::wview(buf));
}

std::string machine_host_name() {
    std::string name = registry_text(W("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"), W("Hostname"));
    if (name.empty())
        name = registry_text(W("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName"), W("ComputerName"));
    if (name.empty()) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) name = host;
    }
    return name;
}

// IPv4 entries of the machine's hosts file for name, in file order.
std::vector<in_addr> hosts_file_lookup(const std::string &name) {
    std::vector<in_addr> out;
    std::string path = pal::host_path(pal::wview(W("C:\\Windows\\System32\\drivers\\etc\\hosts")));
    if (path.empty()) return out;
    std::ifstream in(path);
    std::string line;
    const std::string wanted = lower(name);
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string address, host;
        if (!(fields >> address)) continue;
        in_addr a{};
        if (inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
        while (fields >> host) {
            if (lower(host) == wanted) {
                out.push_back(a);
                break;
            }
        }
    }
    return out;
}

bool ends_with_invalid(const std::string &name) {
    std::string n = lower(name);
    while (!n.empty() && n.back() == '.') n.pop_back();
    return n == "invalid" || (n.size() > 8 && n.compare(n.size() - 8, 8, ".invalid") == 0);
}

std::vector<in_addr> resolve(const std::string &name) {
    std::vector<in_addr> out;
    in_addr literal{};
    if (inet_pton(AF_INET, name.c_str(), &literal) == 1) {
        out.push_back(literal);
        return out;
    }
    out = hosts_file_lookup(name);
    if (!out.empty() || ends_with_invalid(name)) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return out;
    for (addrinfo *p = result; p; p = p->ai_next) {
        in_addr a = reinterpret_cast<sockaddr_in *>(p->ai_addr)->sin_addr;
        bool seen = false;
        for (const in_addr &b : out) seen = seen || b.s_addr == a.s_addr;
        if (!seen) out.push_back(a);
    }
    freeaddrinfo(result);
    return out;
}

}  // namespace

PALAPI int WSAStartup(WORD version, LPWSADATA data) {
    if (!data) return WSAEFAULT;
    memset(data, 0, sizeof *data);
    data->wHighVersion = MAKEWORD(2, 2);
    // Versions below 1.1 are refused; anything higher than 2.2 is served as 2.2.
    BYTE major = LOBYTE(version), minor = HIBYTE(version);
    if (major < 1 || (major == 1 && minor < 1)) {
        data->wVersion = MAKEWORD(2, 2);
        return WSAVERNOTSUPPORTED;
    }
    data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : version;
    strcpy(data->szDescription, "WinSock 2.0");
    strcpy(data->szSystemStatus, "Running");
    g_startups.fetch_add(1);
    return 0;
}

PALAPI int WSACleanup(void) {
    int n = g_startups.load();
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) {
        SetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

PALAPI int WSAGetLastError(void) { return static_cast<int>(GetLastError()); }
PALAPI void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

PALAPI int PalWsGetHostName(char *name, int namelen) {
    if (!started()) return SOCKET_ERROR;
    if (!name || namelen <= 0) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    std::string host = machine_host_name();
    if (host.size() + 1 > static_cast<size_t>(namelen)) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    memcpy(name, host.c_str(), host.size() + 1);
    return 0;
}

PALAPI struct hostent *PalWsGetHostByName(const char *name) {
    if (!started()) return nullptr;
    std::string wanted = name ? std::string(name) : machine_host_name();
    std::vector<in_addr> addresses = wanted.empty() ? std::vector<in_addr>() : resolve(wanted);
    if (addresses.empty()) {
        SetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    HostEntry &h = t_host;
    h.name = wanted;
    h.addresses = std::move(addresses);
    h.list.clear();
    for (in_addr &a : h.addresses) h.list.push_back(reinterpret_cast<char *>(&a));
    h.list.push_back(nullptr);
    h.entry.h_name = h.name.data();
    h.entry.h_aliases = h.no_aliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = sizeof(in_addr);
    h.entry.h_addr_list = h.list.data();
    return &h.entry;
}
