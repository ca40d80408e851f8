// A QR sign-in as the user does it: the tile in the LogonUI host, online against the identity-server stand-in, and
// the phone that scans the QR code the tile drew and approves it.
#pragma once

#include "qr_host_fixture.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "phone/phone.h"

namespace qrtest {

inline constexpr char kPassword[] = "Al1ce-Passw0rd";

class QrSigninTest : public QrHostTest {
protected:
    void SetUp() override {
        QrHostTest::SetUp();
        StartServer();
        phone_ = std::make_unique<phone::Phone>(*server_);
    }
    void TearDown() override {
        host_.reset();
        phone_.reset();
        QrHostTest::TearDown();
    }

    void AddLocalUser(const WCHAR *name, DWORD flags = 0) {
        ASSERT_EQ(PalAddAccount(nullptr, name, logonui::Wide(kPassword).c_str(), nullptr, nullptr, flags),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }

    // Selects the tile, waits for a QR code other than `previous` and approves it on the phone as the user (with
    // the session id given, or a new one the server makes).
    std::string ScanAndApprove(const std::string &user, const std::string &previous = "",
                               std::optional<std::string> session = std::nullopt) {
        EXPECT_EQ(host_->SelectTile(0), S_OK);
        std::string payload;
        EXPECT_TRUE(host_->WaitForScreen(
            [&](const std::vector<logonui::Tile> &) {
                payload = qr_renderer::LastQrPayload(root());
                return !payload.empty() && payload != previous;
            },
            kWaitMs));
        identity_server::Approver who;
        who.user = user;
        who.session_id = std::move(session);
        auto result = phone_->ApproveQr(payload, who);
        EXPECT_EQ(result.status, 200) << result.body.dump();
        return payload;
    }

    long WaitLsa(size_t from = 0) { return host_->WaitForEvent("lsa", kWaitMs, from); }

    // How often the line stands in the tile's trace log.
    size_t Count(const std::string &line) {
        std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }

    // Waits until the polling thread that logged its start last ("Starting Thread <id>") has ended.
    bool WaitPollingThreadEnded() {
        const std::string mark = "Starting Thread ";
        std::string log = Log();
        size_t at = log.rfind(mark);
        if (at == std::string::npos) return false;
        DWORD tid = static_cast<DWORD>(std::strtoul(log.c_str() + at + mark.size(), nullptr, 10));
        HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, tid);
        if (thread == nullptr) return true;  // already gone
        bool ended = WaitForSingleObject(thread, kWaitMs) == WAIT_OBJECT_0;
        CloseHandle(thread);
        return ended;
    }

    // The SID of the account as the machine records it, empty when there is none.
    static std::string SidOf(const WCHAR *domain, const WCHAR *name) {
        PAL_ACCOUNT_INFO info;
        for (DWORD i = 0; PalEnumAccounts(i, &info) == ERROR_SUCCESS; ++i)
            if (_wcsicmp(info.Name, name) == 0 && (domain ? !info.Local && _wcsicmp(info.Domain, domain) == 0 : info.Local))
                return logonui::Utf8(info.Sid);
        return std::string();
    }

    std::unique_ptr<phone::Phone> phone_;
};

}  // namespace qrtest
