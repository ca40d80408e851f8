// Classes pal serves itself when the registry names no in-process server for them.
#pragma once

#include "pal/com.h"

namespace pal {

// S_OK with the class object for riid; REGDB_E_CLASSNOTREG when pal has no such class (or the machine
// switched it off).
HRESULT builtin_class_object(REFCLSID rclsid, REFIID riid, void **ppv);

// Each facility's classes, with the same contract; builtin_class_object asks them in turn.
HRESULT netlist_class_object(REFCLSID rclsid, REFIID riid, void **ppv);
HRESULT imaging_class_object(REFCLSID rclsid, REFIID riid, void **ppv);

}  // namespace pal
