// Device registration: after an approved online sign-in, registers this computer for the user on the identity
// server (POST /v1.4/user-devices) and stores what the server hands out for offline sign-in, remote unlock and
// the identity service: the user record under Users\<SID>, the MFA tile's SessionId, the user's offline-vault
// values and the [Settings] of the security ini file.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

inline constexpr char kUserDevicesApiPath[] = "/v1.4/user-devices";
inline constexpr size_t kRegistrationMaxResponseBytes = 0x500000;  // 5 MiB; the transfer stops past it
inline constexpr int kRegistrationTimeoutMs = 10000;

// Registers the device and stores the answer. Texts are UTF-8. False on any failure before the stores (then
// nothing is stored): configuration, transport, a non-2xx status, an answer that is oversized, not JSON, not
// Success, or malformed, an id of the wrong shape, a user without a SID. The user name, session id and user
// device id are stored in upper case; the request carries them as given.
bool RegisterDevice(std::string userName, std::string domainName, std::string userId, std::string sessionId,
                    bool unlocked);

// Users\<SID> OfflineLimit = the Default subkey's OfflineLimit, or "10" when that is empty. Nothing for an
// empty SID.
void ApplyDefaultOfflineLimit(const std::string &sid);

// The Default subkey's OfflineLimit, or "10" when that is empty (copied without a check).
std::string GetDefaultOfflineLimit();

// The request body: compact JSON, members in ascending byte order.
std::string BuildDeviceRegistrationBody(const std::string &appVersion, const std::string &deviceId,
                                        const std::string &computerName, const std::string &osName,
                                        const std::string &osVersion, const std::string &sessionId,
                                        const std::string &userId, const std::string &userIp);

// An id handed out by the server that becomes part of registry paths and URLs: [A-Za-z0-9-]{1,64}.
bool IsValidServerId(const std::string &id);

// What registration stores, read from the server's answer before anything is written.
struct DeviceRegistrationAnswer {
    enum class Offline { Valid, Null, MissingOrEmpty, NotBase32 };
    std::string userDeviceId;
    std::string recoveryCodes;  // "A,B,C," or empty
    std::string deviceSecret;   // empty: keep the stored one
    std::string offlineSecret;
    Offline offline = Offline::MissingOrEmpty;
};

// Reads the answer to the registration request (HTTP status and body; url only for the log): a JSON object with
// Success true under a 2xx status, a Data object whose members have their types, and a UserDeviceId of the
// server-id shape. False with one log line otherwise. The parsed document is wiped before it goes; the caller
// wipes the answer's secrets.
bool ParseDeviceRegistrationAnswer(int status, const std::string &body, const std::string &url,
                                   DeviceRegistrationAnswer &answer);
