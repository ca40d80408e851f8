// What of outside or configured text may reach the trace log: a URL without the credentials written into it, and
// an answer body without the secrets it carries.
#pragma once

#include <string>

inline constexpr char kRedactedValue[] = "(value redacted)";

// The URL as logged: credentials written into BaseURL ("scheme://user:password@host") never reach the log.
std::string LoggableUrl(const std::string &url);

// The body as logged. A JSON body whose members (at any depth) name a secret - a password, any "...Secret", the
// recovery codes - has their values replaced by "(value redacted)" and is logged compactly; any other body is
// logged as it came.
std::string LoggableAnswerBody(const std::string &body);
