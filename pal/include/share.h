// The sharing modes of _wfsopen (_SH_DENYNO, ...): declared with the files facility (pal/files.h).
#pragma once
#include <windows.h>
#include "pal/files.h"
