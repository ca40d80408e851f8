#pragma once
#include <windows.h>
#include "pal/dpapi.h"
#include "pal/csp.h"
#include "pal/certs.h"
#include "pal/certencode.h"
#include "pal/certstore.h"
#include "pal/certchain.h"
