#pragma once
#include <windows.h>
#include "pal/rpc.h"
