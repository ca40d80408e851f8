// The tiles' texts: the language package of the configured language, downloaded from the server and stored as
// <BaseDirectory>\Languages\<code>.json, which every tile's language cache reads.
#pragma once

#include <windows.h>

#include <map>
#include <string>

inline constexpr size_t kLanguageAnswerMaxBytes = 5242880;

// True when the language file is up to date afterwards (written, unchanged, or no texts sent).
bool FetchLanguagePackage();
// The file's bytes for a text map: sorted keys, two-space indent, LF line ends, no final LF. Throws on text that
// is not UTF-8.
std::string SerializeLanguagePackage(const std::map<std::string, std::string> &texts);
