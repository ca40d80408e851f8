// Windows header name for threads (the sync facility) and processes (the process facility).
#pragma once
#include "pal/sync.h"
#include "pal/process.h"
