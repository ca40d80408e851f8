// Server API calls with a cap of their own on the answer's size: the transfer stops as soon as the decoded
// body passes the cap, so an oversized answer is never read whole. Everything else is as ApiGet and ApiPost,
// except that nothing is logged here when the cap refuses an answer: the caller reports it. (Implemented with
// the client, in api_client.cpp.)
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "api_client.h"

// ApiGet with the body capped at maxBytes (0: the default kApiMaxResponseBytes). An answer over the cap
// comes back as a transport error for which IsResponseTooLarge holds, with an empty body.
ApiResponse ApiGetCapped(const std::string &path, const std::string &sessionId, size_t maxBytes);

// ApiPost with the body capped at maxBytes (0: the default), as ApiGetCapped.
ApiResponse ApiPostCapped(const std::string &path, const std::string &sessionId, const std::string &body,
                          size_t maxBytes);
