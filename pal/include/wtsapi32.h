#pragma once
#include <windows.h>
#include "pal/wts.h"
