#pragma once
#include <windows.h>
#include "pal/accounts.h"
