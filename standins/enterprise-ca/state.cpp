// The enterprise CA's files: its key and certificate, settings, and the log of requests.
#include "enterprise_ca.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#undef LOCK_WRITE  // fcntl.h's; windows.h has its own (IStream locks)
#include <windows.h>
#include <wincrypt.h>

#include "standin_text.h"
#include "twca.h"
#include "wide_string.h"

namespace twca::enterprise {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Stores the message only when the caller gave somewhere to put it, and always returns false, so
// callers can write return Fail(...).
bool Fail(std::string *error, const std::string &m) {
    if (error) *error = m;
    return false;
}

std::string Dir(const std::string &root) { return root + "/machine/enterprise-ca"; }

// Reads the whole file in binary mode. It returns false only when the file cannot be opened, so an
// empty file gives true and an empty string.
bool ReadAll(const std::string &path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    *out = s.str();
    return true;
}

std::string Base64(const std::string &bytes) {
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a closing NUL.
    // For 5 bytes the buffer is 4 * 2 + 1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so the buffer is cut to the text alone.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string Unbase64(const std::string &text) {
    if (text.empty()) return std::string();
    std::string out(3 * (text.size() / 4) + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::string();
    size_t pad = 0;
    // EVP_DecodeBlock counts padding as zero bytes. A 4-character input ending in one '=' returns
    // 3, and this step cuts it to 2.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Settings written when the CA is first created. The reachable flag and any template member not
// set here keep the defaults of Settings and Template.
Settings Defaults() {
    Settings s;
    Template agent;
    agent.name = kAgentTemplate;
    agent.oid = "1.3.6.1.4.1.311.21.8.4817309.2501673.9914406.3051207.7315826.87.1.1";
    agent.minor = 2;
    agent.kind = "agent";
    agent.validity_seconds = 2 * 365 * 24 * 3600;
    Template logon;
    logon.name = kLogonTemplate;
    logon.oid = "1.3.6.1.4.1.311.21.8.4817309.2501673.9914406.3051207.7315826.87.1.2";
    logon.minor = 5;
    logon.kind = "logon";
    s.templates = {agent, logon};
    return s;
}

// Adds the DER certificate to a system store of the local machine.
bool Trust(const std::string &der, const WCHAR *store_name, std::string *error) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store_name);
    // CERT_STORE_ADD_USE_EXISTING keeps a matching certificate that is already in the store, so
    // adding it again succeeds without a duplicate.
    bool ok = store && CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                        reinterpret_cast<const BYTE *>(der.data()),
                                                        static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING,
                                                        nullptr);
    // The error code is read before CertCloseStore can overwrite it, and it is reported only when
    // ok is false.
    DWORD e = GetLastError();
    if (store) CertCloseStore(store, 0);
    return ok ? true : Fail(error, "cannot add the enterprise CA to a machine store (error " + std::to_string(e) + ")");
}

// Holds the CA's lock file while it lives.
class Lock {
public:
    // If the lock file cannot be opened or created, fd_ is negative and held() is false.
    explicit Lock(const std::string &root) : fd_(open((Dir(root) + "/ca.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // A zero l_start and l_len cover the whole file, from offset 0 to its end.
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        // An open-file-description lock: it also keeps out other threads of this process.
        if (fd_ >= 0 && fcntl(fd_, F_OFD_SETLKW, &whole) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Lock() {
        // Closing the descriptor releases the lock, so the lock lasts as long as this object.
        if (fd_ >= 0) close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

// Returns a pointer into templates to the first name that matches without regard to ASCII case, or
// nullptr. Growing the vector invalidates the pointer.
Template *Settings::find(const std::string &name) {
    for (Template &t : templates)
        if (strcasecmp(t.name.c_str(), name.c_str()) == 0) return &t;
    return nullptr;
}

bool ReadSettings(const std::string &root, Settings *out, std::string *error) {
    std::string text;
    if (!ReadAll(Dir(root) + "/settings.json", &text)) return Fail(error, "the enterprise CA has no settings");
    // Parsing without exceptions turns bad text into a discarded value, which is checked next
    // along with a top level that is not an object.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail(error, "the enterprise CA's settings do not read");
    Settings s;
    // Absent members take these defaults: reachable true, major 100, minor 0, disposition "issue",
    // and a validity of one year (31,536,000 seconds).
    s.reachable = j.value("reachable", true);
    for (const json &t : j.value("templates", json::array())) {
        Template x;
        x.name = t.value("name", "");
        x.oid = t.value("oid", "");
        x.major = t.value("major", 100u);
        x.minor = t.value("minor", 0u);
        x.kind = t.value("kind", "");
        x.disposition = t.value("disposition", "issue");
        x.validity_seconds = t.value("validity_seconds", int64_t(365 * 24 * 3600));
        s.templates.push_back(x);
    }
    *out = std::move(s);
    return true;
}

bool WriteSettings(const std::string &root, const Settings &s, std::string *error) {
    json templates = json::array();
    for (const Template &t : s.templates)
        templates.push_back({{"name", t.name}, {"oid", t.oid}, {"major", t.major}, {"minor", t.minor},
                             {"kind", t.kind}, {"disposition", t.disposition},
                             {"validity_seconds", t.validity_seconds}});
    json j = {{"reachable", s.reachable}, {"templates", templates}};
    return WriteFileWhole(Dir(root) + "/settings.json", j.dump(2) + "\n", 0644, error);
}

// Read-modify-write of the whole settings file. It fails when there are no settings yet.
bool SetReachable(const std::string &root, bool reachable, std::string *error) {
    Settings s;
    if (!ReadSettings(root, &s, error)) return false;
    s.reachable = reachable;
    return WriteSettings(root, s, error);
}

bool SetTemplate(const std::string &root, const std::string &name, const std::string &disposition,
                 int64_t validity_seconds, std::string *error) {
    // The arguments are checked before the file is read, so bad input leaves the settings
    // unchanged.
    if (disposition != "issue" && disposition != "pending" && disposition != "deny")
        return Fail(error, "a disposition is issue, pending or deny, not '" + disposition + "'");
    if (validity_seconds < 0) return Fail(error, "a validity is a positive number of seconds");
    Settings s;
    if (!ReadSettings(root, &s, error)) return false;
    Template *t = s.find(name);
    if (!t) return Fail(error, "the enterprise CA has no template '" + name + "'");
    t->disposition = disposition;
    // A validity of zero keeps the template's current value.
    if (validity_seconds) t->validity_seconds = validity_seconds;
    return WriteSettings(root, s, error);
}

bool ReadCa(const std::string &root, std::string *cert_der, std::string *key_pem, std::string *error) {
    // An empty file counts as absent, and CreateEnterpriseCa then issues a new CA.
    if (!ReadAll(Dir(root) + "/ca.der", cert_der) || !ReadAll(Dir(root) + "/ca.key", key_pem) || cert_der->empty() ||
        key_pem->empty())
        return Fail(error, "the machine has no enterprise CA (winmachine ca create makes it)");
    return true;
}

bool CreateEnterpriseCa(const std::string &root, const std::string &module_path, std::string *error) {
    std::error_code ec;
    if (!MakePrivateDir(Dir(root), error)) return false;
    if (module_path.empty() || !fs::is_regular_file(module_path, ec))
        return Fail(error, "missing CA module " + module_path + " (build the target EnterpriseCA)");

    std::string der, key;
    // An existing CA is reused, so creating again keeps the same key and certificate.
    if (!ReadCa(root, &der, &key, nullptr)) {
        CertSpec spec;
        spec.common_name = "Kelvaro Enterprise CA";
        spec.organization = "Kelvaro";
        spec.ca = true;
        spec.rsa = true;
        spec.days = 3650;
        Issued ca;
        // Called with no issuing certificate, for an RSA CA certificate valid for 3650 days.
        if (!IssueCertificate(spec, nullptr, &ca, error)) return false;
        // The key is written with mode 0600 and the DER with 0644. Any failed write stops the
        // steps before trust and registration.
        if (!WriteFileWhole(Dir(root) + "/ca.key", ca.key_pem, 0600, error) ||
            !WriteFileWhole(Dir(root) + "/ca.der", ca.der, 0644, error) ||
            !WriteCertPem(Dir(root) + "/ca.pem", ca.der, error))
            return false;
        der = ca.der;
    }
    Settings s;
    // Defaults are written only when the current settings do not read, so changes made by
    // SetTemplate or SetReachable survive a second create.
    if (!ReadSettings(root, &s, nullptr) && !WriteSettings(root, Defaults(), error)) return false;
    // The certificate goes into the Root store and then the NTAuth store. NTAuth is skipped if
    // Root fails.
    if (!Trust(der, W("Root"), error) || !Trust(der, W("NTAuth"), error)) return false;

    // The path is made absolute and normalised, so dir/./x becomes dir/x.
    const std::string host = fs::absolute(module_path, ec).lexically_normal().string();
    const WString path = standin_text::Utf16(host);
    HKEY key_handle = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, W("SOFTWARE\\PalSimulation\\EnterpriseCA"), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key_handle, nullptr);
    if (st == ERROR_SUCCESS) {
        // The byte count includes the terminating null: a 10-character path gives 22 bytes.
        st = RegSetValueExW(key_handle, W("Module"), 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
                            static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(key_handle);
    }
    if (st != ERROR_SUCCESS) return Fail(error, "cannot register the CA module (error " + std::to_string(st) + ")");
    return true;
}

std::vector<RequestRecord> ReadRequests(const std::string &root) {
    std::vector<RequestRecord> out;
    // A missing log leaves the stream failed, so the loop does not run and the result is empty.
    std::ifstream f(Dir(root) + "/requests.jsonl");
    for (std::string line; std::getline(f, line);) {
        json j = json::parse(line, nullptr, false);
        // Blank, malformed or non-object lines are skipped rather than failing the read.
        if (!j.is_object()) continue;
        RequestRecord r;
        r.id = j.value("id", 0L);
        r.template_name = j.value("template", "");
        r.type = j.value("type", "");
        r.caller = j.value("caller", "");
        r.requester = j.value("requester", "");
        r.disposition = j.value("disposition", "");
        r.status = j.value("status", "");
        // The request and certificate bytes are stored as Base64 by RecordRequest and decoded back
        // here. A missing member gives empty bytes.
        r.request = Unbase64(j.value("request", ""));
        r.certificate = Unbase64(j.value("certificate", ""));
        out.push_back(std::move(r));
    }
    return out;
}

bool RecordRequest(const std::string &root, RequestRecord *r) {
    // The lock serialises id allocation and the append between processes and threads. Without it,
    // nothing is recorded.
    Lock lock(root);
    if (!lock.held()) return false;
    std::string text;
    // A missing next-id file, or text that is not a positive number, starts ids at 1.
    long id = ReadAll(Dir(root) + "/next-id", &text) ? std::atol(text.c_str()) : 0;
    r->id = id > 0 ? id : 1;
    // The next id is stored before the record is appended, so a failed append leaves an unused id
    // instead of a reused one.
    if (!WriteFileWhole(Dir(root) + "/next-id", std::to_string(r->id + 1), 0644, nullptr)) return false;
    json j = {{"id", r->id},           {"template", r->template_name}, {"type", r->type},
              {"caller", r->caller},   {"requester", r->requester},    {"disposition", r->disposition},
              {"status", r->status},   {"request", Base64(r->request)}, {"certificate", Base64(r->certificate)}};
    std::ofstream f(Dir(root) + "/requests.jsonl", std::ios::app);
    f << j.dump() << "\n";
    // True only when the line was flushed without a stream error.
    return static_cast<bool>(f.flush());
}

}  // namespace twca::enterprise
