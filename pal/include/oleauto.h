// COM declarations (pal/com.h) and VARIANT conversion (pal/ole.h).
#pragma once
#include <windows.h>
#include "pal/ole.h"
