#pragma once
#include <windows.h>
#include "pal/credentials.h"
