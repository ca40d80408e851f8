// Configuration manager (cfgmgr32.h): device nodes of the machine's devices, which are its smart-card readers
// (pal/smartcard.h). A card's device instance id names its node; a card that is not present has no node.
//
// The functions return a CONFIGRET and leave the thread's last error alone.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

typedef DWORD DEVINST, DEVNODE, *PDEVINST, *PDEVNODE;
typedef DWORD CONFIGRET;
typedef WCHAR *DEVINSTID_W;

#define CR_SUCCESS 0x00000000
#define CR_DEFAULT 0x00000001
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_INVALID_DEVINST CR_INVALID_DEVNODE
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE
#define CR_INVALID_DEVICE_ID 0x0000001E

#define CM_LOCATE_DEVNODE_NORMAL 0x00000000
#define CM_LOCATE_DEVNODE_PHANTOM 0x00000001
#define CM_LOCATE_DEVNODE_CANCELREMOVE 0x00000002
#define CM_LOCATE_DEVNODE_NOVALIDATION 0x00000004
#define CM_LOCATE_DEVNODE_BITS 0x00000007

// Status bits of a node
#define DN_ROOT_ENUMERATED 0x00000001
#define DN_DRIVER_LOADED 0x00000002
#define DN_STARTED 0x00000008
#define DN_HAS_PROBLEM 0x00000400
#define DN_DISABLEABLE 0x00002000
#define DN_NT_ENUMERATOR 0x00800000
#define DN_NT_DRIVER 0x01000000

// A few problem numbers
#define CM_PROB_FAILED_START 0x0000000A
#define CM_PROB_DISABLED 0x00000016
#define CM_PROB_FAILED_POST_START 0x0000002B

// The node of an instance id (case ignored; NULL or "" is the root). CR_NO_SUCH_DEVNODE when no card has it or,
// without CM_LOCATE_DEVNODE_PHANTOM, when its card is not present; CR_INVALID_POINTER for pdnDevInst NULL;
// CR_INVALID_FLAG for other flag bits.
PALAPI CONFIGRET CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags);
// A present card's node: DN_ROOT_ENUMERATED | DN_DRIVER_LOADED | DN_NT_ENUMERATOR | DN_NT_DRIVER |
// DN_DISABLEABLE, with DN_STARTED, or DN_HAS_PROBLEM and its problem number. CR_NO_SUCH_DEVINST for a node whose
// card is not present (any more); CR_INVALID_DEVINST for a value that names no node; CR_INVALID_POINTER for NULL
// outputs; CR_INVALID_FLAG for flags.
PALAPI CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags);

#define CM_Locate_DevNode CM_Locate_DevNodeW
