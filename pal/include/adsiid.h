#pragma once
#include <windows.h>
#include "pal/directory.h"
