#pragma once
#include <windows.h>
#include "pal/winsock.h"
