#pragma once
#include <windows.h>
#include "pal/certenroll.h"
