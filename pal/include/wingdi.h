// GDI declarations (pal/gdi.h).
#pragma once
#include <windows.h>
#include "pal/gdi.h"
