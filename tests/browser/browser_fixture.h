// The browser window library as a tile calls it: the built Kelvaro.Browser loaded on a fresh machine,
// called on this thread (apartment-threaded, as LogonUI's) with a window of this thread as owner, while a
// "user" acts on another thread. The identity server's pages come from the stand-in when a test starts it.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <winuser.h>

#include <cpr/cpr.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "identity_server/mfa.h"
#include "identity_server_fixture.h"
#include "machine_fixture.h"
#include "test_util.h"
#include "wide_string.h"

namespace browsertest {

using MfaWindowResult = LONG;
using ShowFn = MfaWindowResult(WINAPI *)(HWND, LPCWSTR, LPCWSTR, void *);
using tw::testing::Wide;

inline constexpr WCHAR kWindowClass[] = W("Quor_MFAWnd");
inline constexpr WCHAR kSettingsKey[] = W("SOFTWARE\\Kelvaro\\Sentrel");
inline constexpr int kWaitMs = 15000;
inline const std::string kAppId = "app-browser";
inline const std::string kAppSecret = "secret-of-the-browser-app";

inline std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class P> bool WaitFor(P done, int ms = kWaitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class BrowserTest : public tw::testing::MachineTest {
protected:
    // The owner's procedure: the default one, unless a test has its own.
    explicit BrowserTest(WNDPROC ownerProc = DefWindowProcW) : owner_proc_(ownerProc) {}

    void SetUp() override {
        MachineTest::SetUp();
        PalSetDesktopSize(1920, 1080);
        SetText(W("DebugMode"), W("1"));
        SetText(W("LogDirectory"), W("C:\\Logs"));
        // LogonUI's thread is apartment-threaded; the library relies on it.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        library_ = LoadLibraryW(Wide(tw::testing::LibPath("Kelvaro.Browser.so")).c_str());
        ASSERT_NE(library_, nullptr);
        show_ = reinterpret_cast<ShowFn>(reinterpret_cast<void *>(GetProcAddress(library_, "QuorShowMFAWindow")));
        ASSERT_NE(show_, nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = owner_proc_;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = W("TestLogonUIFrame");
        UnregisterClassW(wc.lpszClassName, wc.hInstance);
        ASSERT_NE(RegisterClassExW(&wc), 0);
        owner_ = CreateWindowExW(0, W("TestLogonUIFrame"), W("LogonUI"), WS_POPUP | WS_VISIBLE, 0, 0, 1920, 1080,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(owner_, nullptr);
        ui_thread_ = GetCurrentThreadId();
    }

    void TearDown() override {
        if (owner_ && IsWindow(owner_)) DestroyWindow(owner_);
        EXPECT_EQ(PalLiveWindowCount(), 0u);
        if (library_) FreeLibrary(library_);
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
        CoUninitialize();
        if (server_) server_->Stop();
        MachineTest::TearDown();
    }

    static void SetText(LPCWSTR name, const WString &value, LPCWSTR key = kSettingsKey) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
    }
    static void SetDword(LPCWSTR key, LPCWSTR name, DWORD value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
    }

    void StartServer() {
        std::string error;
        server_ = tw::testing::StartMachineIdentityServer(root(), kAppId, kAppSecret, &error);
        ASSERT_TRUE(server_) << error;
        identity_server::AddPhoneRoutes(*server_);
        identity_server::AddMfaRoutes(*server_);
    }
    // The second-factor page the server hands out for the user, as the MFA tile asks for it.
    std::string StartSecondFactor(const std::string &user) {
        cpr::Response r = cpr::Post(cpr::Url{server_->BaseUrl() + identity_server::kMfaStartPath},
                                    cpr::Header{{"TarnWick-AppId", kAppId},
                                                {"TarnWick-AppKey", kAppSecret},
                                                {"Content-Type", "application/json"}},
                                    cpr::Body{nlohmann::json{{"userName", user}, {"callbackUrl", "localhost_success"}}.dump()},
                                    cpr::Proxies{{"http", ""}, {"https", ""}}, cpr::Timeout{10000});
        EXPECT_EQ(r.status_code, 200) << r.text;
        nlohmann::json j = nlohmann::json::parse(r.text, nullptr, false);
        return j.is_object() && j["Data"].is_object() ? j["Data"].value("RedirectUrl", "") : "";
    }

    // Runs the export on this thread while the user acts on another. Should the user's part end with the
    // window still shown, it is closed after a while, so a failure cannot hang the test.
    MfaWindowResult Show(LPCWSTR address, const std::function<void()> &user = {}, LPCWSTR title = W("Sign in"),
                         HWND owner = nullptr) {
        std::atomic<bool> returned{false};
        std::thread t([&] {
            if (user) user();
            if (!WaitFor([&] { return returned.load(); }, 20000)) {
                ADD_FAILURE() << "the browser window did not end; closing it";
                while (!returned) {
                    if (HWND w = PalFindWindowByClass(kWindowClass, nullptr)) PalUserCloseWindow(w);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
        ULONGLONG reserved = 0;  // what the self-service tile passes
        MfaWindowResult r = show_(owner ? owner : owner_, address, title, &reserved);
        returned = true;
        t.join();
        return r;
    }

    static HWND WaitWindow() { return PalWaitForWindow(kWindowClass, kWaitMs); }

    std::string Log() {
        std::string all;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(host("drive_c/Logs"), ec)) all += ReadAll(e.path());
        return all;
    }

    HMODULE library_ = nullptr;
    ShowFn show_ = nullptr;
    HWND owner_ = nullptr;
    DWORD ui_thread_ = 0;
    std::unique_ptr<identity_server::Server> server_;

private:
    WNDPROC owner_proc_;
};

}  // namespace browsertest
