// The external browser client: when it is installed, the page is shown in its process and its answer comes
// back through a registry value.
#pragma once

#include <windows.h>

#include "BrowserWindow.h"
#include "wide_string.h"

// True when the Program Files folder resolves and the client's program there is an existing file.
bool IsBrowserClientInstalled();

// Starts the client with the address and the title, waits for it and maps its answer: "success" 0, nothing
// E_ABORT, anything else 1; 1 also when the address is unsafe or the client cannot be started.
MfaWindowResult LaunchBrowser(const WString &address, const WString &title);

// The text of the hand-shake value of that name, up to its first terminating character; empty when it
// cannot be read.
WString ReadBrowserResponse(const WString &valueName);
