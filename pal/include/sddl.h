#pragma once
#include <windows.h>
#include "pal/security.h"
#include "pal/accounts.h"
