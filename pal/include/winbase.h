#pragma once
#include <windows.h>
#include "pal/accounts.h"
#include "pal/profile.h"
