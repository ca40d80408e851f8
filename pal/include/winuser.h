#pragma once
#include <windows.h>
#include "pal/msgqueue.h"
