// The browser window through the built library's export, as the tiles call it on LogonUI's thread: the
// results, the window a user sees, the embedded control (the stand-in registered as Windows' own) loading the
// identity server's pages, the phone's approval, the user's close paths, a quit message meant for the caller,
// and failures of the window or the embedding.
#include "browser_fixture.h"

#include <dlfcn.h>

#include "machine.h"
#include "phone/phone.h"
#include "web_browser.h"

namespace {

using namespace browsertest;

constexpr WCHAR kControlClass[] = W("Shell Embedding");
constexpr UINT WM_OWNER_DESTROY_SELF = WM_APP + 9;
constexpr UINT WM_OWNER_SHOW_AGAIN = WM_APP + 10;

// The owner LogonUI lends the tile: a window of the calling thread. It can be told to destroy itself (as
// when LogonUI tears its window down) or to call the export again (a second submit while a window shows).
ShowFn g_show = nullptr;
std::atomic<MfaWindowResult> g_nested_result{12345};
LRESULT CALLBACK OwnerProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_OWNER_DESTROY_SELF) {
        DestroyWindow(hwnd);
        return 0;
    }
    if (msg == WM_OWNER_SHOW_AGAIN) {
        g_nested_result = g_show(hwnd, W("https://127.0.0.1:1/second"), W("Second"), nullptr);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, w, l);
}

// A window procedure that is not the library's, for a class an earlier copy of the library left behind.
LRESULT CALLBACK StaleProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) { return DefWindowProcW(hwnd, msg, w, l); }

class BrowserWindowTest : public BrowserTest {
protected:
    BrowserWindowTest() : BrowserTest(OwnerProc) {}

    void SetUp() override {
        BrowserTest::SetUp();
        if (HasFatalFailure()) return;
        RegisterControl();
        g_show = show_;
    }
    void TearDown() override {
        if (owner_ && IsWindow(owner_)) DestroyWindow(owner_);
        ExpectAllReleased();
        BrowserTest::TearDown();
    }

    // The web-browser control, as Windows has it.
    static void RegisterControl() {
        twmachine::RegisterOptions options;
        options.qr_tile = options.qr_renderer = options.tarnwickap = false;
        options.web_browser = true;
        options.lib_dir = std::filesystem::path(tw::testing::LibPath("WebBrowser.so")).parent_path().string();
        std::string error;
        ASSERT_TRUE(twmachine::RegisterQrTile(options, &error)) << error;
    }
    static void SetControlSwitch(LPCWSTR name) { SetDword(WEB_BROWSER_SETTINGS_KEY, name, 1); }

    std::vector<web_browser::NavigationRecord> Records() { return web_browser::ReadNavigationRecords(root()); }
    bool Recorded(const std::string &event, const std::string &url_part) {
        for (const auto &r : Records())
            if (r.event == event && r.url.find(url_part) != std::string::npos) return true;
        return false;
    }

    static WebBrowserCounts Counts() {
        WebBrowserCounts c{};
        HMODULE m = GetModuleHandleW(W("ieframe.dll"));
        if (!m) return c;
        auto fn = reinterpret_cast<WebBrowserCountsFn>(
            reinterpret_cast<void *>(GetProcAddress(m, WEB_BROWSER_COUNTS_EXPORT)));
        if (fn) fn(&c);
        return c;
    }
    // Every control gone, every site and sink it held given back, every navigation thread ended (a cancelled
    // one ends at its request's time-out at the latest).
    static void ExpectAllReleased() {
        EXPECT_TRUE(WaitFor([] { return Counts().workers == 0; }, 20000));
        WebBrowserCounts c = Counts();
        EXPECT_EQ(c.controls, 0);
        EXPECT_EQ(c.client_sites, 0);
        EXPECT_EQ(c.inplace_sites, 0);
        EXPECT_EQ(c.sinks, 0);
    }
};

TEST_F(BrowserWindowTest, NullAddressAndTheSuccessAddressShowNothing) {
    EXPECT_EQ(Show(nullptr), 1);
    EXPECT_EQ(Show(W("localhost_success")), 0);
    EXPECT_EQ(PalLiveWindowCount(), 1u);  // the owner only
    EXPECT_TRUE(Records().empty());
    std::string log = Log();
    EXPECT_NE(log.find("] Redirect url is null\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Redirect url is (null)\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Redirect url is localhost_success\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Internet Explorer"), std::string::npos) << log;

    // With a trailing blank it is an ordinary address: a window is shown and the control goes there (and,
    // since the address holds the success text, the navigation verifies).
    // The window may be gone again before another thread could look for it: its log line shows it was made.
    MfaWindowResult r = Show(W("localhost_success "));
    EXPECT_NE(Log().find("] CEF Chrome path does not exist. Launching the Internet Explorer.\r\n"), std::string::npos);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(Recorded("navigate", "localhost_success "));
}

TEST_F(BrowserWindowTest, TheWindowTheUserSees) {
    struct Case {
        int cx, cy;
        RECT want;
    } cases[] = {
        {1920, 1080, {384, 108, 384 + 1152, 108 + 864}},
        {1366, 768, {273, 76, 273 + 820, 76 + 615}},  // fractions dropped at each step
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cx);
        PalSetDesktopSize(c.cx, c.cy);
        PAL_WINDOW_INFO info{}, control{};
        WNDCLASSEXW cls{};
        HWND w = nullptr;
        MfaWindowResult r = Show(
            W("http://127.0.0.1:1/unreachable"),
            [&] {
                w = WaitWindow();
                ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(w) != FALSE; }));
                ASSERT_TRUE(PalGetWindowInfo(w, &info));
                HWND child = nullptr;
                WaitFor([&] { return (child = PalFindWindowByClass(kControlClass, nullptr)) != nullptr; });
                // Visible comes before the window's first WM_SIZE has fitted the control to it.
                WaitFor([&] {
                    const RECT &a = control.rcWindow, &b = info.rcClient;
                    return PalGetWindowInfo(child, &control) && a.left == b.left && a.top == b.top &&
                           a.right == b.right && a.bottom == b.bottom;
                });
                ASSERT_TRUE(PalGetWindowInfo(child, &control));
                cls.cbSize = sizeof cls;
                GetClassInfoExW(GetModuleHandleW(nullptr), kWindowClass, &cls);
                PalUserCloseWindow(w);
            },
            W("Kelvaro \"Sign in\" \u00e9"));
        EXPECT_EQ(r, E_ABORT);
        EXPECT_EQ(WString(info.szClass), kWindowClass);
        EXPECT_EQ(WString(info.szCaption), W("Kelvaro \"Sign in\" \u00e9"));
        EXPECT_EQ(info.rcWindow.left, c.want.left);
        EXPECT_EQ(info.rcWindow.top, c.want.top);
        EXPECT_EQ(info.rcWindow.right, c.want.right);
        EXPECT_EQ(info.rcWindow.bottom, c.want.bottom);
        EXPECT_EQ(info.dwStyle & ~static_cast<DWORD>(WS_VISIBLE), 0x00C80300u);
        EXPECT_EQ(info.dwExStyle, static_cast<DWORD>(WS_EX_DLGMODALFRAME));
        EXPECT_TRUE(info.fVisible);
        EXPECT_EQ(info.hwndOwner, owner_);
        EXPECT_EQ(info.hInstance, GetModuleHandleW(nullptr));  // the host program's, not the library's
        EXPECT_EQ(info.hIcon, nullptr);                         // this host has no icon 32512
        EXPECT_EQ(info.hCursor, LoadCursorW(nullptr, IDC_ARROW));
        EXPECT_EQ(cls.style, static_cast<UINT>(CS_HREDRAW | CS_VREDRAW));
        EXPECT_EQ(cls.hbrBackground, reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1)));
        // The control fills the window's client area.
        EXPECT_EQ(control.hwndParent, w);
        EXPECT_EQ(control.rcWindow.left, info.rcClient.left);
        EXPECT_EQ(control.rcWindow.top, info.rcClient.top);
        EXPECT_EQ(control.rcWindow.right, info.rcClient.right);
        EXPECT_EQ(control.rcWindow.bottom, info.rcClient.bottom);
        ExpectAllReleased();
    }
}

TEST_F(BrowserWindowTest, ControlHiddenUntilTheFirstPageHasLoaded) {
    StartServer();
    const std::string page = StartSecondFactor("alice");
    // The page answers only when the test lets it; until it has loaded, the window shows no control.
    identity_server::Fault held;
    held.method = "GET";
    held.path = "/mfa/page/";
    held.hold = true;
    held.times = 1;
    server_->AddFault(held);
    bool hidden_while_loading = false, shown_on_page = false;
    MfaWindowResult r = Show(Wide(page).c_str(), [&] {
        HWND w = WaitWindow();
        ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(w) != FALSE; }));
        ASSERT_TRUE(WaitFor([&] {
            for (const auto &l : server_->Requests())
                if (l.path.rfind("/mfa/page/", 0) == 0) return true;
            return false;
        }));
        HWND control = PalFindWindowByClass(kControlClass, nullptr);
        hidden_while_loading = control && !IsWindowVisible(control) && IsWindowVisible(w);
        server_->ReleaseHeld();
        ASSERT_TRUE(WaitFor([&] { return Recorded("complete", "/mfa/page/"); }));
        shown_on_page = WaitFor([&] { return IsWindowVisible(control) != FALSE; });
        PalUserCloseWindow(w);
    });
    EXPECT_EQ(r, E_ABORT);
    EXPECT_TRUE(hidden_while_loading);
    EXPECT_TRUE(shown_on_page);
}

TEST_F(BrowserWindowTest, ThePhonesDecisionEndsTheSecondFactorPage) {
    StartServer();
    phone::Phone phone(*server_);
    struct Case {
        const char *what;
        bool approve;
        MfaWindowResult want;
    } cases[] = {{"approved", true, 0}, {"declined, then closed", false, E_ABORT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string page = StartSecondFactor("bob");
        ASSERT_FALSE(page.empty());
        MfaWindowResult r = Show(Wide(page).c_str(), [&] {
            HWND w = WaitWindow();
            ASSERT_TRUE(WaitFor([&] { return Recorded("complete", page); }));  // the waiting page is shown
            if (c.approve) {
                EXPECT_TRUE(phone.ApproveMfa({"bob"}).ok());
            } else {
                EXPECT_TRUE(phone.DeclineMfa("bob").ok());
                // The declined page has no way on: the control stops loading and the window stays until the
                // user closes it.
                EXPECT_TRUE(WaitFor([] { return Counts().workers == 0; }));
                EXPECT_TRUE(IsWindow(w));
                PalUserCloseWindow(w);
            }
        });
        EXPECT_EQ(r, c.want);
        ExpectAllReleased();
    }
    EXPECT_TRUE(Recorded("complete", "/mfa/localhost_success?id="));
    std::string log = Log();
    EXPECT_NE(log.find("] CEF Chrome path does not exist. Launching the Internet Explorer.\r\n"), std::string::npos);
}

// The self-service portal, as the self-service tile shows it: open until the user closes it, or until the
// portal sends the browser to its last page.
TEST_F(BrowserWindowTest, ThePortalPageStaysUntilClosedOrDone) {
    StartServer();
    const std::string portal = server_->BaseUrl() + "/boarding?source=wcp";
    MfaWindowResult r = Show(Wide(portal).c_str(), [&] {
        HWND w = WaitWindow();
        ASSERT_TRUE(WaitFor([&] { return Recorded("complete", "/boarding?source=wcp"); }));
        PalUserCloseWindow(w);
    }, W("Kelvaro - Self Service Portal"));
    EXPECT_EQ(r, E_ABORT);
    server_->UpdateState([](nlohmann::json &state) { state["portal"]["done"] = true; });
    EXPECT_EQ(Show(Wide(portal).c_str()), 0);
    EXPECT_TRUE(Recorded("complete", "/portal/localhost_success"));
}

TEST_F(BrowserWindowTest, TheUsersCloseBoxAndAltF4AbortTheWindow) {
    for (bool alt_f4 : {false, true}) {
        SCOPED_TRACE(alt_f4 ? "Alt+F4" : "close box");
        MfaWindowResult r = Show(W("http://127.0.0.1:1/unreachable"), [&] {
            HWND w = WaitWindow();
            if (alt_f4) {
                // The keys go to the control, which has the focus; the window still closes.
                HWND control = nullptr;
                WaitFor([&] { return (control = PalFindWindowByClass(kControlClass, nullptr)) != nullptr; });
                PalUserPressAltF4(control);
            } else {
                PalUserCloseWindow(w);
            }
        });
        EXPECT_EQ(r, E_ABORT);
        EXPECT_EQ(PalFindWindowByClass(kWindowClass, nullptr), nullptr);
    }
}

TEST_F(BrowserWindowTest, NavigationsCarryNoHistoryAndNoApplicationHeaders) {
    StartServer();
    const std::string page = server_->BaseUrl() + "/mfa/localhost_success";
    EXPECT_EQ(Show(Wide(page).c_str()), 0);
    std::vector<web_browser::NavigationRecord> navigations;
    for (const auto &r : Records())
        if (r.event == "navigate") navigations.push_back(r);
    ASSERT_EQ(navigations.size(), 2u);
    EXPECT_EQ(navigations[0].url, "about:blank");
    EXPECT_EQ(navigations[1].url, page);
    for (const auto &n : navigations) {
        EXPECT_EQ(n.flags_vt, VT_UINT);
        EXPECT_EQ(n.flags, 2);  // navNoHistory
        EXPECT_EQ(n.headers_vt, VT_BSTR);
        EXPECT_EQ(n.headers, "");
    }
    for (const auto &l : server_->Requests()) {
        EXPECT_FALSE(l.HasHeader("TarnWick-AppKey")) << l.path;
        EXPECT_FALSE(l.HasHeader("TarnWick-AppId")) << l.path;
    }
}

TEST_F(BrowserWindowTest, CallsInARowAreAlikeAndGiveBackEverything) {
    StartServer();
    const std::string reachable = server_->BaseUrl() + "/mfa/localhost_success";
    // The success address need not answer: it completes all the same.
    const std::string unreachable = "http://127.0.0.1:1/callback/localhost_success";
    for (int i = 0; i < 2; ++i) {
        for (const std::string &address : {reachable, unreachable}) {
            SCOPED_TRACE(address + " #" + std::to_string(i));
            EXPECT_EQ(Show(Wide(address).c_str()), 0);
            ExpectAllReleased();
            EXPECT_EQ(PalLiveWindowCount(), 1u);
            MSG m;
            EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));  // the window's quit is used up
        }
        EXPECT_EQ(Show(nullptr), 1);
        EXPECT_EQ(Show(W("localhost_success")), 0);
    }
}

TEST_F(BrowserWindowTest, WindowOrEmbeddingFailuresGiveOneAtOnce) {
    struct Case {
        const char *what;
        std::function<void(BrowserWindowTest &)> arrange;
        bool invalid_owner;
    } cases[] = {
        {"control not registered",
         [](BrowserWindowTest &) {
             RegDeleteTreeW(HKEY_CLASSES_ROOT, W("CLSID\\{8856F961-340A-11D0-A96B-00C04FD705A2}"));
         },
         false},
        {"control refuses to be made", [](BrowserWindowTest &) { SetControlSwitch(W("FailCreate")); }, false},
        {"in-place activation fails", [](BrowserWindowTest &) { SetControlSwitch(W("FailDoVerb")); }, false},
        {"no event connection", [](BrowserWindowTest &) { SetControlSwitch(W("FailConnectionPoint")); }, false},
        {"COM not initialised", [](BrowserWindowTest &) { CoUninitialize(); }, false},
        {"owner is no window", [](BrowserWindowTest &) {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, WEB_BROWSER_SETTINGS_KEY);
        c.arrange(*this);
        auto started = std::chrono::steady_clock::now();
        MfaWindowResult r = Show(W("http://127.0.0.1:1/page"), {}, W("Sign in"),
                                 c.invalid_owner ? reinterpret_cast<HWND>(0x4242) : nullptr);
        EXPECT_EQ(r, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(PalLiveWindowCount(), 1u);
        MSG m;
        EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
        ExpectAllReleased();
        if (std::string(c.what) == "COM not initialised") {
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        }
        RegisterControl();
    }
    EXPECT_NE(Log().find("Unable to embed the browser control."), std::string::npos);
    EXPECT_NE(Log().find("Unable to create the browser window."), std::string::npos);
}

TEST_F(BrowserWindowTest, AQuitForTheCallerIsPassedOnAndNeverVerifies) {
    // A quit message the caller's loop should get ends the window unverified and is posted again.
    MfaWindowResult r = Show(W("http://127.0.0.1:1/unreachable"), [&] {
        WaitWindow();
        PostThreadMessageW(ui_thread_, WM_QUIT, 42, 0);
    });
    EXPECT_EQ(r, E_ABORT);
    EXPECT_EQ(PalFindWindowByClass(kWindowClass, nullptr), nullptr);
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(m.wParam, 42u);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));

    // LogonUI destroying its window takes the browser window with it: not verified, and no quit left over.
    r = Show(W("http://127.0.0.1:1/unreachable"), [&] {
        WaitWindow();
        PostMessageW(owner_, WM_OWNER_DESTROY_SELF, 0, 0);
    });
    EXPECT_EQ(r, E_ABORT);
    EXPECT_FALSE(IsWindow(owner_));
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
}

TEST_F(BrowserWindowTest, AnUnreadableEventAddressReachesNoCallback) {
    StartServer();
    SetControlSwitch(W("UrlAsNull"));
    MfaWindowResult r = Show(Wide(server_->BaseUrl() + "/mfa/localhost_success").c_str(), [&] {
        HWND w = WaitWindow();
        ASSERT_TRUE(WaitFor([&] { return Recorded("complete", "localhost_success"); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(IsWindow(w));  // the success address was never read
        HWND control = PalFindWindowByClass(kControlClass, nullptr);
        EXPECT_FALSE(IsWindowVisible(control));
        PalUserCloseWindow(w);
    });
    EXPECT_EQ(r, E_ABORT);
}

TEST_F(BrowserWindowTest, ASecondCallWhileAWindowShowsIsRefused) {
    g_nested_result = 12345;
    MfaWindowResult r = Show(W("http://127.0.0.1:1/unreachable"), [&] {
        HWND w = WaitWindow();
        PostMessageW(owner_, WM_OWNER_SHOW_AGAIN, 0, 0);
        ASSERT_TRUE(WaitFor([] { return g_nested_result != 12345; }));
        EXPECT_EQ(PalFindWindowByClass(kWindowClass, w), nullptr);  // no second window
        PalUserCloseWindow(w);
    });
    EXPECT_EQ(r, E_ABORT);
    EXPECT_EQ(g_nested_result, 1);
}

TEST_F(BrowserWindowTest, AClassLeftByAnEarlierCopyOfTheLibraryIsReplaced) {
    UnregisterClassW(kWindowClass, GetModuleHandleW(nullptr));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = StaleProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    ASSERT_NE(RegisterClassExW(&wc), 0);
    MfaWindowResult r = Show(W("http://127.0.0.1:1/callback/localhost_success"));
    EXPECT_EQ(r, 0);
}

TEST_F(BrowserWindowTest, TheLibraryExportsOnlyItsEntryPoints) {
    void *self = dlopen(tw::testing::LibPath("Kelvaro.Browser.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(self, nullptr);
    EXPECT_NE(dlsym(self, "QuorShowMFAWindow"), nullptr);
    // The trace log and the client launch stay inside (names as g++ mangles them).
    for (const char *hidden : {"_Z10LogMessagePKDsz", "_Z24IsBrowserClientInstalledv", "LogMessage", "LaunchBrowser"})
        EXPECT_EQ(dlsym(self, hidden), nullptr) << hidden;
    dlclose(self);
}

}  // namespace
