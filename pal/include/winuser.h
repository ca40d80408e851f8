#pragma once
#include <windows.h>
#include "pal/msgqueue.h"
#include "pal/window.h"
