// What every tile's credential object does alike: the interlocked COM count, the copy of the tile's field
// table (descriptors with their texts, states and field texts), LogonUI's event sink, field changes that are
// stored always and passed on while advised, and E_NOTIMPL for the field kinds no tile has. Each tile derives
// its credential class from TileCredential<its interfaces> and keeps only what is its own.
#pragma once

#include <windows.h>
#include <credentialprovider.h>
#include <shlwapi.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "com_server.h"
#include "logon_packing.h"
#include "tile_helpers.h"
#include "wide_string.h"

struct FieldStatePair {
    CREDENTIAL_PROVIDER_FIELD_STATE cpfs;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis;
};

// One row of a tile's field table: the descriptor (label left null), the language key of its label and the
// field's first state. The table is indexed by field id.
struct TileFieldRow {
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR descriptor;
    const char *labelKey;
    FieldStatePair state;
};

// A field's first text, as a tile's Initialize sets it.
struct TileFieldText {
    DWORD id;
    WString text;
};

// The text a tile shows for a language key.
typedef WString (*TileTextLookup)(const std::string &key);

// Wipes a field text (it may be a password or a code) and frees it; the pointer is null afterwards.
void WipeAndFreeText(PWSTR &text);

// The provider's GetFieldDescriptorAt for one row: a CoTaskMem copy labelled with labelText(row.labelKey).
HRESULT DuplicateFieldRow(const TileFieldRow &row, TileTextLookup labelText,
                          CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR **ppcpfd);

template <class... Interfaces>
class TileCredential : public Interfaces... {
public:
    // IUnknown. Worker threads hold references too, so the count is interlocked.
    IFACEMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++_refCount); }
    IFACEMETHODIMP_(ULONG) Release() override {
        LONG count = --_refCount;
        if (count == 0) delete this;
        return static_cast<ULONG>(count);
    }

    // ICredentialProviderCredential
    IFACEMETHODIMP Advise(ICredentialProviderCredentialEvents *pcpce) override {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        if (_events) _events->Release();
        _events = pcpce;
        if (_events) _events->AddRef();
        return S_OK;
    }
    IFACEMETHODIMP UnAdvise() override {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        if (_events) _events->Release();
        _events = nullptr;
        return S_OK;
    }
    // The stored state, as AdjustFieldState leaves it.
    IFACEMETHODIMP GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE *pcpfs,
                                 CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE *pcpfis) override {
        if (!IsField(dwFieldID) || pcpfs == nullptr || pcpfis == nullptr) return E_INVALIDARG;
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        FieldStatePair pair = _fieldStates[dwFieldID];
        AdjustFieldState(dwFieldID, pair);
        *pcpfs = pair.cpfs;
        *pcpfis = pair.cpfis;
        return S_OK;
    }
    // A field without text (the image) answers E_INVALIDARG; *ppsz is null on every failure.
    IFACEMETHODIMP GetStringValue(DWORD dwFieldID, LPWSTR *ppsz) override {
        if (ppsz) *ppsz = nullptr;
        if (!IsField(dwFieldID) || ppsz == nullptr) return E_INVALIDARG;
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        return SHStrDupW(_fieldStrings[dwFieldID], ppsz);
    }
    // Only edit and password fields take what the user types.
    IFACEMETHODIMP SetStringValue(DWORD dwFieldID, LPCWSTR psz) override {
        if (!IsField(dwFieldID)) return E_INVALIDARG;
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        CREDENTIAL_PROVIDER_FIELD_TYPE type = _fieldDescriptors[dwFieldID].cpft;
        if (type != CPFT_EDIT_TEXT && type != CPFT_PASSWORD_TEXT) return E_INVALIDARG;
        return ReplaceFieldText(dwFieldID, psz);
    }
    IFACEMETHODIMP GetSubmitButtonValue(DWORD dwFieldID, DWORD *pdwAdjacentTo) override {
        if (dwFieldID != _submitButton || pdwAdjacentTo == nullptr) return E_INVALIDARG;
        *pdwAdjacentTo = _submitAdjacentTo;
        return S_OK;
    }
    IFACEMETHODIMP GetCheckboxValue(DWORD, BOOL *, LPWSTR *) override { return E_NOTIMPL; }
    IFACEMETHODIMP GetComboBoxValueCount(DWORD, DWORD *, DWORD *) override { return E_NOTIMPL; }
    IFACEMETHODIMP GetComboBoxValueAt(DWORD, DWORD, LPWSTR *) override { return E_NOTIMPL; }
    IFACEMETHODIMP SetCheckboxValue(DWORD, BOOL) override { return E_NOTIMPL; }
    IFACEMETHODIMP SetComboBoxSelectedValue(DWORD, DWORD) override { return E_NOTIMPL; }

    // Field changes: stored always, passed on to LogonUI while advised.
    HRESULT ChangeFieldState(DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE state) {
        if (!IsField(id)) return E_INVALIDARG;
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _fieldStates[id].cpfs = state;
        if (_events) return _events->SetFieldState(Self(), id, state);
        return S_OK;
    }
    HRESULT ChangeFieldInteractiveState(DWORD id, CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) {
        if (!IsField(id)) return E_INVALIDARG;
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        _fieldStates[id].cpfis = state;
        if (_events) return _events->SetFieldInteractiveState(Self(), id, state);
        return S_OK;
    }
    HRESULT ChangeFieldString(DWORD id, PCWSTR text) {
        if (!IsField(id)) return E_INVALIDARG;
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        HRESULT hr = ReplaceFieldText(id, text);
        if (SUCCEEDED(hr) && _events) hr = _events->SetFieldString(Self(), id, _fieldStrings[id]);
        return hr;
    }

    // What the field holds now; empty for an unknown id.
    WString FieldText(DWORD id) {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        return IsField(id) && _fieldStrings[id] ? WString(_fieldStrings[id]) : WString();
    }
    void FieldState(DWORD id, FieldStatePair *pair) {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        if (IsField(id) && pair) *pair = _fieldStates[id];
    }
    WString FieldLabel(DWORD id) {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        return IsField(id) && _fieldDescriptors[id].pszLabel ? WString(_fieldDescriptors[id].pszLabel) : WString();
    }
    CREDENTIAL_PROVIDER_USAGE_SCENARIO UsageScenario() const { return _cpus; }

protected:
    TileCredential(DWORD fieldCount, DWORD submitButton, DWORD submitAdjacentTo)
        : _submitButton(submitButton), _submitAdjacentTo(submitAdjacentTo), _fieldDescriptors(fieldCount),
          _fieldStates(fieldCount), _fieldStrings(fieldCount) {
        AddDllReference();
    }
    virtual ~TileCredential() {
        {
            std::lock_guard<std::recursive_mutex> lock(_fieldLock);
            if (_events) _events->Release();
            _events = nullptr;
            for (DWORD i = 0; i < _fieldStrings.size(); ++i) {
                WipeAndFreeText(_fieldStrings[i]);
                CoTaskMemFree(_fieldDescriptors[i].pszLabel);
                _fieldDescriptors[i].pszLabel = nullptr;
            }
        }
        ReleaseDllReference();
    }

    // Copies the table: each descriptor labelled with labelText(its key), and each first state. Stops at the
    // first label that cannot be copied.
    HRESULT LoadFieldTable(const TileFieldRow *rows, TileTextLookup labelText) {
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        for (DWORD i = 0; i < _fieldStrings.size(); ++i) {
            _fieldStates[i] = rows[i].state;
            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR d = rows[i].descriptor;
            WString label = labelText(rows[i].labelKey);
            d.pszLabel = const_cast<LPWSTR>(label.c_str());
            HRESULT hr = CopyFieldDescriptor(d, &_fieldDescriptors[i]);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    // Sets each field's text in turn; stops at the first that cannot be copied.
    HRESULT SetFieldTexts(std::initializer_list<TileFieldText> texts) {
        for (const TileFieldText &t : texts) {
            HRESULT hr = ReplaceFieldText(t.id, t.text.c_str());
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    // Replaces a field's text by a copy of text (null counts as empty); the old text is wiped. On failure the
    // field keeps its text.
    HRESULT ReplaceFieldText(DWORD id, PCWSTR text) {
        if (!IsField(id)) return E_INVALIDARG;
        PWSTR copy = nullptr;
        HRESULT hr = SHStrDupW(text ? text : W(""), &copy);
        if (FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        WipeAndFreeText(_fieldStrings[id]);
        _fieldStrings[id] = copy;
        return S_OK;
    }
    // Replaces a field's label by a copy of text.
    void ReplaceFieldLabel(DWORD id, PCWSTR text) {
        if (!IsField(id)) return;
        std::lock_guard<std::recursive_mutex> lock(_fieldLock);
        SetFieldDescriptorLabel(&_fieldDescriptors[id], text);
    }
    // What GetFieldState answers differs from the stored state while the tile says so (called under the lock).
    virtual void AdjustFieldState(DWORD, FieldStatePair &) {}

    bool IsField(DWORD id) const { return id < _fieldStrings.size(); }
    ICredentialProviderCredential *Self() { return static_cast<ICredentialProviderCredential *>(this); }

    std::atomic<LONG> _refCount{1};
    CREDENTIAL_PROVIDER_USAGE_SCENARIO _cpus = CPUS_INVALID;
    const DWORD _submitButton;
    const DWORD _submitAdjacentTo;
    std::vector<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR> _fieldDescriptors;
    std::vector<FieldStatePair> _fieldStates;
    std::vector<PWSTR> _fieldStrings;
    ICredentialProviderCredentialEvents *_events = nullptr;
    // Guards the events pointer and the calls made on it, and every field text, state and label, which
    // LogonUI's thread and a tile's worker threads share.
    std::recursive_mutex _fieldLock;
};
