// LoadLibrary, GetProcAddress, module handles and resources (pal/module.h).
#pragma once
#include <windows.h>
