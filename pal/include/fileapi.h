// The file API lives in <windows.h> here.
#pragma once

#include <windows.h>
