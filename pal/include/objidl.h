// IStream and streams on global memory (pal/gdi.h).
#pragma once
#include <windows.h>
#include "pal/gdi.h"
