#pragma once
#include <windows.h>
#include "pal/bcrypt.h"
