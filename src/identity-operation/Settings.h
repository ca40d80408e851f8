// The operation service's settings: the narrow reader of the product's settings key.
#pragma once

#include <string>

// The REG_SZ value under HKLM\SOFTWARE\Kelvaro\Sentrel, tried in the 64-bit, 32-bit and default registry views
// in that order; at most 1023 bytes; empty text when missing.
std::string GetSettingValue(const std::string &valueName);
