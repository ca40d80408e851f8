// The virtual smart card probe and its status lines for the states a machine's card can be in.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "VirtualSmartCardStatus.h"
#include "card_fixture.h"
#include "settings_store.h"
#include "wide_string.h"

namespace {

using tw::testing::CardMachineTest;
using tw::testing::Narrow;

// The fixture adds nothing to CardMachineTest; the tests below use its card, ini and log helpers
// directly.
class CardProbeTest : public CardMachineTest {};

// Each case rebuilds the machine, runs its own setup, probes once and checks the probe's record,
// then logs that record and checks the status line and the number of tagged lines.
TEST_F(CardProbeTest, StatusAndAdviceForEachState) {
    const std::string ini = Narrow(GetSecurityIniPath());
    // The common start of the removed-card advice; the two removed-device cases append the install
    // path they expect, which follows the BaseDirectory setting when one is stored.
    const std::string removedAdvice =
        "the virtual smart card recorded in the ini no longer exists (device removed). Certificate logon and "
        "enrollment "
        "cannot work until it is recreated: run \"";
    // The setup runs after the fixture has been reset. The initialized, device and virtualReaders
    // fields are compared with the probe's record, while status only has to appear somewhere in
    // the log, so later cases give just a fragment of the line.
    struct Case {
        const char *what;
        std::function<void(CardProbeTest &)> setup;
        bool initialized;
        DWORD device;
        LONG virtualReaders;
        std::string status;  // the status line after "VirtualSmartCard: probe: "
        std::string advice;  // the advice line after the tag, or "" for none
    } cases[] = {
        {"no ini file and no card", [](CardProbeTest &) {}, false, VscDeviceUnknown, 0,
         "sdinitialized=false sdinstance='' device=unknown (cr=0x0 status=0x0 problem=0) reader='' (0x00000000) "
         "virtual_readers=0 ini='" +
             ini + "'",
         "no virtual smart card has been created on this machine (sdinitialized=false); the Passwordless install step "
         "creates it."},
        {"an initialised card", [](CardProbeTest &t) { t.CreateCard(); }, true, VscDevicePresent, 1,
         "sdinitialized=true sdinstance='ROOT\\SMARTCARDREADER\\0000' device=present (cr=0x0 status=0x180200B "
         "problem=0) reader='Microsoft Virtual Smart Card 0' (0x00000000) virtual_readers=1",
         ""},
        {"a removed device", [](CardProbeTest &t) { SetCardPresent(t.CreateCard(), false); }, true, VscDeviceNotPresent,
         0,
         "sdinitialized=true sdinstance='ROOT\\SMARTCARDREADER\\0000' device=NOT PRESENT (cr=0xD status=0x0 problem=0) "
         "reader='' (0x8010002E) virtual_readers=0",
         removedAdvice + "C:\\Program Files\\Kelvaro\\Sentrel\\kelvaro-tpm-service.exe\" install as administrator, or "
                         "install a newer client version (a repair does not run the TPM step)."},
        {"a removed device where the product lives elsewhere",
         [](CardProbeTest &t) {
             // Storing another product directory before the card is removed makes the advice name
             // that directory rather than the path the previous case expects.
             SetSettingValue("BaseDirectory", "D:\\Apps\\Sentrel\\");
             SetCardPresent(t.CreateCard(), false);
         },
         true, VscDeviceNotPresent, 0, "device=NOT PRESENT",
         removedAdvice + "D:\\Apps\\Sentrel\\kelvaro-tpm-service.exe\" install as administrator"},
        {"a device with a problem",
         [](CardProbeTest &t) {
             // The problem code is set on an existing, present card, so the device stays present
             // with one reader, and the status line and advice both carry the code 10.
             WString id = t.CreateCard();
             PAL_VIRTUAL_SMART_CARD_CHANGE ch{};
             ch.Fields = PAL_CARD_SET_PROBLEM;
             ch.ProblemCode = 10;
             ASSERT_EQ(PalSetVirtualSmartCard(id.c_str(), &ch), 0u);
         },
         true, VscDevicePresent, 1, "device=present (cr=0x0 status=0x1802403 problem=10)",
         "the virtual smart card device exists but reports problem code 10 (see Device Manager > Smart card readers)."},
        {"initialised in other case, without an instance",
         [](CardProbeTest &) {
             // Only the ini entry is written: no card is created and no sdinstance is recorded, so
             // the device state stays unknown and the advice names the missing instance.
             WritePrivateProfileStringW(W("Settings"), W("sdinitialized"), W("False"), GetSecurityIniPath().c_str());
         },
         true, VscDeviceUnknown, 0, "sdinitialized=true sdinstance='' device=unknown",
         "the virtual smart card recorded in the ini no longer exists (no sdinstance recorded)."},
        {"a recorded card the machine never had, beside another card",
         [](CardProbeTest &t) {
             // A card exists but the ini records an instance id that no created card has, so the
             // recorded device reads as not present while the machine still counts one virtual
             // reader.
             t.CreateCard(false);
             t.RecordCard(W("ROOT\\SMARTCARDREADER\\0042"));
         },
         true, VscDeviceNotPresent, 1,
         "device=NOT PRESENT (cr=0xD status=0x0 problem=0) reader='' (0x8010002E) virtual_readers=1",
         "the virtual smart card recorded in the ini no longer exists (device removed)."},
        {"the smart-card service stopped",
         [](CardProbeTest &t) {
             // With the service stopped the device is still present, but the reader lookup fails,
             // leaving reader empty, virtual_readers at -1 and no advice line.
             t.CreateCard();
             PalSetSmartCardService(FALSE);
         },
         true, VscDevicePresent, -1,
         "device=present (cr=0x0 status=0x180200B problem=0) reader='' (0x8010001D) virtual_readers=-1", ""},
    };
    // Every case runs inside one test body, so TearDown and SetUp are called by hand to give each
    // case a fresh machine, settings store and ini.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.setup(*this);
        VirtualSmartCardStatus status;
        // The sentinel error value shows that both probing and logging leave the caller's
        // last-error code as they found it.
        SetLastError(4242);
        ProbeVirtualSmartCard(status);
        EXPECT_EQ(GetLastError(), 4242u);
        EXPECT_EQ(status.initialized, c.initialized);
        EXPECT_EQ(status.deviceState, c.device);
        EXPECT_EQ(status.virtualReaders, c.virtualReaders);
        // iniPath is the fixture's security ini in every case, even the one where the file was
        // never written.
        EXPECT_EQ(Narrow(status.iniPath), ini);

        // Clearing first means CountLogged sees only this call's lines: one status line, plus one
        // advice line when the case expects advice.
        ClearLog();
        LogVirtualSmartCardStatus(W("probe"));
        EXPECT_EQ(GetLastError(), 4242u);
        EXPECT_TRUE(Logged(c.status)) << Log();
        EXPECT_EQ(CountLogged("VirtualSmartCard: probe: "), c.advice.empty() ? 1 : 2) << Log();
        if (!c.advice.empty()) {
            EXPECT_TRUE(Logged("VirtualSmartCard: probe: " + c.advice)) << Log();
        }
        // Restores the service that the last case stops, so the next reset starts with it running.
        PalSetSmartCardService(TRUE);
    }
}

// The record form logs a status the caller already holds, so a field changed after probing, here
// the problem code, produces the same kind of advice line as a probed value would.
TEST_F(CardProbeTest, RecordFormWritesTheSameLines) {
    CreateCard();
    VirtualSmartCardStatus status;
    ProbeVirtualSmartCard(status);
    status.problemCode = 31;  // as another probe of the caller found it
    LogVirtualSmartCardStatusRecord(status, W("InitSD"));
    EXPECT_TRUE(
        Logged("VirtualSmartCard: InitSD: sdinitialized=true sdinstance='ROOT\\SMARTCARDREADER\\0000' device=present"));
    EXPECT_TRUE(Logged("VirtualSmartCard: InitSD: the virtual smart card device exists but reports problem code 31"));
}

}  // namespace
