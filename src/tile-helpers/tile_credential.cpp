// The tile credential base's helpers that are not templates.
#include "tile_credential.h"

// wcslen excludes the terminator, so only the characters are zeroed. Nulling the caller's pointer
// makes a second call do nothing.
void WipeAndFreeText(PWSTR &text) {
    if (text == nullptr) return;
    SecureZeroMemory(text, wcslen(text) * sizeof(WCHAR));
    CoTaskMemFree(text);
    text = nullptr;
}

HRESULT DuplicateFieldRow(const TileFieldRow &row, TileTextLookup labelText,
                          CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR **ppcpfd) {
    if (ppcpfd) *ppcpfd = nullptr;
    if (ppcpfd == nullptr) return E_INVALIDARG;
    // d's label only points into label, which lives until this function returns.
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR d = row.descriptor;
    WString label = labelText(row.labelKey);
    d.pszLabel = const_cast<LPWSTR>(label.c_str());
    return DuplicateFieldDescriptor(d, ppcpfd);
}
