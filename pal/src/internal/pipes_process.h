// What other facilities use from the process facility's process handles.
#pragma once

#include "pal/pipes.h"
#include "wide_string.h"

namespace pal {

// The account (env PAL_ACCOUNT, default "SYSTEM") of the process behind a handle from OpenProcess or
// GetCurrentProcess(); false with ERROR_INVALID_HANDLE for other handles, ERROR_INVALID_PARAMETER when the
// process has ended.
bool process_handle_account(HANDLE process, WString *account);

}  // namespace pal
