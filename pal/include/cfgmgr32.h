#pragma once
#include <windows.h>
#include "pal/devices.h"
