// The push tile as LogonUI drives it: the built DLL registered on a fresh machine and loaded by the LogonUI
// host, with the identity-server stand-in and the phone when the tile should be online.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "offline_broker_fixture.h"
#include "offline_vault.h"
#include "phone/phone.h"
#include "tile_host_fixture.h"

namespace pushtest {

const GUID kPushTile = {0x5E17A0C4, 0x9D2B, 0x4F63, {0x8A, 0x51, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF1}};
constexpr char kPushKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\{5E17A0C4-9D2B-4F63-8A51-0000000003F1}";
constexpr int kWaitMs = 20000;

enum Field : DWORD {
    kImage = 0, kUser = 1, kHelp = 2, kUserEdit = 3, kPassword = 4, kSubmit = 5,
    kApprovedLink = 6, kRetryLink = 7, kSendLink = 8, kOfflineLink = 9,
};

// A member of an audit record's data as the queue line holds it (the data object is an escaped string).
inline std::string DataMember(const std::string &name, const std::string &value) {
    return "\\\"" + name + "\\\":\\\"" + value + "\\\"";
}

// The SID of the account as the machine records it, empty when there is none.
inline std::string SidOf(const WCHAR *domain, const WCHAR *name) {
    PAL_ACCOUNT_INFO info;
    for (DWORD i = 0; PalEnumAccounts(i, &info) == ERROR_SUCCESS; ++i)
        if (_wcsicmp(info.Name, name) == 0 && (domain ? !info.Local && _wcsicmp(info.Domain, domain) == 0 : info.Local))
            return logonui::Utf8(info.Sid);
    return std::string();
}

using tw::testing::CurrentDevicePin;
using tw::testing::PrepareOfflineSignin;
using tw::testing::StoredOfflineValue;
using tw::testing::WrongDevicePin;

class PushHostTest : public tw::testing::TileHostTest {
protected:
    PushHostTest()
        : TileHostTest({"TARNWICK_CP_PUSH", "Tarnwick.CP.Push.so", kPushTile, "app-push", "secret-of-the-push-app"}) {}

    void ChooseRegistrations(twmachine::RegisterOptions &options) override {
        options.qr_tile = false;
        options.qr_renderer = false;
        options.push_tile = true;
    }

    // The value of the push tile's key (empty when missing).
    static std::string PushValue(const std::string &name) {
        char buffer[1024] = {};
        DWORD size = sizeof buffer - 1;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPushKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string();
        LSTATUS status = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS ? std::string(buffer) : std::string();
    }
    static void SetPushValue(const std::string &name, const std::string &value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPushKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
    }

    bool Shown(DWORD id, size_t tile = 0) {
        const logonui::Field *f = Field(id, tile);
        return f && f->state != CPFS_HIDDEN;
    }
    // The audit queue's lines so far.
    std::string AuditQueue() const {
        std::string queue;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs"), ec))
            if (e.path().filename().string().find("audit") != std::string::npos) queue += tw::testing::ReadHostFile(e.path());
        return queue;
    }
    size_t Count(const std::string &line) const {
        std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    // The requests the server logged whose path contains part.
    std::vector<identity_server::LoggedRequest> RequestsTo(const std::string &part) const {
        std::vector<identity_server::LoggedRequest> out;
        for (const auto &r : server_->Requests())
            if (r.path.find(part) != std::string::npos) out.push_back(r);
        return out;
    }
};

}  // namespace pushtest
