// The TARNWICKAP package stand-in: stored credentials keyed by RID under $PAL_ROOT, and password logons handed
// to pal's interactive check. See tarnwickap.h for the messages and files.
#include "tarnwickap.h"
#include "messages.h"

#include <windows.h>
#include <ntsecapi.h>
#include <wincrypt.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wide_string.h"

namespace {

using tarnwickap::kHeaderSize;

// Remove, Has and the certificate lookup return this for a credential that is absent.
constexpr DWORD kNotFound = 1168;  // ERROR_NOT_FOUND

std::mutex g_mu;  // one request at a time in this process; files are replaced whole across processes

// Everything the package keeps lives under $PAL_ROOT/lsa/tarnwickap. The empty result when
// PAL_ROOT is unset makes logging skip and makes storing fail.
std::string package_dir() {
    const char *root = getenv("PAL_ROOT");
    if (!root || !*root) return {};
    return std::string(root) + "/lsa/tarnwickap";
}

bool make_dir(const std::string &path) {
    // Creates each prefix that ends before a '/', then the full path, and accepts directories that
    // already exist. For "/a/b" it tries "/a" and then "/a/b"; starting at 1 skips the root.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Appends one JSON line to requests.jsonl with a single O_APPEND write. A short or failed write is
// ignored, so logging never changes a request's result.
void log_request(const nlohmann::json &line) {
    std::string dir = package_dir();
    if (dir.empty() || !make_dir(dir)) return;
    std::string text = line.dump() + "\n";
    int fd = open((dir + "/requests.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

// ---- the local account of a RID ----

DWORD rid_of_sid_text(const WCHAR *sid) {
    // Takes the digits after the last '-' of a SID string, so "S-1-5-21-1-2-3-1001" gives 1001. A
    // text with no '-', one that ends in '-', or one with a non-digit after the last '-' gives 0.
    const WCHAR *last = nullptr;
    for (const WCHAR *p = sid; *p; ++p)
        if (*p == u'-') last = p + 1;
    if (!last || !*last) return 0;
    DWORD v = 0;
    for (const WCHAR *p = last; *p; ++p) {
        if (*p < u'0' || *p > u'9') return 0;
        v = v * 10 + DWORD(*p - u'0');
    }
    return v;
}

std::optional<WString> local_account_of(DWORD rid) {
    PAL_ACCOUNT_INFO info;
    // Accounts are enumerated with rising indexes until PalEnumAccounts fails, and the first local
    // account whose SID ends in this RID wins.
    for (DWORD i = 0; PalEnumAccounts(i, &info) == ERROR_SUCCESS; ++i)
        if (info.Local && rid_of_sid_text(info.Sid) == rid) return WString(info.Name);
    return std::nullopt;
}

// ---- the store: credentials/<rid>.json ----

std::string credential_dir() {
    std::string dir = package_dir();
    return dir.empty() ? dir : dir + "/credentials";
}

// Example: RID 1001 is stored as credentials/1001.json in the package folder.
std::string credential_path(DWORD rid) { return credential_dir() + "/" + std::to_string(rid) + ".json"; }

// Lowercase hex, two digits per byte, high nibble first; from_hex accepts only this lowercase
// form.
std::string to_hex(const BYTE *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Fails on an odd length or on any character outside 0-9a-f, uppercase included.
bool from_hex(const std::string &s, std::string *out) {
    if (s.size() % 2) return false;
    out->clear();
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(char(hi << 4 | lo));
    }
    return true;
}

// The password sealed for the machine's LSA (the process account: SYSTEM where the LSA runs), bound to the RID.
bool seal_password(const WCHAR *password, size_t chars, DWORD rid, std::string *blob) {
    // The entropy string carries the RID, so unsealing needs the same RID's entropy.
    std::string entropy = "TARNWICKAP stored credential " + std::to_string(rid);
    DATA_BLOB in{DWORD(chars * sizeof(WCHAR)), reinterpret_cast<BYTE *>(const_cast<WCHAR *>(password))};
    DATA_BLOB extra{DWORD(entropy.size()), reinterpret_cast<BYTE *>(entropy.data())};
    DATA_BLOB out{0, nullptr};
    // CRYPTPROTECT_UI_FORBIDDEN stops the call from prompting. The API allocates the output with
    // LocalAlloc, and it is freed once copied.
    if (!CryptProtectData(&in, W("TARNWICKAP"), &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    blob->assign(reinterpret_cast<const char *>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return true;
}

DWORD store_credential(DWORD rid, const std::string &sealed, const BYTE *cert, size_t cert_len, DWORD option) {
    std::string dir = credential_dir();
    if (dir.empty() || !make_dir(dir)) return ERROR_PATH_NOT_FOUND;
    nlohmann::json record = {{"rid", rid},
                             {"option", option},
                             {"certificate", to_hex(cert, cert_len)},
                             {"password", to_hex(reinterpret_cast<const BYTE *>(sealed.data()), sealed.size())}};
    std::string text = record.dump();
    std::string path = credential_path(rid);
    // The record goes to a per-process temp file, is flushed with fsync and is renamed over the
    // target, so readers in other processes see the whole old or whole new file. The temp file is
    // removed on any failure.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    ok = fsync(fd) == 0 && ok;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

// Returns nothing for a missing file or for content that is not a JSON object.
std::optional<nlohmann::json> read_credential(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
    close(fd);
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// The RID whose credential holds exactly these certificate bytes, or 0.
DWORD find_rid_by_certificate(const BYTE *cert, size_t len) {
    std::string dir = credential_dir();
    DIR *d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d) return 0;
    std::string want(reinterpret_cast<const char *>(cert), len), have;
    DWORD found = 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Only names ending in ".json" with at least one character before it are read, so ".tmpN"
        // files are skipped.
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json")) continue;
        auto rec = read_credential(dir + "/" + name);
        // Records lacking a string certificate or an unsigned rid are skipped, as are records
        // whose hex does not decode.
        if (!rec || !(*rec)["certificate"].is_string() || !(*rec)["rid"].is_number_unsigned()) continue;
        // The first exact byte match in readdir order wins, and that order is unspecified.
        if (from_hex((*rec)["certificate"].get<std::string>(), &have) && have == want) {
            found = (*rec)["rid"].get<DWORD>();
            break;
        }
    }
    closedir(d);
    return found;
}

// ---- the messages ----

DWORD u32_at(const BYTE *p, size_t at) {
    DWORD v;
    memcpy(&v, p + at, sizeof v);
    return v;
}

// SecureZeroMemory zeroes the password characters, and the compiler may not remove that write,
// before the vector frees them.
void wipe(std::vector<WCHAR> *v) {
    if (!v->empty()) SecureZeroMemory(v->data(), v->size() * sizeof(WCHAR));
}

DWORD create(BYTE *buffer, ULONG length, DWORD rid) {
    std::vector<WCHAR> password;
    const BYTE *cert;
    size_t cert_len;
    // Both pointers in the message must check out before any lookup. On failure the partial
    // password copy is still wiped.
    if (!tarnwickap::PasswordOf(buffer, length, &password) || !tarnwickap::CertificateOf(buffer, length, &cert, &cert_len)) {
        wipe(&password);
        return ERROR_INVALID_PARAMETER;
    }
    DWORD status;
    std::optional<WString> name = local_account_of(rid);
    if (!name) {
        status = ERROR_NO_SUCH_USER;
    } else {
        // Only a password the account accepts is kept; later account states (disabled, expired) are the
        // logon's business.
        DWORD check = PalCheckPassword(W("."), name->c_str(), password.data(), LOGON32_LOGON_INTERACTIVE);
        std::string sealed;
        if (check == ERROR_LOGON_FAILURE || check == ERROR_ACCOUNT_LOCKED_OUT)
            status = check;
        else if (!seal_password(password.data(), password.size() - 1, rid, &sealed))
            status = GetLastError() ? GetLastError() : DWORD(ERROR_INVALID_DATA);
        else
            status = store_credential(rid, sealed, cert, cert_len, u32_at(buffer, 64));
    }
    wipe(&password);
    return status;
}

DWORD handle_message(BYTE *buffer, ULONG length, DWORD type, DWORD *rid) {
    switch (type) {
    case tarnwickap::kCreate: return create(buffer, length, *rid);
    case tarnwickap::kRemove:
        // Remove reports a missing credential as kNotFound, while RemoveAll treats it as success;
        // any other unlink failure is ERROR_ACCESS_DENIED.
        if (unlink(credential_path(*rid).c_str()) == 0) return ERROR_SUCCESS;
        return errno == ENOENT ? kNotFound : DWORD(ERROR_ACCESS_DENIED);
    case tarnwickap::kHas: {
        struct stat st;
        // Has only checks that the file exists and does not read it.
        return stat(credential_path(*rid).c_str(), &st) == 0 ? ERROR_SUCCESS : kNotFound;
    }
    case tarnwickap::kRemoveAll:
        if (unlink(credential_path(*rid).c_str()) == 0 || errno == ENOENT) return ERROR_SUCCESS;
        return ERROR_ACCESS_DENIED;
    case tarnwickap::kRidFromCertificate: {
        const BYTE *cert;
        size_t cert_len;
        *rid = 0;
        if (!tarnwickap::CertificateOf(buffer, length, &cert, &cert_len)) return ERROR_INVALID_PARAMETER;
        *rid = find_rid_by_certificate(cert, cert_len);
        return *rid ? ERROR_SUCCESS : kNotFound;
    }
    default: return ERROR_NOT_SUPPORTED;
    }
}

NTSTATUS call_package(PVOID, PVOID submit, PVOID, ULONG length, PVOID *reply, PULONG reply_length,
                      PNTSTATUS protocol_status) {
    // The outputs are cleared and the protocol status set to success up front. No reply buffer is
    // allocated; results go back in the caller's own buffer.
    if (reply) *reply = nullptr;
    if (reply_length) *reply_length = 0;
    if (protocol_status) *protocol_status = STATUS_SUCCESS;
    auto *buffer = static_cast<BYTE *>(submit);
    // A message shorter than the header is rejected before any field is read, and it is logged
    // with a null type.
    if (!buffer || length < kHeaderSize) {
        log_request({{"op", "call"}, {"type", nullptr}, {"rid", 0}, {"status", ERROR_INVALID_PARAMETER}});
        return STATUS_INVALID_PARAMETER;
    }
    // The lock covers handling and the in-place reply, so concurrent requests in this process do
    // not interleave store updates.
    std::lock_guard<std::mutex> g(g_mu);
    DWORD type = u32_at(buffer, 0), rid = u32_at(buffer, 8);
    DWORD status = handle_message(buffer, length, type, &rid);
    // The package call itself succeeds, and the request's result travels as the DWORD at offset 4.
    // Only the certificate lookup writes its RID back at offset 8.
    memcpy(buffer + 4, &status, sizeof status);
    if (type == tarnwickap::kRidFromCertificate) memcpy(buffer + 8, &rid, sizeof rid);
    log_request({{"op", "call"}, {"type", type}, {"rid", rid}, {"status", status}});
    return STATUS_SUCCESS;
}

// A certificate logon: the card gives the certificate, the stored credential that holds it names the local
// account, and that account's state decides.
NTSTATUS certificate_logon(SECURITY_LOGON_TYPE logon_type, PVOID info, ULONG length, PHANDLE token, PNTSTATUS sub) {
    PBYTE cert = nullptr;
    DWORD cert_len = 0;
    // The certificate arrives in an allocated buffer, which is freed with LocalFree once the RID
    // has been found.
    NTSTATUS status = PalLsaReadCertificateLogon(info, length, &cert, &cert_len, nullptr, nullptr, sub);
    if (status != STATUS_SUCCESS) return status;
    DWORD rid;
    {
        // Only the directory scan runs under the lock; the account lookup and the logon run
        // outside it.
        std::lock_guard<std::mutex> g(g_mu);
        rid = find_rid_by_certificate(cert, cert_len);
    }
    LocalFree(cert);
    // If no stored credential holds the certificate, or its RID has no local account, the logon
    // fails with STATUS_NO_SUCH_USER as the sub-status.
    std::optional<WString> name = rid ? local_account_of(rid) : std::nullopt;
    if (!name) {
        *sub = STATUS_NO_SUCH_USER;
        return STATUS_LOGON_FAILURE;
    }
    return PalLsaAccountLogon(logon_type, W("."), name->c_str(), token, sub);
}

NTSTATUS logon_user(PVOID, SECURITY_LOGON_TYPE logon_type, PVOID info, ULONG length, PHANDLE token,
                    PNTSTATUS sub) {
    *token = nullptr;
    *sub = STATUS_SUCCESS;
    // UINT32_MAX marks a buffer too short to hold a message type; it falls to the default case and
    // is logged as null.
    DWORD message = UINT32_MAX;
    if (info && length >= sizeof(DWORD)) memcpy(&message, info, sizeof message);
    NTSTATUS status;
    switch (message) {
    case KerbInteractiveLogon:
    case KerbWorkstationUnlockLogon:
        // Password logons and unlocks go to pal's interactive check unchanged; certificate logons
        // and unlocks go through the stored credentials.
        status = PalLsaInteractiveLogon(logon_type, info, length, token, sub);
        break;
    case KerbCertificateLogon:
    case KerbCertificateUnlockLogon: status = certificate_logon(logon_type, info, length, token, sub); break;
    default: status = STATUS_INVALID_PARAMETER; break;
    }
    log_request({{"op", "logon"},
                 {"messageType", message == UINT32_MAX ? nlohmann::json(nullptr) : nlohmann::json(message)},
                 {"status", DWORD(status)}});
    return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS PalAuthPackageInitialize(void) {
    static const PAL_AUTH_PACKAGE_FUNCTIONS functions{logon_user, call_package};
    ULONG id = 0;
    // Registers the logon and call handlers under the package name; the id that comes back is not
    // kept.
    return PalRegisterAuthenticationPackageEx(tarnwickap::kPackageName, &functions, nullptr, &id);
}
