// The TARNWICKAP stand-in's reading of a stored-credential message (the layout is in tarnwickap.h): the
// addresses in it must point inside the caller's buffer. The buffer holds at least the 72-byte header.
#pragma once

#include <windows.h>

#include <cstddef>
#include <vector>

namespace tarnwickap {

// The certificate a message points at (address at 32, length at 40): inside the buffer, not empty.
bool CertificateOf(const BYTE *buffer, ULONG length, const BYTE **cert, size_t *cert_len);

// The password a create message points at (address at 16): NUL-terminated inside the buffer; copied out with
// its terminator.
bool PasswordOf(const BYTE *buffer, ULONG length, std::vector<WCHAR> *password);

}  // namespace tarnwickap
