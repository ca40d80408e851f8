// ETW trace sessions (pal/tracesession.h).
#pragma once

#include <windows.h>

#include "pal/tracesession.h"
