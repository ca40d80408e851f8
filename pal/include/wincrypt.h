#pragma once
#include <windows.h>
#include "pal/dpapi.h"
#include "pal/certs.h"
