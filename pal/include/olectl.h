// OLE controls (olectl.h): the connection-point error codes.
#pragma once

#include <ocidl.h>

#define CONNECT_E_NOCONNECTION _HR(0x80040200L)
#define CONNECT_E_ADVISELIMIT _HR(0x80040201L)
#define CONNECT_E_CANNOTCONNECT _HR(0x80040202L)
