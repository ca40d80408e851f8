// The configuration manager's device nodes of the machine's smart-card readers: found by instance id, with their
// status and problem number from the card's state.
#include <gtest/gtest.h>

#include <functional>

#include <windows.h>
#include <cfgmgr32.h>
#include <winscard.h>

#include "machine_fixture.h"
#include "wide_string.h"

namespace {

using tw::testing::MachineTest;

// Every test here starts on a fresh machine from MachineTest, so the cards made by MakeCard exist
// only for that test.
class Devices : public MachineTest {
protected:
    // Creates a virtual smart card with a fixed PIN and the given presence and problem code, and
    // returns the instance id that the call writes into a 64-character buffer. A nonzero result
    // only records a failure, so the test goes on.
    WString MakeCard(BOOL present, DWORD problem) {
        PAL_VIRTUAL_SMART_CARD c{};
        c.Pin = reinterpret_cast<const BYTE *>("30571948");
        // The count is the eight digit characters, without the terminating zero.
        c.cbPin = 8;
        c.Present = present;
        c.ProblemCode = problem;
        WCHAR id[64];
        EXPECT_EQ(PalCreateVirtualSmartCard(&c, id, 64), 0u);
        return id;
    }
};

TEST_F(Devices, NodesAnswerFromTheCardsState) {
    // Three cards cover a started node, a node with a problem, and a card that is not present.
    WString ok = MakeCard(TRUE, 0), broken = MakeCard(TRUE, CM_PROB_FAILED_START), gone = MakeCard(FALSE, 0);
    // These are the status bits that every found node reports, before DN_STARTED or DN_HAS_PROBLEM
    // is added.
    const ULONG base = DN_ROOT_ENUMERATED | DN_DRIVER_LOADED | DN_NT_ENUMERATOR | DN_NT_DRIVER | DN_DISABLEABLE;
    struct Row {
        const char *what;
        WString id;
        ULONG flags;
        CONFIGRET locate;
        CONFIGRET status;
        ULONG bits, problem;
    } rows[] = {
        {"a working card", ok, CM_LOCATE_DEVNODE_NORMAL, CR_SUCCESS, CR_SUCCESS, base | DN_STARTED, 0},
        {"any case", u"root\\SmartCardReader\\0000", CM_LOCATE_DEVNODE_NORMAL, CR_SUCCESS, CR_SUCCESS, base | DN_STARTED, 0},
        {"a card with a problem", broken, CM_LOCATE_DEVNODE_NORMAL, CR_SUCCESS, CR_SUCCESS, base | DN_HAS_PROBLEM,
         CM_PROB_FAILED_START},
        {"a card not present", gone, CM_LOCATE_DEVNODE_NORMAL, CR_NO_SUCH_DEVNODE, 0, 0, 0},
        {"a card not present, phantoms too", gone, CM_LOCATE_DEVNODE_PHANTOM, CR_SUCCESS, CR_NO_SUCH_DEVINST, 0, 0},
        {"an unknown instance", u"ROOT\\SMARTCARDREADER\\0099", CM_LOCATE_DEVNODE_NORMAL, CR_NO_SUCH_DEVNODE, 0, 0, 0},
        {"other flags", ok, 0x10, CR_INVALID_FLAG, 0, 0, 0},
    };
    // The status call runs only for rows whose locate succeeds. A row whose locate fails keeps
    // zero in its status fields, and those fields are never read.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SetLastError(4242);  // the configuration manager answers through its result only
        // The handle and the status outputs start at 0x77, so each check also shows that the call
        // wrote them. A failed locate must clear the handle to 0.
        DEVINST dn = 0x77;
        ASSERT_EQ(CM_Locate_DevNodeW(&dn, const_cast<WCHAR *>(r.id.c_str()), r.flags), r.locate);
        EXPECT_EQ(GetLastError(), 4242u);
        if (r.locate != CR_SUCCESS) {
            EXPECT_EQ(dn, 0u);
            continue;
        }
        ULONG status = 0x77, problem = 0x77;
        // For the absent card found with CM_LOCATE_DEVNODE_PHANTOM, the status call fails but must
        // still leave 0 in both outputs.
        EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, dn, 0), r.status);
        EXPECT_EQ(status, r.bits);
        EXPECT_EQ(problem, r.problem);
    }

    ULONG status = 0, problem = 0;
    DEVINST root = 0;
    // A null instance id locates the root node, which answers a status query.
    EXPECT_EQ(CM_Locate_DevNodeW(&root, nullptr, 0), CR_SUCCESS);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, root, 0), CR_SUCCESS);
    EXPECT_EQ(CM_Locate_DevNodeW(nullptr, nullptr, 0), CR_INVALID_POINTER);
    // The value 7 was never returned by a locate call, so it is not a valid node handle.
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 7, 0), CR_INVALID_DEVINST);
    EXPECT_EQ(CM_Get_DevNode_Status(nullptr, &problem, root, 0), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, root, 1), CR_INVALID_FLAG);

    // A node found before its card went away no longer answers.
    DEVINST dn = 0;
    // Flags 0 is the same as CM_LOCATE_DEVNODE_NORMAL.
    ASSERT_EQ(CM_Locate_DevNodeW(&dn, const_cast<WCHAR *>(ok.c_str()), 0), CR_SUCCESS);
    ASSERT_EQ(PalRemoveVirtualSmartCard(ok.c_str()), 0u);
    // The handle stays in hand, but the lookup behind it now fails, because the card is gone.
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, dn, 0), CR_NO_SUCH_DEVINST);
}

}  // namespace
