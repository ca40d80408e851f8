// Server API calls whose answer may not exceed a size: the transfer stops as soon as the body passes the
// cap, so an oversized answer is never read whole. Everything else is as ApiGet and ApiPost.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "api_client.h"

// ApiGet with the body capped at maxBytes (0: no cap). An answer over the cap comes back as a transport
// error for which IsResponseTooLarge holds, with an empty body.
ApiResponse ApiGetCapped(const std::string &path, const std::string &sessionId, size_t maxBytes);

// ApiPost with the body capped at maxBytes (0: no cap), as ApiGetCapped.
ApiResponse ApiPostCapped(const std::string &path, const std::string &sessionId, const std::string &body,
                          size_t maxBytes);

// True when the answer was refused for passing the cap (or, uncapped, is longer than maxBytes).
bool IsResponseTooLarge(const ApiResponse &answer, size_t maxBytes);

// The size of a refused answer as far as it is known: the announced length or what arrived, and at least
// maxBytes + 1.
size_t RefusedResponseSize(const ApiResponse &answer, size_t maxBytes);
