// The certificate dialogs (pal/cryptui.h).
#pragma once
#include <windows.h>
#include <wincrypt.h>
#include "pal/cryptui.h"
