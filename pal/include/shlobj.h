// Shell folders: SHGetKnownFolderPath, SHGetFolderPath, SHCreateDirectoryEx and the FOLDERID values.
#pragma once

#include <windows.h>

#include "knownfolders.h"
