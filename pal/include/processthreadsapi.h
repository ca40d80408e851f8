// Windows header name for the sync facility.
#pragma once
#include "pal/sync.h"
