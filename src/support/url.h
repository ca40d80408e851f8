// Server URLs: the one normaliser of the identity server's base URL, and percent-encoding of outside text
// (user and domain names, ids from the server or the registry) placed into a path or a query.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "wide_string.h"

// The server address as https: a missing scheme gets "https://", "http://" becomes "https://" (any case),
// one trailing "/" is dropped. Empty when the text is empty, names another scheme or no host, or holds
// characters that do not belong in a base URL (blanks, controls, '?', '#').
std::string NormalizeServerUrl(std::string_view baseUrl);

// The network probe's base, which its "/ping" follows: as NormalizeServerUrl, but "http://" (any case) stays
// plain HTTP, as the administrator wrote it, and a path ending in "/api" (any case) loses it: the health
// endpoint sits beside the API. Empty when NormalizeServerUrl is empty.
std::string NormalizeProbeBaseUrl(std::string_view baseUrl);

// NormalizeServerUrl followed by "/api", unless the path already ends in "/api" (any case); so
// "https://api.example.com" still gets it. Empty when NormalizeServerUrl is empty.
std::string NormalizeApiBaseUrl(std::string_view baseUrl);

// Percent-encodes everything but letters, digits, '.', '-' and '_' (UTF-8 bytes, upper-case hex). A whole
// segment of only dots ("." or "..") is encoded too, so it cannot step to another resource.
std::string UrlEncodePathSegment(std::string_view text);
std::string UrlEncodePathSegment(WStringView text);  // UTF-8 of the wide text, then as above

// Percent-encodes everything but letters, digits, '.', '-' and '_' (so '&', '=', '+', blanks are encoded).
std::string UrlEncodeQueryValue(std::string_view text);
std::string UrlEncodeQueryValue(WStringView text);
