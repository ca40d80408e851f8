/*
 * Helpers for wide text. ReplaceAll and SplitAndTrim work on views and return owned WStrings, and
 * TrimWhitespace trims with the C-locale space set. The two split functions return CoTaskMem
 * copies. SplitQualifiedUserName chooses the separator and hands the split to SplitAtCharacter.
 * SplitAtCharacter builds both halves through CoTaskMemCopy and frees the first when the second
 * fails, so a caller gets both outputs or neither. Each out pointer is set to null before any
 * other check.
 */
#include "codecs.h"

#include <strsafe.h>

#include "wide_string.h"

namespace {

bool IsCSpace(WCHAR c) { return c == W(' ') || (c >= W('\t') && c <= W('\r')); }

// A CoTaskMem copy of count characters; null on failure with the HRESULT in *hr.
LPWSTR CoTaskMemCopy(LPCWSTR source, size_t count, HRESULT *hr) {
    // count + 1 leaves room for the terminator. StringCchCopyNW copies at most count characters
    // and always ends the copy with a terminator.
    LPWSTR copy = static_cast<LPWSTR>(CoTaskMemAlloc((count + 1) * sizeof(WCHAR)));
    if (!copy) {
        *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    *hr = StringCchCopyNW(copy, count + 1, source, count);
    if (FAILED(*hr)) {
        CoTaskMemFree(copy);
        return nullptr;
    }
    return copy;
}

}  // namespace

WString ReplaceAll(WStringView text, WStringView pattern, WStringView replacement) {
    WString out(text);
    if (pattern.empty()) return out;
    size_t pos = 0;
    // The loop stops once fewer characters remain than the pattern holds. pos moves past each
    // replacement, so "a" to "aa" in "aa" finds the pattern at 0 and then at 2, gives "aaaa" and
    // ends.
    while (out.size() - pos >= pattern.size()) {
        const size_t found = out.find(pattern.data(), pos, pattern.size());
        if (found == WString::npos) break;
        out.replace(found, pattern.size(), replacement.data(), replacement.size());
        pos = found + replacement.size();
    }
    return out;
}

HRESULT SplitAtCharacter(LPCWSTR text, WCHAR separator, LPWSTR *before, LPWSTR *after) {
    if (before) *before = nullptr;
    if (after) *after = nullptr;
    if (!before || !after) return E_POINTER;
    if (!text) return E_INVALIDARG;
    const WStringView view(text);
    // The first separator wins: "a\b\c" gives "a" and "b\c".
    const size_t at = view.find(separator);
    if (at == WStringView::npos) return E_UNEXPECTED;

    HRESULT hr = S_OK;
    LPWSTR first = CoTaskMemCopy(text, at, &hr);
    if (!first) return hr;
    LPWSTR second = CoTaskMemCopy(text + at + 1, view.size() - at - 1, &hr);
    if (!second) {
        CoTaskMemFree(first);
        return hr;
    }
    *before = first;
    *after = second;
    return S_OK;
}

HRESULT SplitQualifiedUserName(LPCWSTR text, LPWSTR *domain, LPWSTR *user) {
    if (domain) *domain = nullptr;
    if (user) *user = nullptr;
    if (!domain || !user) return E_POINTER;
    if (!text) return E_INVALIDARG;
    const WStringView view(text);
    if (view.find(W('\\')) != WStringView::npos) return SplitAtCharacter(text, W('\\'), domain, user);
    if (view.find(W('@')) != WStringView::npos) return SplitAtCharacter(text, W('@'), user, domain);
    HRESULT hr = S_OK;
    *user = CoTaskMemCopy(text, view.size(), &hr);
    return hr;
}

std::vector<WString> SplitAndTrim(WStringView text, WStringView delimiter) {
    std::vector<WString> pieces;
    if (delimiter.empty()) {
        pieces.push_back(TrimWhitespace(text));
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        const size_t found = text.find(delimiter, start);
        if (found == WStringView::npos) break;
        pieces.push_back(TrimWhitespace(text.substr(start, found - start)));
        // The search resumes after the whole delimiter. The final push keeps the tail, so a
        // trailing delimiter yields an empty last piece.
        start = found + delimiter.size();
    }
    pieces.push_back(TrimWhitespace(text.substr(start)));
    return pieces;
}

WString TrimWhitespace(WStringView text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsCSpace(text[begin])) ++begin;
    while (end > begin && IsCSpace(text[end - 1])) --end;
    return WString(text.substr(begin, end - begin));
}
