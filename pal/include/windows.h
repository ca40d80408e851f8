// The Windows API as the system's code sees it on Linux.
#pragma once

#include <cstring>

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/text.h"
#include "pal/format.h"
#include "pal/time.h"
#include "pal/sync.h"
#include "pal/files.h"
#include "pal/pipes.h"
#include "pal/process.h"
#include "pal/registry.h"
#include "pal/sysinfo.h"
#include "pal/heap.h"
#include "pal/module.h"
#include "pal/com.h"
#include "pal/accounts.h"
#include "pal/profile.h"
#include "pal/dpapi.h"
#include "pal/gdi.h"
#include "pal/diagnostics.h"
#include "pal/services.h"
