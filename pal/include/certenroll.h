// Certificate enrolment: see pal/certenroll.h.
//
// This copy also stands in for the Windows SDK's when the system's code is compiled against MinGW-w64's Windows
// headers, whose certenroll.h has the enumerations only; there __uuidof comes from MinGW-w64's template and the
// GUIDs are declared, not defined (nothing is linked).
#pragma once

#include <windows.h>
#include <oleauto.h>

#ifndef PAL_DECLARE_UUIDOF_GUID
#define PAL_DECLARE_UUIDOF_GUID(type, guid) \
    extern "C++" {                          \
    template <> inline const GUID &__mingw_uuidof<type>() { return guid; } \
    template <> inline const GUID &__mingw_uuidof<type *>() { return guid; } \
    }
#endif

#include "pal/certenroll.h"
