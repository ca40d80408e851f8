// The tile LogonUI selects first: the administrator's DefaultProvider ("qr" or "push") written over LogonUI's
// memory of the provider used last.
#pragma once

#include <windows.h>

// Reads DefaultProvider and, when it names the QR or push tile, calls ClearLastCP with its class id.
void ApplyDefaultProvider();

// Writes the class id (with braces) to LastLoggedOnProvider and to every REG_SZ value under UserTile.
void ClearLastCP(LPCWSTR classId);
