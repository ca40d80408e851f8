// ETW provider API.
#pragma once

#include <windows.h>

#include "pal/etw.h"
