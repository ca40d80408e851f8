#pragma once
#include <windows.h>
#include "pal/security.h"
