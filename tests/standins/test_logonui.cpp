// The LogonUI host against a fake provider module registered on a fresh machine: loading order, filters,
// dropped providers, the screen model, typing and submitting through LSA, CredentialsChanged from a worker
// thread with auto-logon, the credential prompt, teardown, and the logonui program's script mode.
#include <gtest/gtest.h>

#include <windows.h>
#include <credentialprovider.h>
#include <shlguid.h>
#include <wincred.h>
#include <wingdi.h>
#include <winuser.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "logon_packing.h"
#include "logonui/host.h"
#include "logonui/terminal.h"
#include "machine_fixture.h"
#include "wide_string.h"

namespace {

using logonui::Event;
using logonui::GuidText;
using logonui::Host;
using logonui::Options;
using tw::testing::BinPath;
using tw::testing::LibPath;
using tw::testing::MachineTest;
using tw::testing::RunChild;

// Three class IDs that SetUp registers to the same fake module; the first two are listed as
// providers, and kFilter is listed as a filter only by the tests that add it.
constexpr GUID kFake = pal::guid_from_text("5E1A0C01-7D2B-4A10-8C11-00000000F001");
constexpr GUID kFake2 = pal::guid_from_text("5E1A0C01-7D2B-4A10-8C11-00000000F002");
constexpr GUID kFilter = pal::guid_from_text("5E1A0C01-7D2B-4A10-8C11-00000000F0F1");
// Field IDs of the fake provider's tile as these tests use them: 2 and 3 are the user and password
// edit boxes, 5 is the approve link and 6 is the status text; field 0 holds the bitmap, 1 the
// title and 4 the submit button beside 3.
constexpr DWORD kUser = 2, kPassword = 3, kApprove = 5, kStatus = 6;
// Milliseconds given to WaitForEvent for the host to finish a logon or reach an event.
constexpr int kWait = 30000;

// Both paths are under HKEY_LOCAL_MACHINE and end in a backslash, so a CLSID's text can be
// appended to form its subkey.
const WCHAR kProviders[] = W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\");
const WCHAR kFilters[] = W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters\\");

WString Text(const GUID &g) { return logonui::Wide(GuidText(g)); }

// The size counts the terminating null, e.g. "Fake" is (4 + 1) * 2 = 10 bytes; RegSetKeyValueW
// creates the key when it does not exist yet.
void SetString(const WString &key, const WCHAR *name, const WString &value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                              DWORD((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
}

void SetDword(const WString &key, const WCHAR *name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

// The per-CLSID key where tests leave settings for a fake provider or filter (Scenarios, Tiles,
// Changes, AutoUser and so on), keyed by the CLSID text.
WString Settings(const GUID &g) { return W("SOFTWARE\\Tarnwick Test\\Fake Provider\\") + Text(g); }

// An event without an "event" member counts as an empty kind, so it matches only an empty kind.
std::vector<Event> OfKind(const std::vector<Event> &events, const std::string &kind) {
    std::vector<Event> out;
    for (const Event &e : events)
        if (e.value("event", "") == kind) out.push_back(e);
    return out;
}

// The index of the first event of a kind at or after from that has the given members; -1 when none.
long Find(const std::vector<Event> &events, const Event &want, size_t from = 0) {
    for (size_t i = from; i < events.size(); ++i) {
        bool ok = true;
        for (auto &[k, v] : want.items())
            if (!events[i].contains(k) || events[i][k] != v) ok = false;
        if (ok) return long(i);
    }
    return -1;
}

// The user name and password inside a packed interactive-unlock serialization.
std::pair<std::string, std::string> Unpack(std::vector<BYTE> bytes, KERB_LOGON_SUBMIT_TYPE *type = nullptr) {
    // bytes is taken by value so the in-place unpack changes only this copy and the caller's
    // vector keeps its packed form.
    auto *kiul = reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(bytes.data());
    // On a failed unpack both strings are "<bad>", so a comparison fails instead of reading
    // through bad offsets.
    if (!UnpackUnlockLogonInPlace(kiul, DWORD(bytes.size()))) return {"<bad>", "<bad>"};
    if (type) *type = kiul->Logon.MessageType;
    auto text = [](const UNICODE_STRING &s) {
        // UNICODE_STRING lengths are in bytes: "alice" has Length 10 and so gives 5 characters.
        return logonui::Utf8(WString(s.Buffer, s.Length / sizeof(WCHAR)).c_str());
    };
    return {text(kiul->Logon.UserName), text(kiul->Logon.Password)};
}

// Every test starts from the MachineTest base's setup; the fixture then registers the three CLSIDs
// as apartment-threaded in-process servers of the one fake module, lists two of them as providers
// and adds the local account alice, the one account the tests log on with.
class LogonUiHost : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        WString module = logonui::Wide(LibPath("logonui_fake_provider.so"));
        for (const GUID &g : {kFake, kFake2, kFilter}) {
            WString key = W("SOFTWARE\\Classes\\CLSID\\") + Text(g) + W("\\InprocServer32");
            SetString(key, nullptr, module);
            SetString(key, W("ThreadingModel"), W("Apartment"));
        }
        SetString(kProviders + Text(kFake), nullptr, W("Fake"));
        SetString(kProviders + Text(kFake2), nullptr, W("Fake two"));
        // "Correct#1" is the password LSA accepts; any other gives 0xC000006D in the submit test.
        ASSERT_EQ(PalAddAccount(nullptr, W("alice"), W("Correct#1"), nullptr, nullptr, 0), DWORD(ERROR_SUCCESS));
    }
    // Selects the first tile and types a user name and password.
    void Fill(Host &host, const std::string &user, const std::string &password) {
        ASSERT_EQ(host.SelectTile(0), S_OK);
        ASSERT_EQ(host.SetText(kUser, user), S_OK);
        ASSERT_EQ(host.SetText(kPassword, password), S_OK);
    }
};

TEST_F(LogonUiHost, LoadsProvidersAsLogonUiDoes) {
    // Each case starts its own Host on the one machine; kFake2 accepts only the unlock scenario,
    // so for logon its SetUsageScenario fails with E_NOTIMPL and only kFake's tile is shown.
    struct Case {
        const char *name;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
        bool filter_hides_second;
        const char *second_stage;  // what became of the provider that only takes unlock
        std::string second_status;
        size_t tiles;
    } cases[] = {
        {"refused scenario", CPUS_LOGON, false, "set_usage_scenario", "0x80004001", 1},
        {"accepted scenario", CPUS_UNLOCK_WORKSTATION, false, "loaded", "0x00000000", 2},
        {"filtered", CPUS_UNLOCK_WORKSTATION, true, "filtered", "0x00000000", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One bit per scenario: CPUS_UNLOCK_WORKSTATION is 2, so the value is 4 and CPUS_LOGON
        // (bit 1) is refused.
        SetDword(Settings(kFake2), W("Scenarios"), 1u << CPUS_UNLOCK_WORKSTATION);
        // The filter key is removed at the start of every case, so an unfiltered case never
        // inherits the filter of an earlier one; the result is ignored because the key is often
        // absent.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kFilters + Text(kFilter)).c_str());
        if (c.filter_hides_second) {
            SetString(kFilters + Text(kFilter), nullptr, W("Fake filter"));
            // The filter's Hide setting names the CLSID it disallows, and the host's "filter"
            // event then lists it under "disallowed".
            SetString(W("SOFTWARE\\Tarnwick Test\\Fake Filter"), W("Hide"), Text(kFake2));
        }
        Host host;
        Options options;
        options.scenario = c.scenario;
        ASSERT_EQ(host.Start(options), S_OK);
        std::vector<Event> events = host.Events();

        EXPECT_GE(Find(events, {{"event", "provider"}, {"clsid", GuidText(kFake)}, {"stage", "loaded"}}), 0);
        EXPECT_GE(Find(events, {{"event", "provider"}, {"clsid", GuidText(kFake2)}, {"stage", c.second_stage},
                                {"status", c.second_status}}),
                  0);
        if (c.filter_hides_second) {
            EXPECT_GE(Find(events, {{"event", "filter"}, {"clsid", GuidText(kFilter)}, {"stage", "filter"},
                                    {"disallowed", Event::array({GuidText(kFake2)})}}),
                      0);
        }
        // A provider that is not loaded is never asked for descriptors.
        for (const Event &d : OfKind(events, "descriptor")) {
            // The check applies only when kFake2 was not loaded; in the accepted case both
            // providers may report descriptors.
            if (std::string(c.second_stage) != "loaded") {
                EXPECT_EQ(d["clsid"], GuidText(kFake));
            }
        }
        EXPECT_GE(Find(events, {{"event", "descriptor"}, {"clsid", GuidText(kFake)}, {"field", kUser},
                                {"type", int(CPFT_EDIT_TEXT)}, {"label", "User name"},
                                {"guid", GuidText(CPFG_LOGON_USERNAME)}}),
                  0);

        std::vector<logonui::Tile> tiles = host.Tiles();
        ASSERT_EQ(tiles.size(), c.tiles);
        const logonui::Tile &t = tiles[0];
        EXPECT_EQ(t.provider, kFake);
        EXPECT_FALSE(t.selected);
        // Field 1 is the title, the user box takes focus, the password shows only in the selected
        // tile and the submit button sits beside the password.
        EXPECT_EQ(t.field(1)->text, "Fake tile");
        EXPECT_EQ(t.field(kUser)->interactive, CPFIS_FOCUSED);
        EXPECT_EQ(t.field(kPassword)->state, CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_EQ(t.field(4)->submit_adjacent, kPassword);
        // The user array holds the machine's enabled local accounts (not its disabled Administrator and Guest),
        // with their SIDs.
        std::string users = "users:", last_sid;
        PAL_ACCOUNT_INFO info;
        // Accounts are enumerated by index until the call fails; last_sid keeps the SID of the
        // last account listed, which is the one the status text names.
        for (DWORD i = 0; PalEnumAccounts(i, &info) == ERROR_SUCCESS; ++i) {
            if (!info.Local || (info.Flags & PAL_ACCOUNT_DISABLED)) continue;
            users.append(" ").append(logonui::Utf8(info.Name));
            last_sid = logonui::Utf8(info.Sid);
        }
        EXPECT_EQ(users, "users: alice");
        // The status text reads "users: alice; last sid: " followed by that SID.
        EXPECT_EQ(t.field(kStatus)->text, users + "; last sid: " + last_sid);
        host.Stop();
        // Stop closes the transcript with an "end" event.
        EXPECT_EQ(host.Events().back()["event"], "end");
    }
}

// Tiles that show a window of their own get the screen's window, on LogonUI's thread, as its owner.
TEST_F(LogonUiHost, TilesGetTheScreensWindowAsOwner) {
    Host host;
    ASSERT_EQ(host.Start(Options()), S_OK);
    // The host's screen window is found by its class name; the test thread never created it.
    HWND screen = PalFindWindowByClass(W("LogonUI Logon Window"), nullptr);
    ASSERT_NE(screen, nullptr);
    PAL_WINDOW_INFO info;
    ASSERT_TRUE(PalGetWindowInfo(screen, &info));
    EXPECT_TRUE(info.fVisible);
    // The window belongs to another thread, so the host runs its UI on a thread of its own.
    EXPECT_NE(info.dwThreadId, GetCurrentThreadId());
    RECT desktop;
    GetWindowRect(GetDesktopWindow(), &desktop);
    // Width and height are compared with the desktop's right and bottom edges, which equal its
    // size while its left and top are 0.
    EXPECT_EQ(info.rcWindow.right - info.rcWindow.left, desktop.right);
    EXPECT_EQ(info.rcWindow.bottom - info.rcWindow.top, desktop.bottom);
    char handle[16];
    // The handle is written as "0x" and eight upper-case hex digits of its low 32 bits, the form
    // the "creating_window" event uses.
    snprintf(handle, sizeof handle, "0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(screen)));
    EXPECT_GE(Find(host.Events(), {{"event", "creating_window"}, {"clsid", GuidText(kFake)}, {"window", handle}}), 0);
    host.Stop();
    // Stop destroys the screen window as part of teardown.
    EXPECT_FALSE(IsWindow(screen));
}

TEST_F(LogonUiHost, SubmitGoesThroughLsaAndReportsTheResult) {
    struct Case {
        const char *user;
        const char *password;
        const char *lsa_status;  // nullptr: no logon is attempted
        const char *report_or_status_text;
        bool logged_on;
    } cases[] = {
        {"alice", "Correct#1", "0x00000000", "", true},
        {"alice", "wrong", "0xC000006D", "Logon failed 0xC000006D", false},
        {"", "Correct#1", nullptr, "Enter a user name", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        Host host;
        ASSERT_EQ(host.Start(Options{}), S_OK);
        Fill(host, c.user, c.password);
        // The screen model holds the password as typed; only the transcript keeps it out.
        EXPECT_EQ(host.Screen(0)->field(kPassword)->text, c.password);
        ASSERT_EQ(host.Submit(), S_OK);
        std::vector<Event> events = host.Events();

        if (!c.lsa_status) {
            EXPECT_GE(Find(events, {{"event", "status"}, {"text", c.report_or_status_text}, {"icon", int(CPSI_WARNING)}}), 0);
            EXPECT_TRUE(OfKind(events, "lsa").empty());
            EXPECT_TRUE(OfKind(events, "serialization").empty());
            continue;
        }
        std::vector<Event> ser = OfKind(events, "serialization");
        ASSERT_EQ(ser.size(), 1u);
        EXPECT_EQ(ser[0]["clsid"], GuidText(kFake));
        std::vector<BYTE> bytes;
        ASSERT_TRUE(logonui::ParseHex(ser[0]["hex"], &bytes));
        KERB_LOGON_SUBMIT_TYPE type;
        EXPECT_EQ(Unpack(bytes, &type), std::make_pair(std::string(c.user), std::string(c.password)));
        EXPECT_EQ(type, KerbInteractiveLogon);
        // The password shows only inside the serialization.
        for (const Event &e : events) {
            if (e["event"] != "serialization") {
                EXPECT_EQ(e.dump().find(c.password), std::string::npos) << e.dump();
            }
        }

        long lsa = Find(events, {{"event", "lsa"}, {"status", c.lsa_status}});
        ASSERT_GE(lsa, 0);
        // The report is searched for from the LSA event onward, so it must come after the logon
        // attempt; rfind(text, 0) == 0 is a prefix test, and the empty text of the success case
        // matches any report.
        long report = Find(events, {{"event", "report"}}, size_t(lsa));
        ASSERT_GT(report, lsa);
        EXPECT_EQ(events[size_t(report)]["text"].get<std::string>().rfind(c.report_or_status_text, 0), 0u);
        EXPECT_EQ(host.Result().logged_on, c.logged_on);
        if (c.logged_on) {
            // The logon ends the run: teardown follows on its own.
            ASSERT_GE(host.WaitForEvent("end", kWait), 0);
            EXPECT_GE(Find(host.Events(), {{"event", "finished"}, {"reason", "logon"}}), 0);
            EXPECT_EQ(host.SelectTile(0), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
        } else {
            // After a failure the report carries the error icon, the password box is emptied and
            // the host keeps running for another try.
            EXPECT_EQ(events[size_t(report)]["icon"], int(CPSI_ERROR));
            // ReportResult cleared the password through the credential events.
            EXPECT_EQ(host.Screen(0)->field(kPassword)->text, "");
            EXPECT_FALSE(host.Ended());
        }
    }
}

TEST_F(LogonUiHost, WorkerApprovalReenumeratesAndLogsOnAutomatically) {
    // With these settings the fake provider offers auto-logon as alice once its tile is approved.
    SetString(Settings(kFake), W("AutoUser"), W("alice"));
    SetString(Settings(kFake), W("AutoPassword"), W("Correct#1"));
    // The live GDI object count is taken before the host starts and compared after it ends, so
    // every bitmap made during the run must have been freed.
    DWORD gdi_objects = PalGdiLiveObjectCount();
    Host host;
    Options options;
    // only_clsids limits loading to kFake, so kFake2's tile does not appear.
    options.only_clsids = {kFake};
    ASSERT_EQ(host.Start(options), S_OK);
    ASSERT_EQ(host.SelectTile(kFake), S_OK);
    ASSERT_EQ(host.ClickLink(kApprove), S_OK);
    ASSERT_GE(host.WaitForEvent("end", kWait), 0);

    std::vector<Event> events = host.Events();
    // The worker's field updates land in the transcript, then the posted re-enumeration runs on the UI thread.
    long begin = Find(events, {{"event", "begin_field_updates"}});
    long approved = Find(events, {{"event", "field"}, {"field", kStatus}, {"text", "approved"}});
    long hidden = Find(events, {{"event", "field"}, {"field", kPassword}, {"state", int(CPFS_HIDDEN)}});
    long changed = Find(events, {{"event", "credentials_changed"}, {"clsid", GuidText(kFake)}});
    // Each step is searched for from the one before it; std::max keeps the start at 0 when an
    // earlier search failed, since -1 cast to size_t would skip every event.
    long counted = Find(events, {{"event", "credentials"}, {"default", 0}, {"autologon", true}}, size_t(std::max(changed, 0L)));
    long selected = Find(events, {{"event", "selected"}, {"clsid", GuidText(kFake)}}, size_t(std::max(counted, 0L)));
    long lsa = Find(events, {{"event", "lsa"}, {"status", "0x00000000"}});
    long unload = Find(events, {{"event", "unload"}, {"can_unload", "0x00000000"}, {"unloaded", true}});
    EXPECT_GE(begin, 0);
    EXPECT_GT(approved, begin);
    EXPECT_GT(hidden, begin);
    EXPECT_GT(changed, approved);
    EXPECT_GT(counted, changed);
    EXPECT_GT(selected, counted);
    EXPECT_GT(lsa, selected);
    EXPECT_GT(unload, lsa);
    // Asserted before events is indexed with unload.
    ASSERT_GE(unload, 0);
    EXPECT_NE(events[size_t(unload)]["module"].get<std::string>().find("logonui_fake_provider"), std::string::npos);
    EXPECT_EQ(events.back()["event"], "end");
    EXPECT_TRUE(host.Result().logged_on);
    EXPECT_EQ(PalGdiLiveObjectCount(), gdi_objects);

    // The worker's tile deleted its bitmap right after handing it over; the approved tile gave one away
    // through GetBitmapValue. The screen keeps copies, top row first.
    EXPECT_GE(Find(events, {{"event", "field"}, {"field", 0}, {"bitmap", {{"w", 75}, {"h", 75}}}}), 0);
    std::vector<logonui::Tile> tiles = host.Tiles();
    ASSERT_EQ(tiles.size(), 1u);
    ASSERT_TRUE(tiles[0].field(0)->bitmap.has_value());
    const logonui::Bitmap &code = *tiles[0].field(0)->bitmap;
    ASSERT_EQ(code.width, 75);
    ASSERT_EQ(code.height, 75);
    // Each module is a 3 by 3 pixel square, and its centre pixel is sampled: module (12, 3) is
    // pixel (37, 10), index 10 * 75 + 37 = 787; the mask drops the alpha byte.
    auto pixel = [&](int module_x, int module_y) { return code.argb[size_t(module_y * 3 + 1) * 75 + size_t(module_x * 3 + 1)] & 0xFFFFFF; };
    EXPECT_EQ(pixel(12, 3), 0x000000u);   // the marker
    EXPECT_EQ(pixel(12, 21), 0xFFFFFFu);  // its mirror image
    EXPECT_EQ(pixel(0, 0), 0xFFFFFFu);

    // Drawn in the terminal on the module grid: two module rows per line, light modules as blocks.
    ASSERT_TRUE(logonui::LooksLikeCode(code));
    std::vector<std::string> lines = logonui::RenderBitmap(code);
    // 75 pixels make 25 modules per side, and two module rows per line give 13 lines, the last
    // holding row 24 alone.
    ASSERT_EQ(lines.size(), 13u);
    auto glyphs = [](const std::string &line) {
        std::vector<std::string> out;
        for (size_t i = 0; i < line.size();) {
            // In UTF-8 the block characters U+2580 and U+2588 take three bytes and their lead byte
            // has the high bit set; a space takes one.
            size_t n = (line[i] & 0x80) ? 3 : 1;  // a half block or a space
            out.push_back(line.substr(i, n));
            i += n;
        }
        return out;
    };
    EXPECT_EQ(glyphs(lines[0]), std::vector<std::string>(25, "\u2588"));
    std::vector<std::string> second = glyphs(lines[1]);
    ASSERT_EQ(second.size(), 25u);
    EXPECT_EQ(second[0], "\u2588");   // quiet zone
    EXPECT_EQ(second[2], " ");        // finder edge: both rows dark
    EXPECT_EQ(second[12], "\u2580");  // row 2 light, the marker row 3 dark
}

// A provider that asks again and again for re-enumeration while other threads read the screen: every
// snapshot (Tiles, Screen, Selected, the screen waits) sees whole tiles, at most one of them selected and the
// same one that Selected names.
TEST_F(LogonUiHost, SnapshotsDuringReenumerationSeeWholeTiles) {
    // kTiles tiles are shown per enumeration, and the provider asks for kChanges re-enumerations
    // in all.
    constexpr DWORD kTiles = 4, kChanges = 60;
    SetDword(Settings(kFake), W("Tiles"), kTiles);
    SetDword(Settings(kFake), W("Changes"), kChanges);
    SetDword(Settings(kFake), W("UnAdviseMs"), 1);  // tiles stop their workers there: a wide gap
    Host host;
    Options options;
    options.only_clsids = {kFake};
    ASSERT_EQ(host.Start(options), S_OK);
    ASSERT_EQ(host.Tiles().size(), kTiles);

    // done tells the readers to stop once the last re-enumeration has settled.
    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<std::string> faults;
    // faults is shared by every reader thread, so it is guarded by mu and capped at five entries.
    auto fault = [&](const std::string &what) {
        std::lock_guard<std::mutex> lock(mu);
        if (faults.size() < 5) faults.push_back(what);
    };
    // A whole tile comes from kFake and carries all 7 fields, the status field among them; a
    // snapshot holds at most kTiles tiles and at most one selected.
    auto check = [&](const std::vector<logonui::Tile> &tiles, const char *where) {
        if (tiles.size() > kTiles) fault(std::string(where) + ": " + std::to_string(tiles.size()) + " tiles");
        size_t selected = 0;
        for (const logonui::Tile &t : tiles) {
            if (t.provider != kFake || t.fields.size() != 7 || !t.field(kStatus))
                fault(std::string(where) + ": a tile without its fields");
            selected += t.selected;
        }
        if (selected > 1) fault(std::string(where) + ": " + std::to_string(selected) + " tiles selected");
    };
    // Each reader keeps reading until the re-enumerations are over; an exception is a fault too.
    auto reader = [&](const char *where, const std::function<void()> &read) {
        // where and read are copied into the thread because read refers to the parameter of this
        // lambda, which is gone once reader returns.
        return std::thread([&, where, read] {
            size_t rounds = 0;
            // rounds == 0 makes every reader read at least once, even when done is already set
            // before its thread runs.
            while (!done || rounds == 0) {
                try {
                    read();
                } catch (const std::exception &e) {
                    fault(std::string(where) + " threw " + e.what());
                }
                ++rounds;
            }
        });
    };
    std::vector<std::thread> readers;
    readers.push_back(reader("Tiles", [&] { check(host.Tiles(), "Tiles"); }));
    readers.push_back(reader("Screen", [&] {
        for (size_t i = 0; i < kTiles; ++i)
            if (std::optional<logonui::Tile> t = host.Screen(i)) check({*t}, "Screen");
        host.Selected();
    }));
    readers.push_back(reader("WaitForScreen", [&] {
        // The predicate turns true once done is set; 50 bounds each wait, so the reader loop keeps
        // going.
        host.WaitForScreen([&](const std::vector<logonui::Tile> &tiles) {
            check(tiles, "WaitForScreen");
            return done.load();
        }, 50);
    }));

    ASSERT_EQ(host.SelectTile(kFake), S_OK);
    ASSERT_EQ(host.ClickLink(kApprove), S_OK);
    DWORD changed = 0;
    // The predicate counts credentials_changed events and turns true on the kChanges-th one, at
    // most 60000 ms on.
    long last = host.WaitFor([&](const Event &e) {
        return e.value("event", "") == "credentials_changed" && ++changed == kChanges;
    }, 60000);
    // The "selected" event after the last change shows that its re-enumeration has finished; it is
    // not waited for when the changes never came.
    long settled = last < 0 ? -1 : host.WaitForEvent("selected", kWait, size_t(last));
    // done is set and the readers joined before any ASSERT, because returning early would destroy
    // joinable threads and std::thread then calls std::terminate.
    done = true;
    for (std::thread &t : readers) t.join();
    ASSERT_GE(last, 0) << changed << " re-enumerations";
    ASSERT_GE(settled, 0);
    // The message is built only when the expectation fails, so front() never runs on an empty
    // vector.
    EXPECT_TRUE(faults.empty()) << faults.front();

    // Afterwards the screen is whole again: the approved tiles, the auto-logon one selected.
    std::vector<logonui::Tile> tiles = host.Tiles();
    ASSERT_EQ(tiles.size(), kTiles);
    // Selected gives the index of the selected tile: the auto-logon tile, at 0.
    EXPECT_EQ(host.Selected(), 0);
    EXPECT_TRUE(tiles[0].selected);
    EXPECT_TRUE(tiles[0].field(0)->bitmap.has_value());
}

TEST_F(LogonUiHost, CredentialPromptGetsTheSerializationBackWithoutLogon) {
    Host host;
    Options options;
    options.scenario = CPUS_CREDUI;
    options.flags = CREDUIWIN_GENERIC;
    options.only_clsids = {kFake};
    // The fields are the package, the CLSID and the bytes; ten bytes reach the provider's
    // SetSerialization, and its status field reports their count.
    options.serialization_in = logonui::Serialization{0, GUID_NULL, std::vector<BYTE>(10, 0x41)};
    ASSERT_EQ(host.Start(options), S_OK);
    EXPECT_GE(Find(host.Events(), {{"event", "set_serialization"}, {"clsid", GuidText(kFake)}, {"status", "0x00000000"}}), 0);
    EXPECT_EQ(host.Screen(0)->field(kStatus)->text, "in: 10 bytes");
    Fill(host, "alice", "Correct#1");
    ASSERT_EQ(host.Submit(), S_OK);
    ASSERT_GE(host.WaitForEvent("end", kWait), 0);

    logonui::Outcome result = host.Result();
    // In the credential prompt the outcome carries the provider's serialization instead of an LSA
    // logon, so no "lsa" event is written.
    ASSERT_TRUE(result.credui.has_value());
    EXPECT_EQ(result.credui->clsid, kFake);
    EXPECT_EQ(Unpack(result.credui->bytes).first, "alice");
    EXPECT_FALSE(result.logged_on);
    EXPECT_TRUE(OfKind(host.Events(), "lsa").empty());
}

TEST_F(LogonUiHost, RemoteLogonGoesThroughTheFilterToItsProvider) {
    SetString(kFilters + Text(kFilter), nullptr, W("Fake filter"));
    Host host;
    Options options;
    options.remote = true;
    // Addressed to kFake2 with package 7; the filter's UpdateRemoteCredential re-addresses it to
    // kFake and keeps the package, so kFake alone gets SetSerialization, once.
    options.serialization_in = logonui::Serialization{7, kFake2, std::vector<BYTE>(7, 0x42)};
    ASSERT_EQ(host.Start(options), S_OK);
    std::vector<Event> events = host.Events();
    EXPECT_GE(Find(events, {{"event", "update_remote_credential"}, {"status", "0x00000000"},
                            {"provider", GuidText(kFake)}, {"package", 7}}),
              0);
    std::vector<Event> handed = OfKind(events, "set_serialization");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0]["clsid"], GuidText(kFake));
    EXPECT_EQ(host.Screen(0)->field(kStatus)->text, "in: 7 bytes");
}

// A remote desktop client's logon, unpacked by the system's own reader, reaches the provider it is addressed to, or
// the one the filter re-addresses it to.
TEST_F(LogonUiHost, RemoteCredentialIsAPackedNegotiateLogonForItsProvider) {
    logonui::Serialization rdp = logonui::RemoteCredential("CONTOSO", "alice", "Correct#1");
    EXPECT_EQ(rdp.clsid, logonui::kWindowsPasswordProvider);
    ULONG negotiate = 0;
    ASSERT_EQ(RetrieveNegotiateAuthPackage(&negotiate), S_OK);
    EXPECT_EQ(rdp.package, negotiate);
    KERB_LOGON_SUBMIT_TYPE type;
    EXPECT_EQ(Unpack(rdp.bytes, &type), std::make_pair(std::string("alice"), std::string("Correct#1")));
    EXPECT_EQ(type, KerbInteractiveLogon);
    // Unpacked again here because Unpack works on its own copy and this check needs the domain
    // name.
    auto *kiul = reinterpret_cast<KERB_INTERACTIVE_UNLOCK_LOGON *>(rdp.bytes.data());
    ASSERT_TRUE(UnpackUnlockLogonInPlace(kiul, DWORD(rdp.bytes.size())));
    EXPECT_EQ(WString(kiul->Logon.LogonDomainName.Buffer, kiul->Logon.LogonDomainName.Length / sizeof(WCHAR)),
              W("CONTOSO"));
    // With an empty domain and password only "alice" follows the header: 5 UTF-16 characters, 10
    // bytes.
    EXPECT_EQ(logonui::RemoteCredential("", "alice", "").bytes.size(), sizeof(KERB_INTERACTIVE_UNLOCK_LOGON) + 10);

    {
        // Addressed to the provider already (as a filter leaves it): straight to its SetSerialization.
        Host host;
        Options options;
        options.only_clsids = {kFake};
        // The fourth argument addresses the credential to kFake itself; the run is not remote and
        // has no filter registered, so it is handed over unchanged.
        options.serialization_in = logonui::RemoteCredential("CONTOSO", "alice", "Correct#1", kFake);
        ASSERT_EQ(host.Start(options), S_OK);
        EXPECT_GE(Find(host.Events(), {{"event", "set_serialization"}, {"clsid", GuidText(kFake)}}), 0);
        // The status counts the whole packed serialization, header included.
        EXPECT_EQ(host.Screen(0)->field(kStatus)->text, "in: " + std::to_string(options.serialization_in->bytes.size()) + " bytes");
    }
    // For Windows' password provider over remote desktop: the filter re-addresses it.
    SetString(kFilters + Text(kFilter), nullptr, W("Fake filter"));
    Host host;
    Options options;
    options.remote = true;
    options.serialization_in = rdp;
    ASSERT_EQ(host.Start(options), S_OK);
    std::vector<Event> events = host.Events();
    EXPECT_GE(Find(events, {{"event", "update_remote_credential"}, {"provider", GuidText(kFake)}}), 0);
    std::vector<Event> handed = OfKind(events, "set_serialization");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0]["clsid"], GuidText(kFake));
}

TEST_F(LogonUiHost, ScriptModePrintsTheTranscript) {
    // Each run writes the script to a file, runs the logonui program on it against this machine's
    // root, and parses every stdout line as JSON without exceptions, so a malformed line becomes a
    // discarded value and fails the expectation.
    auto run = [&](const std::string &script) {
        std::string path = host("script.json");
        std::ofstream(path) << script;
        tw::testing::ChildResult r = RunChild({BinPath("logonui"), "--script", path, "--root", root()}, {}, 60000);
        std::vector<Event> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            Event e = Event::parse(line, nullptr, false);
            EXPECT_FALSE(e.is_discarded()) << line;
            lines.push_back(e);
        }
        return std::make_pair(r, lines);
    };
    const std::string fake = GuidText(kFake);
    // The first step picks the scenario and the providers to load; then the steps select, type
    // both fields, wait, submit and wait for a successful LSA call.
    auto [ok, transcript] = run(R"([{"scenario":"logon","only":[")" + fake + R"("]},
        {"select":")" + fake + R"("},
        {"type":{"field":2,"text":"alice"}}, {"type":{"field":3,"text":"Correct#1"}},
        {"wait":{"field":2,"text":"ali","timeout_ms":30000}},
        {"submit":true},
        {"wait":{"event":"lsa","status":"0x00000000","timeout_ms":30000}}])");
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_GE(Find(transcript, {{"event", "provider"}, {"clsid", fake}, {"status", "0x00000000"}}), 0);
    // Seven descriptors: the one provider loaded has seven fields.
    EXPECT_EQ(OfKind(transcript, "descriptor").size(), 7u);
    // The typed password is written as "***" whatever its length, here for nine characters.
    EXPECT_GE(Find(transcript, {{"event", "typed"}, {"field", kPassword}, {"text", "***"}}), 0);
    std::vector<Event> ser = OfKind(transcript, "serialization");
    ASSERT_EQ(ser.size(), 1u);
    std::vector<BYTE> bytes;
    ASSERT_TRUE(logonui::ParseHex(ser[0]["hex"], &bytes));
    // The password itself appears only inside the serialization's bytes.
    EXPECT_EQ(Unpack(bytes).second, "Correct#1");
    ASSERT_FALSE(transcript.empty());
    EXPECT_EQ(transcript.back()["event"], "end");

    // Nothing is submitted, so the 200 ms wait for "lsa" runs out; the program writes a "timeout"
    // event and exits with 1.
    auto [timed_out, partial] = run(R"([{"only":[")" + fake + R"("]}, {"wait":{"event":"lsa","timeout_ms":200}}])");
    EXPECT_EQ(timed_out.exit_code, 1);
    EXPECT_GE(Find(partial, {{"event", "timeout"}, {"waited_for", "lsa"}}), 0);
}

// A script can list what each scenario offers once filters and providers ran: one run per scenario, and only
// its "offered" line.
TEST_F(LogonUiHost, ScriptListsTheTilesEachScenarioOffers) {
    SetDword(Settings(kFake2), W("Scenarios"), 1u << CPUS_UNLOCK_WORKSTATION);
    std::string path = host("offered.json");
    // The first object sets the remote and hypervisor flags; scenarios may be named or given by
    // number, and each gets one "offered" line.
    std::ofstream(path) << R"([{"remote":true,"hypervisor":true},{"offered":["logon","unlock",3]}])";
    tw::testing::ChildResult r = RunChild({BinPath("logonui"), "--script", path, "--root", root()}, {}, 60000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Event> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(Event::parse(line, nullptr, false));
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const Event fake = {{"clsid", GuidText(kFake)}, {"credential", 0}, {"name", "Fake tile"}};
    const Event fake2 = {{"clsid", GuidText(kFake2)}, {"credential", 0}, {"name", "Fake tile"}};
    // Logon is scenario 1 and offers only kFake, since kFake2 takes only unlock (scenario 2),
    // which offers both.
    EXPECT_EQ(lines[0], (Event{{"event", "offered"}, {"scenario", 1}, {"remote", true}, {"tiles", Event::array({fake})}}));
    EXPECT_EQ(lines[1],
              (Event{{"event", "offered"}, {"scenario", 2}, {"remote", true}, {"tiles", Event::array({fake, fake2})}}));
    EXPECT_EQ(lines[2]["scenario"], 3);

    // Opening a fresh ofstream truncates the file, so the earlier script is replaced; an unknown
    // scenario name makes the program exit with 2 and explain on stderr.
    std::ofstream(path) << R"([{"offered":["logon","nowhere"]}])";
    r = RunChild({BinPath("logonui"), "--script", path, "--root", root()}, {}, 60000);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("is not a list of scenarios"), std::string::npos) << r.err;
}

// The terminal mode with commands on stdin (not a terminal: each changed screen is written out in turn).
TEST_F(LogonUiHost, TerminalModeShowsTilesAsTheyLookAndAnswersEachCommand) {
    // Most commands are wrong on purpose: submit before select, a non-number and an out-of-range
    // tile, typing into the title, a non-number field, clicking a box, checking a link and an
    // unknown word; the last submit sends the wrong password.
    const std::string commands =
        "help\nsubmit\nselect abc\nselect 7\nselect 0\ntype 1 x\ntype two x\ntype 2 alice\ntype 3 wrong\nclick 2\n"
        "check 5 on\nfrobnicate\nsubmit\nquit\n";
    // Commands arrive on stdin and output goes to a pipe, so the program writes plain text without
    // cursor control.
    tw::testing::ChildResult r = RunChild({BinPath("logonui"), "--root", root()}, {}, 60000, commands);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << "no cursor control when the output is not a terminal";

    // Every command's answer, and what the tile shows: texts and links as their text, edit boxes with their
    // label as the hint, the password as stars, the submit button beside its field.
    for (const char *shown : {"FIELD is the number in brackets before a field of the selected tile",
                              "submit: no tile is selected (select N first)", "select: which tile?",
                              "select 7: no such tile", " > 0  Fake tile",
                              "[1] Fake tile\n", "type: [1] is not an edit box of the selected tile",
                              "type: give FIELD TEXT", "[2] User name: alice  (focused)\n", "[3] Password: *****\n",
                              "[4] \u2192 submit button, beside [3]\n", "[5] link: Approve\n", "[6] users: ",
                              "click: [2] is not a link of the selected tile",
                              "check: [5] is not a checkbox of the selected tile",
                              "frobnicate: unknown command (help lists them)", "report: Logon failed 0xC000006D"}) {
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown;
    }
    EXPECT_EQ(r.out.find("[3] Password: wrong"), std::string::npos);
    // The labels of the title, status and image fields are never shown; their content is shown as
    // text.
    for (const char *label : {"Title", "Status", "Image"}) EXPECT_EQ(r.out.find(label), std::string::npos) << label;

    // A screen is written only when it changed.
    std::vector<std::string> screens;
    // The output is cut at each "Tiles:\n" header, so every piece is one written screen.
    for (size_t at = r.out.find("Tiles:\n"); at != std::string::npos;) {
        size_t next = r.out.find("Tiles:\n", at + 1);
        screens.push_back(r.out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    // At least ten screens are required, and no two in a row may be the same.
    ASSERT_GE(screens.size(), 10u);
    for (size_t i = 1; i < screens.size(); ++i) EXPECT_NE(screens[i], screens[i - 1]) << "screen " << i;
}

}  // namespace
