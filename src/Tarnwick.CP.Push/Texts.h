// The push tile's texts: the language package first, then the tile's own English table.
#pragma once

#include <string>

#include "wide_string.h"

// The text of a key; a text that is empty or equals its key counts as missing, and the tile's table answers.
WString GetPushText(const std::string &key);
// GetPushText, or defaultText when that is empty or equals the key.
WString GetPushTextOr(const std::string &key, const WString &defaultText);
// The label of a field descriptor: the language text unless it equals the key (even when empty).
WString GetPushFieldLabel(const std::string &key);
// A text that looks like a path, a file name or a key rather than a message.
bool LooksLikePathOrKey(const WString &text);
