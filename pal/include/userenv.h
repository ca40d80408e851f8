// CreateEnvironmentBlock / DestroyEnvironmentBlock (the process facility).
#pragma once
#include <windows.h>
#include "pal/process.h"
