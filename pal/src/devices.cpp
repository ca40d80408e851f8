// Configuration manager: the device nodes of the machine's smart-card readers (pal/devices.h).
#include <vector>

#include "internal/keystore.h"
#include "internal/utf.h"
#include "pal/devices.h"

namespace {

namespace ks = pal::keystore;

// Handle of the root node. CM_Locate_DevNodeW returns it for an empty id, and
// CM_Get_DevNode_Status reports it as started with no problem.
constexpr DEVINST kRoot = 1;
// For example, card 3 gets node 0x103. CM_Get_DevNode_Status refuses any handle below this other
// than the root.
constexpr DEVINST kFirstCard = 0x100;  // a card's node is this plus its number
// Status bits shared by every present card. CM_Get_DevNode_Status adds DN_STARTED, or
// DN_HAS_PROBLEM when the card has a problem number.
constexpr ULONG kNodeStatus = DN_ROOT_ENUMERATED | DN_DRIVER_LOADED | DN_NT_ENUMERATOR | DN_NT_DRIVER | DN_DISABLEABLE;

}  // namespace

PALAPI CONFIGRET CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags) {
    if (!pdnDevInst) return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    // The output was already cleared, so a refused flag still leaves 0 in *pdnDevInst.
    if (ulFlags & ~static_cast<ULONG>(CM_LOCATE_DEVNODE_BITS)) return CR_INVALID_FLAG;
    // A null or empty device id locates the root rather than a card.
    if (!pDeviceID || !*pDeviceID) {
        *pdnDevInst = kRoot;
        return CR_SUCCESS;
    }
    ks::Card card;
    if (ks::find_card(pal::wview(pDeviceID), &card) != ERROR_SUCCESS) return CR_NO_SUCH_DEVNODE;
    // A card the keystore knows but that is not present is found only when
    // CM_LOCATE_DEVNODE_PHANTOM is passed.
    if (!card.present && !(ulFlags & CM_LOCATE_DEVNODE_PHANTOM)) return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = kFirstCard + static_cast<DEVINST>(card.number);
    return CR_SUCCESS;
}

PALAPI CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags) {
    if (!pulStatus || !pulProblemNumber) return CR_INVALID_POINTER;
    *pulStatus = 0;
    *pulProblemNumber = 0;
    if (ulFlags) return CR_INVALID_FLAG;
    if (dnDevInst == kRoot) {
        *pulStatus = DN_DRIVER_LOADED | DN_STARTED | DN_NT_ENUMERATOR | DN_NT_DRIVER;
        return CR_SUCCESS;
    }
    // Between the root and the first card node, no handle is valid.
    if (dnDevInst < kFirstCard) return CR_INVALID_DEVINST;
    std::vector<ks::Card> cards;
    ks::list_cards(&cards);
    for (const ks::Card &c : cards) {
        if (kFirstCard + static_cast<DEVINST>(c.number) != dnDevInst) continue;
        // A matching card that is absent ends the search and gets the same CR_NO_SUCH_DEVINST as a
        // handle that matches no card.
        if (!c.present) break;
        *pulStatus = kNodeStatus | (c.problem ? DN_HAS_PROBLEM : DN_STARTED);
        *pulProblemNumber = c.problem;
        return CR_SUCCESS;
    }
    return CR_NO_SUCH_DEVINST;
}
