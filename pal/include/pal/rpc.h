// RPC's UUID helpers (rpc.h, rpcdce.h): new random UUIDs and their text. They are GUIDs: the functions live
// with COM's (com/guid.cpp).
//
// They return an RPC_STATUS and leave the thread's last error alone.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

typedef GUID UUID;
typedef LONG RPC_STATUS;
typedef WCHAR *RPC_WSTR;
typedef unsigned char *RPC_CSTR;

#define RPC_S_INVALID_ARG ERROR_INVALID_PARAMETER
#define RPC_S_OUT_OF_MEMORY ERROR_OUTOFMEMORY

// A random (version 4) UUID; RPC_S_OK. RPC_S_INVALID_ARG for NULL.
PALAPI RPC_STATUS UuidCreate(UUID *Uuid);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case, in a new string freed with RpcStringFree.
PALAPI RPC_STATUS UuidToStringW(const UUID *Uuid, RPC_WSTR *StringUuid);
PALAPI RPC_STATUS UuidToStringA(const UUID *Uuid, RPC_CSTR *StringUuid);
// The text form above (either case; NULL is the nil UUID); RPC_S_INVALID_STRING_UUID otherwise.
PALAPI RPC_STATUS UuidFromStringW(RPC_WSTR StringUuid, UUID *Uuid);
// Frees a string of UuidToString and sets *String to NULL (NULL is fine).
PALAPI RPC_STATUS RpcStringFreeW(RPC_WSTR *String);
PALAPI RPC_STATUS RpcStringFreeA(RPC_CSTR *String);

#define UuidToString UuidToStringW
#define UuidFromString UuidFromStringW
#define RpcStringFree RpcStringFreeW
