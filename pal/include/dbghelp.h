// Minidumps (pal/diagnostics.h, which also carries FormatMessage and MessageBox).
#pragma once

#include <windows.h>

#include "pal/diagnostics.h"
