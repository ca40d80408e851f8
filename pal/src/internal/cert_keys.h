// Where certificates and the CSP facility meet. A certificate context can hold an open provider handle for its key
// (CERT_KEY_CONTEXT_PROP_ID, or CERT_KEY_PROV_HANDLE_PROP_ID); the context owns that reference and gives it back when
// the property is replaced or deleted and when the context is freed, through csp_release_provider.
#pragma once

#include "pal/types.h"

namespace pal {

// Releases one reference to a provider handle, as CryptReleaseContext(prov, 0) does. The CSP facility defines it
// (csp/bridge.cpp); in a build without that facility (a weak declaration), a held handle is only forgotten.
void csp_release_provider(HCRYPTPROV prov) __attribute__((weak));

}  // namespace pal
