// GetSystemDefaultUILanguage and LCIDToLocaleName (the machine identity facility, pal/sysinfo.h).
#pragma once
#include <windows.h>
