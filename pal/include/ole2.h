// COM declarations (pal/com.h).
#pragma once
#include <windows.h>
