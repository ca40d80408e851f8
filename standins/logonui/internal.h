// Pieces of the host shared between its sources.
#pragma once

#include "logonui/host.h"

#ifndef ERROR_ALREADY_INITIALIZED
#define ERROR_ALREADY_INITIALIZED 1247L
#endif

namespace logonui {

// The machine's local accounts as LogonUI hands them to providers (one reference to the caller).
ICredentialProviderUserArray *CreateLocalUserArray();

// A copy of a bitmap's pixels (DIB sections of 24 or 32 bits per pixel); nullopt when unreadable.
std::optional<Bitmap> CopyBitmap(HBITMAP bitmap);
// Frees a bitmap handed over by a provider (GetBitmapValue gives the caller ownership).
void DeleteBitmap(HBITMAP bitmap);

}  // namespace logonui
