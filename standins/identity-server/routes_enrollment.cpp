// POST /api/v1.4/user-certificates/enrollment-user: the enrolment account, its password encrypted for the client.
#include "identity_server/enrollment.h"

#include <algorithm>

#include "identity_server/message_id.h"

namespace identity_server {
namespace {

Response EnrollmentUser(Server &server, const Request &req) {
    // The session id comes from a request header; without it, the request is refused and nothing
    // is recorded.
    const std::string sessionId = req.Header("TarnWick-SessionId");
    if (sessionId.empty()) return Response::Fail(400, "A session is required.");
    nlohmann::json account;
    server.UpdateState([&](nlohmann::json &state) {
        if (!state.is_object()) state = nlohmann::json::object();
        nlohmann::json &asked = state["enrollment_requests"];
        if (!asked.is_array()) asked = nlohmann::json::array();
        // Every request with a session is logged in enrollment_requests before the account is
        // checked, so refused requests still count.
        asked.push_back(sessionId);
        account = state.value("enrollment_account", nlohmann::json());
    });
    // No configured account answers 404; an account with success false answers 200 with a failed
    // envelope and its message.
    if (!account.is_object()) return Response::Fail(404, "No enrollment account is configured.");
    if (!account.value("success", true)) {
        nlohmann::json body = Envelope(false, account.value("message", std::string()));
        return Response::Json(200, body);
    }
    auto text = [&](const char *name) {
        auto it = account.find(name);
        return it != account.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string userName = text("UserName");
    std::string password = text("Password");
    if (!account.value("not_encrypted", false)) {
        // The encryption key material is the user name and the app secret joined by ':'. wrong_key
        // appends text to the secret so the password cannot be opened with the real one, and
        // not_encrypted sends it as stored.
        const std::string secret = account.value("wrong_key", false) ? server.app_secret() + "-other" : server.app_secret();
        password = EncryptForClient(userName + ":" + secret, password);
    }
    nlohmann::json data = {{"UserName", userName},
                           {"Password", password},
                           {"LogonName", text("LogonName")},
                           {"DomainName", text("DomainName")}};
    // Names listed in omit are removed from the answer; non-string entries are ignored.
    const nlohmann::json omit = account.value("omit", nlohmann::json::array());
    if (omit.is_array())
        for (const auto &name : omit)
            if (name.is_string()) data.erase(name.get<std::string>());
    return Response::Ok(data);
}

}  // namespace

// Writes only the four account fields, so switches already stored, such as success, wrong_key,
// not_encrypted and omit, stay in effect.
void SetEnrollmentAccount(Server &server, const EnrollmentAccount &account) {
    server.UpdateState([&](nlohmann::json &state) {
        if (!state.is_object()) state = nlohmann::json::object();
        nlohmann::json &a = state["enrollment_account"];
        if (!a.is_object()) a = nlohmann::json::object();
        a["UserName"] = account.user_name;
        a["Password"] = account.password;
        a["LogonName"] = account.logon_name;
        a["DomainName"] = account.domain_name;
    });
}

void AddEnrollmentRoutes(Server &server) {
    server.Route("POST", kEnrollmentUserPath, [&server](const Request &req) { return EnrollmentUser(server, req); });
}

}  // namespace identity_server
