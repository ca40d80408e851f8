#pragma once
#include <windows.h>
#include "pal/pipes.h"
#include "pal/process.h"
