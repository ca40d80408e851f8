// What other pal facilities need from the module facility: a module's embedded resources by handle.
#pragma once

#include <string>

#include "pal/module.h"

namespace pal {

// The bytes of a module's resource (hModule NULL: the process image). The bytes stay valid while the
// module stays loaded. False with the last error set as FindResourceW sets it.
bool module_resource(HMODULE hModule, LPCWSTR type, LPCWSTR name, const BYTE **data, DWORD *size);

// The host file of a loaded module (hModule NULL: the process image's host file); empty when hModule is
// not a loaded module.
std::string module_host_file(HMODULE hModule);

}  // namespace pal
