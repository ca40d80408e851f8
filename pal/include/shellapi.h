// ShellExecuteExW and CommandLineToArgvW (the process facility).
#pragma once
#include <windows.h>
#include "pal/process.h"
