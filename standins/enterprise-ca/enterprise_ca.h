// The enterprise CA stand-in: a CA beside the machine CA whose root the machine trusts (Root and NTAuth stores), a
// template table, and switches that tests and `winmachine ca set` turn. pal's CertEnroll reaches it through the
// module EnterpriseCA (pal/certsrv.h), which the machine's registry names; the module makes every decision.
//
// State under $PAL_ROOT/machine/enterprise-ca/: ca.key (mode 0600) and ca.pem, settings.json (the switches and the
// template table), requests.jsonl (one JSON object a line per request the CA took: id, template, type, caller,
// requester, disposition, status, request and certificate in base64), next-id.
//
// Templates:
//   KelvaroIdentityEnrollment (agent)  issues an enrolment-agent certificate (EKU 1.3.6.1.4.1.311.20.2.1) to the
//       account that sends the request (CN = its name, UPN in the alternative name), from a PKCS#10 or CMC request.
//   KelvaroSentrel (logon)  needs a CMC request signed by a valid agent certificate (issued by this CA, valid now,
//       with the agent EKU; else CERTSRV_E_SIGNATURE_COUNT without a signature, CERTSRV_E_SIGNATURE_REJECTED for a
//       bad one) and the requester name "FLAT\user" of a user of the joined domain (else
//       CERTSRV_E_BAD_REQUESTSUBJECT when missing, HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER) when unknown); issues
//       CN = user with EKUs smart-card logon (1.3.6.1.4.1.311.20.2.2) and client authentication, the user's UPN as
//       an other-name (UTF8String) in the alternative name.
// Both certificates carry the template name (1.3.6.1.4.1.311.20.2) and template (1.3.6.1.4.1.311.21.7)
// extensions and are valid from five minutes before now (pal's clock) for the template's validity. The caller must
// be an account of the joined domain (E_ACCESSDENIED otherwise). A request without template gets
// CERTSRV_E_NO_CERT_TYPE, an unknown template CERTSRV_E_UNSUPPORTED_CERT_TYPE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace twca::enterprise {

inline constexpr char kAgentTemplate[] = "KelvaroIdentityEnrollment";
inline constexpr char kLogonTemplate[] = "KelvaroSentrel";

struct Template {
    std::string name;
    std::string oid;
    unsigned major = 100, minor = 0;
    std::string kind;                  // "agent" or "logon"
    std::string disposition = "issue";  // "issue", "pending" (taken under submission), "deny" (template denied)
    int64_t validity_seconds = 365 * 24 * 3600;
};

struct Settings {
    bool reachable = true;  // false: every request fails as if the CA were down (RPC_S_SERVER_UNAVAILABLE)
    std::vector<Template> templates;
    Template *find(const std::string &name);  // without case; null when absent
};

// Makes the enterprise CA of the machine at root_dir (kept when it exists: a new key only when there is none),
// places its root certificate in the machine's Root and NTAuth stores, writes the default settings when there are
// none, and names module_path (the built EnterpriseCA library) as the machine's CA module in the registry. The
// calling process must point at the machine (PAL_ROOT). False with a message on failure.
bool CreateEnterpriseCa(const std::string &root_dir, const std::string &module_path, std::string *error);

bool ReadSettings(const std::string &root_dir, Settings *out, std::string *error);
bool WriteSettings(const std::string &root_dir, const Settings &settings, std::string *error);
// The switches: the CA reachable or down; a template's disposition and validity (validity_seconds 0: unchanged).
bool SetReachable(const std::string &root_dir, bool reachable, std::string *error);
bool SetTemplate(const std::string &root_dir, const std::string &name, const std::string &disposition,
                 int64_t validity_seconds, std::string *error);

// The CA's certificate (DER) and its key (PEM).
bool ReadCa(const std::string &root_dir, std::string *cert_der, std::string *key_pem, std::string *error);

struct RequestRecord {
    long id = 0;
    std::string template_name, type, caller, requester, disposition;
    std::string status;       // "0x%08X"
    std::string request;      // DER
    std::string certificate;  // DER, issued only
};
// Every request the CA took, in order.
std::vector<RequestRecord> ReadRequests(const std::string &root_dir);
// Takes the next request id and appends the record with it (under the CA's lock, safe across processes).
bool RecordRequest(const std::string &root_dir, RequestRecord *record);

}  // namespace twca::enterprise
