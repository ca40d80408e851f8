// Imaging component declarations (pal/imaging.h).
#pragma once
#include <windows.h>
#include "pal/imaging.h"
