// What other facilities use from the session table: which account is signed in to a session (for the user token
// of WTSQueryUserToken and the like).
#pragma once

#include "pal/types.h"
#include "wide_string.h"

namespace pal {

// The account signed in to the session (as recorded: "DOMAIN\\user" or "user"); ERROR_NO_TOKEN when nobody is,
// ERROR_CTX_WINSTATION_NOT_FOUND for a session the machine does not have.
DWORD session_account(DWORD session_id, WString *account);

}  // namespace pal
