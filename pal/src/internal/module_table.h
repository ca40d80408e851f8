// The module facility's table of loaded modules, shared by its loader and its resource functions.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pal/module.h"
#include "wide_string.h"

namespace pal::mod {

// One resource as FindResource sees it; an HRSRC is the address of one of these.
struct Resource {
    WORD type_id = 0;
    WString type_name;  // upper case; empty for an integer type
    WORD name_id = 0;
    WString name;       // upper case; empty for an integer name
    const BYTE *data = nullptr;
    DWORD size = 0;
};

struct Module {
    uintptr_t base = 0;      // the HMODULE value: the load address
    void *dl = nullptr;      // dlopen handle
    std::string host;        // host file
    WString win;             // the name GetModuleFileName reports (image: computed per call)
    int refs = 0;
    bool pinned = false;     // process image, modules found by address, GET_MODULE_HANDLE_EX_FLAG_PIN
    bool attached = false;   // DllMain has had DLL_PROCESS_ATTACH
    bool image = false;

    bool resources_read = false;
    std::vector<Resource> resources;                 // built once; never resized afterwards
    std::vector<std::unique_ptr<BYTE[]>> string_blocks;  // RT_STRING blocks made from the string table
};

// The loader lock: held while the table changes and while DllMain runs (as Windows holds its loader
// lock), recursive so that DllMain may call back into the loader.
std::recursive_mutex &loader_lock();

// The module behind h (NULL: the process image), or null. Caller holds loader_lock().
Module *find_module(HMODULE h);

// A symbol exported by the module itself (not by the libraries it links), or null.
void *module_export(Module &m, const char *name);

// Upper-cases ASCII letters, as resource and module names compare.
WString upper(WStringView s);

}  // namespace pal::mod
