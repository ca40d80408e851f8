// OLE declarations (pal/ole.h).
#pragma once
#include <windows.h>
#include "pal/ole.h"
