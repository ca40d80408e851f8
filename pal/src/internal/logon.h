// The authentication packages this process's LSA knows, for the LSA calls that work on a package id.
#pragma once

#include <string>

#include "pal/logon.h"

namespace pal {

struct AuthPackage {
    std::string name;
    ULONG id = 0;
    void *context = nullptr;  // what PalRegisterAuthenticationPackage was given (null for the built-in ones)
    PAL_AUTH_PACKAGE_FUNCTIONS functions{};  // what a registered package implements (none for the built-in ones)
    bool builtin = false;
};

// The package with this id; false when there is none.
bool auth_package(ULONG id, AuthPackage *out);

}  // namespace pal
