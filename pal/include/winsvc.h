#pragma once
#include <windows.h>
#include "pal/services.h"
