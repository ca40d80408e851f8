// Text helpers of the support library: replace, split and trim wide text, and split qualified user names.
// The byte codecs (Base32, hex, Base64, big-endian, wipes) live in definitions' bytes.h, included here.
#pragma once

#include <windows.h>

#include <vector>

#include "bytes.h"
#include "wide_string.h"

// Replaces every occurrence of the pattern, resuming right after each inserted replacement so that
// replaced text is never replaced again. An empty pattern leaves the text unchanged.
WString ReplaceAll(WStringView text, WStringView pattern, WStringView replacement);

// Splits at the first occurrence of the character into two CoTaskMem texts (either may be empty; the
// caller frees both with CoTaskMemFree). E_UNEXPECTED when the character is absent, E_OUTOFMEMORY or the
// copy's error; E_INVALIDARG for a null text, E_POINTER for a null out pointer. Both outputs are null on
// every failure.
HRESULT SplitAtCharacter(LPCWSTR text, WCHAR separator, LPWSTR *before, LPWSTR *after);

// "DOMAIN\user" -> domain, user; "user@domain" -> user, domain; a bare name -> user and a null domain.
// Both outputs are CoTaskMem texts (or null) that the caller frees with CoTaskMemFree; both null on failure.
HRESULT SplitQualifiedUserName(LPCWSTR text, LPWSTR *domain, LPWSTR *user);

// Splits at every delimiter and trims each piece (empty pieces kept): "a,,b," gives a, "", b, "".
// An empty text gives one empty piece; an empty delimiter gives the whole text, trimmed.
std::vector<WString> SplitAndTrim(WStringView text, WStringView delimiter);

// Removes leading and trailing C-locale white space (space, \t, \n, \v, \f, \r); nothing from 256 up.
WString TrimWhitespace(WStringView text);
