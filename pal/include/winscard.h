#pragma once
#include <windows.h>
#include "pal/smartcard.h"
