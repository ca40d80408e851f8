// Shell folders: SHGetKnownFolderPath, SHGetFolderPath, SHCreateDirectoryEx and the FOLDERID values; the shell's
// GUIDs (shlguid.h) come with it, as they do with the SDK's.
#pragma once

#include <windows.h>

#include "knownfolders.h"
#include "shlguid.h"
