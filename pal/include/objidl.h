// IStream, IStorage and streams on global memory (pal/gdi.h, pal/ole.h).
#pragma once
#include <windows.h>
#include "pal/ole.h"
#include "pal/gdi.h"
