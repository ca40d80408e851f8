// Classes pal serves itself when the registry names no in-process server for them (internal/com_object.h keeps
// the table; each facility adds its classes).
#pragma once

#include "pal/com.h"

namespace pal {

// S_OK with the class object for riid; REGDB_E_CLASSNOTREG when pal has no such class (or the machine switched
// it off); E_ACCESSDENIED for a class that needs an elevated caller when this process is not elevated.
HRESULT builtin_class_object(REFCLSID rclsid, REFIID riid, void **ppv);

}  // namespace pal
