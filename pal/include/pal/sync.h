// filled by its facility
#pragma once
#include "pal/core.h"
