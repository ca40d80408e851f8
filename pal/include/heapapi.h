#pragma once
#include <windows.h>
#include "pal/heap.h"
