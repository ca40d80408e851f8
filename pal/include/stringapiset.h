// Code-page conversion and ordinal comparison (MultiByteToWideChar, WideCharToMultiByte, CompareStringOrdinal).
#pragma once

#include "pal/text.h"
