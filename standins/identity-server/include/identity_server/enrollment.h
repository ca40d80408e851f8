// The enrolment account on the identity server stand-in: POST /api/v1.4/user-certificates/enrollment-user.
//
// The route answers the account under which a client's operation service requests logon certificates:
//   Data = {"UserName", "Password", "LogonName", "DomainName"}
// where Password is the account's password encrypted for the client: AES-256-CBC under the text
// UserName + ":" + the application secret (cut or blank-padded to 32 bytes), written "Base64(IV):Base64(ciphertext)".
// The request must carry "TarnWick-SessionId" (400 otherwise). The account is read from
// state["enrollment_account"] = {"UserName", "Password" (plain), "LogonName", "DomainName"}, and these switches
// from the same object (all optional):
//   "success": false, "message": text   answer Success false with that Message (status 200)
//   "omit": ["Password", ...]           leave these members out of Data
//   "wrong_key": true                   encrypt the password under another key
//   "not_encrypted": true               send the password as it is (it then does not decrypt)
// Each answer adds the session id it was asked for to state["enrollment_requests"]. Status codes, delays and
// dropped connections come from the server's fault API (path kEnrollmentUserPath).
#pragma once

#include <string>

#include "identity_server/server.h"

namespace identity_server {

inline constexpr char kEnrollmentUserPath[] = "/api/v1.4/user-certificates/enrollment-user";

struct EnrollmentAccount {
    std::string user_name;   // UserName: the first part of the password's key
    std::string password;    // plain; the route encrypts it
    std::string logon_name;  // LogonName: e.g. "CORP\\svc-enrol"
    std::string domain_name; // DomainName
};

// Writes the account into state["enrollment_account"], keeping any switches there.
void SetEnrollmentAccount(Server &server, const EnrollmentAccount &account);

void AddEnrollmentRoutes(Server &server);

}  // namespace identity_server
