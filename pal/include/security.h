// Security support provider names (NEGOSSP_NAME_A, ...): declared with the LSA logon facility (pal/logon.h).
// Windows code defines SECURITY_WIN32 before it includes this header; pal needs no such choice.
#pragma once
#include <windows.h>
#include "pal/logon.h"
