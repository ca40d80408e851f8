// What the other certificate files use of the stores: writing a context's properties through to its store, and the
// certificates of the machine's and the current user's system stores for the chain engine.
#pragma once

#include <string_view>
#include <vector>

#include "certs/cert.h"
#include "pal/certstore.h"

namespace pal::certs {

// Whether the context belongs to a store that keeps its certificates on disk, and whether that store was opened
// read-only.
bool store_persists(Cert *c);
bool store_read_only(Cert *c);
// Writes the context's properties to its store's files (ERROR_SUCCESS when it is in no such store).
DWORD store_write_props(Cert *c);

// The certificates of a system store as they are on disk now (a user's Root and CA with the machine's), each a new
// record with one reference that the caller releases; empty when the store does not exist. location is
// CERT_SYSTEM_STORE_LOCAL_MACHINE or CERT_SYSTEM_STORE_CURRENT_USER (the calling thread's effective account).
std::vector<Cert *> system_store_certs(DWORD location, std::string_view name);
// The certificates of an open store, each with a reference taken; empty for a handle that is not one.
std::vector<Cert *> store_certs(HCERTSTORE store);

}  // namespace pal::certs
