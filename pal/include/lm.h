#pragma once
#include <windows.h>
#include "lmcons.h"
#include "pal/accounts.h"
