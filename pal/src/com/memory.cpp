// Task memory, BSTR, VARIANT (and its conversion to text), QISearch and SHStrDupW.
#include <stdlib.h>

#include <cstring>

#include <string>

#include "pal/com.h"
#include "pal/ole.h"
#include "internal/utf.h"
#include "wide_string.h"

// Backed by the C heap; memory from here is released with CoTaskMemFree.
PALAPI LPVOID CoTaskMemAlloc(SIZE_T cb) { return malloc(cb); }

// realloc with size 0 is implementation-defined, so a zero-size request on a live block frees it
// and returns null explicitly. A null pv acts as an allocation.
PALAPI LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    if (pv && cb == 0) {
        free(pv);
        return nullptr;
    }
    return realloc(pv, cb);
}

PALAPI void CoTaskMemFree(LPVOID pv) { free(pv); }

// Copies the terminator too; the copy is freed with CoTaskMemFree. A null source is E_INVALIDARG,
// with *ppwsz left null.
PALAPI HRESULT SHStrDupW(LPCWSTR psz, LPWSTR *ppwsz) {
    if (!ppwsz) return E_INVALIDARG;
    *ppwsz = nullptr;
    if (!psz) return E_INVALIDARG;
    size_t n = pal::wview(psz).size() + 1;
    auto *copy = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
    if (!copy) return E_OUTOFMEMORY;
    memcpy(copy, psz, n * sizeof(WCHAR));
    *ppwsz = copy;
    return S_OK;
}

// The copy comes from LocalAlloc, so it is released with LocalFree, not CoTaskMemFree.
PALAPI LPWSTR StrDupW(LPCWSTR psz) {
    if (!psz) return nullptr;
    size_t n = pal::wview(psz).size() + 1;
    auto *copy = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, n * sizeof(WCHAR)));
    if (copy) memcpy(copy, psz, n * sizeof(WCHAR));
    return copy;
}

// The table ends at the first entry with a null piid. A request for IID_IUnknown is answered by
// the first entry, so that entry decides the object's identity. Each hit is AddRef'd before it is
// returned.
PALAPI HRESULT QISearch(void *that, LPCQITAB pqit, REFIID riid, void **ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!that || !pqit) return E_NOINTERFACE;
    for (LPCQITAB e = pqit; e->piid; ++e) {
        if (riid == IID_IUnknown || *e->piid == riid) {
            auto *unk = reinterpret_cast<IUnknown *>(static_cast<BYTE *>(that) + e->dwOffset);
            unk->AddRef();
            *ppv = unk;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

// ---- BSTR ----
// Laid out as on 64-bit Windows: 4 bytes of padding, the DWORD byte count, the characters, a NUL
// character; the BSTR points at the characters (8-byte aligned).
namespace {

// Four bytes of padding, then the DWORD byte count.
const size_t kPrefix = 8;

// Lengths above the cap return null, as a failed allocation does. For example,
// SysAllocStringByteLen("abc", 3) allocates 14 bytes with count 3, and the characters are "abc"
// followed by three zero bytes. Null data gives zero-filled characters.
BSTR bstr_alloc(const void *data, UINT bytes) {
    if (bytes > 0x7FFFFFF0u) return nullptr;
    auto *block = static_cast<BYTE *>(malloc(kPrefix + bytes + sizeof(WCHAR) + 1));
    if (!block) return nullptr;
    memset(block, 0, 4);
    DWORD n = bytes;
    memcpy(block + 4, &n, sizeof n);
    BYTE *chars = block + kPrefix;
    if (data)
        memcpy(chars, data, bytes);
    else
        memset(chars, 0, bytes);
    memset(chars + bytes, 0, sizeof(WCHAR) + 1);  // terminates odd byte lengths as well
    return reinterpret_cast<BSTR>(chars);
}

// Frees and reads must start at the block, not at the characters the BSTR points to.
BYTE *bstr_block(BSTR b) { return reinterpret_cast<BYTE *>(b) - kPrefix; }

}  // namespace

// A null source gives a null BSTR, not an empty one.
PALAPI BSTR SysAllocString(const OLECHAR *psz) {
    if (!psz) return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(pal::wview(psz).size()));
}

PALAPI BSTR SysAllocStringLen(const OLECHAR *strIn, UINT ui) {
    // The check comes before multiplying so ui*2 cannot wrap a UINT; 0x80000000 characters would
    // otherwise become 0 bytes.
    if (ui > 0x7FFFFFF0u / sizeof(WCHAR)) return nullptr;
    return bstr_alloc(strIn, ui * static_cast<UINT>(sizeof(WCHAR)));
}

// Takes a byte count, so the length may be odd and the data may hold any bytes.
PALAPI BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return bstr_alloc(psz, len); }

// On failure the old string is left as it was and FALSE is returned. A null psz gives len zero
// characters.
PALAPI INT SysReAllocStringLen(BSTR *pbstr, const OLECHAR *psz, UINT len) {
    if (!pbstr) return FALSE;
    BSTR fresh = SysAllocStringLen(psz, len);  // before freeing: psz may point into the old string
    if (!fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

PALAPI INT SysReAllocString(BSTR *pbstr, const OLECHAR *psz) {
    if (!pbstr) return FALSE;
    // Reassigning a string to itself does nothing.
    if (*pbstr == psz) return TRUE;
    // A null source frees the string and leaves null, whereas SysReAllocStringLen would allocate
    // zero characters.
    if (!psz) {
        SysFreeString(*pbstr);
        *pbstr = nullptr;
        return TRUE;
    }
    return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(pal::wview(psz).size()));
}

PALAPI void SysFreeString(BSTR bstrString) {
    if (bstrString) free(bstr_block(bstrString));
}

// memcpy reads the count without assuming the DWORD before the characters is aligned. A null BSTR
// has length 0.
PALAPI UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    DWORD n;
    memcpy(&n, reinterpret_cast<BYTE *>(bstr) - sizeof(DWORD), sizeof n);
    return n;
}

// Odd byte lengths round down: 3 bytes give 1 character.
PALAPI UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(WCHAR); }

// ---- VARIANT ----
namespace {

// These types own no memory or references, so clearing or copying them needs no extra work.
bool known_scalar(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_ERROR: case VT_BOOL: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// The types this pal can hold: scalars, BSTR, interfaces, and anything by reference.
bool supported(VARTYPE vt) {
    if (vt & VT_BYREF) {
        VARTYPE base = vt & ~VT_BYREF;
        return known_scalar(base) || base == VT_BSTR || base == VT_DISPATCH || base == VT_UNKNOWN ||
               base == VT_VARIANT;
    }
    return known_scalar(vt) || vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_UNKNOWN;
}

}  // namespace

// The value union is not touched; VT_EMPTY alone makes the variant safe to clear.
PALAPI void VariantInit(VARIANTARG *pvarg) {
    if (!pvarg) return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

// Only BSTR and interface values own anything; by-reference variants borrow their target and are
// left alone. An unsupported type returns an error with the variant unchanged. Only vt is reset;
// the value field keeps its old bits.
PALAPI HRESULT VariantClear(VARIANTARG *pvarg) {
    if (!pvarg) return E_INVALIDARG;
    if (!supported(pvarg->vt)) return DISP_E_BADVARTYPE;
    switch (pvarg->vt) {
    case VT_BSTR:
        SysFreeString(pvarg->bstrVal);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (pvarg->punkVal) pvarg->punkVal->Release();
        break;
    default:
        break;
    }
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

// The destination is cleared, the struct is copied bit for bit, and the owned parts are then
// duplicated. A BSTR is copied by byte length, which keeps odd lengths and embedded NULs, and an
// interface is AddRef'd. By-reference variants copy only the pointer.
PALAPI HRESULT VariantCopy(VARIANTARG *pvargDest, const VARIANTARG *pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    if (pvargDest == pvargSrc) return S_OK;
    if (!supported(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) return hr;
    *pvargDest = *pvargSrc;
    switch (pvargSrc->vt) {
    case VT_BSTR:
        if (pvargSrc->bstrVal) {
            pvargDest->bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                                       SysStringByteLen(pvargSrc->bstrVal));
            // The destination would otherwise share the source's BSTR, so it is reset to empty.
            if (!pvargDest->bstrVal) {
                pvargDest->vt = VT_EMPTY;
                return E_OUTOFMEMORY;
            }
        }
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (pvargDest->punkVal) pvargDest->punkVal->AddRef();
        break;
    default:
        break;
    }
    return S_OK;
}

namespace {

// The value of an integer or boolean variant as decimal text; false for other types.
bool integer_text(const VARIANT &v, USHORT flags, std::string *out) {
    switch (v.vt) {
    case VT_I1: *out = std::to_string(v.cVal); return true;
    case VT_UI1: *out = std::to_string(v.bVal); return true;
    case VT_I2: *out = std::to_string(v.iVal); return true;
    case VT_UI2: *out = std::to_string(v.uiVal); return true;
    case VT_I4: *out = std::to_string(v.lVal); return true;
    case VT_UI4: *out = std::to_string(v.ulVal); return true;
    case VT_INT: *out = std::to_string(v.intVal); return true;
    case VT_UINT: *out = std::to_string(v.uintVal); return true;
    case VT_I8: *out = std::to_string(v.llVal); return true;
    case VT_UI8: *out = std::to_string(v.ullVal); return true;
    case VT_BOOL:
        if (flags & VARIANT_ALPHABOOL) *out = v.boolVal ? "True" : "False";
        else *out = v.boolVal ? "-1" : "0";
        return true;
    default: return false;
    }
}

// A by-reference variant's value as a plain variant that owns nothing (its BSTR or interface is borrowed).
bool dereference(const VARIANT &in, VARIANT *out) {
    if (!(in.vt & VT_BYREF)) {
        *out = in;
        return true;
    }
    if (!in.byref) return false;
    VARTYPE base = in.vt & ~VT_BYREF;
    if (base == VT_VARIANT) return dereference(*in.pvarVal, out);
    VariantInit(out);
    out->vt = base;
    switch (base) {
    case VT_I1: out->cVal = *in.pcVal; return true;
    case VT_UI1: out->bVal = *in.pbVal; return true;
    case VT_I2: out->iVal = *in.piVal; return true;
    case VT_UI2: out->uiVal = *in.puiVal; return true;
    case VT_I4: out->lVal = *in.plVal; return true;
    case VT_UI4: out->ulVal = *in.pulVal; return true;
    case VT_INT: out->intVal = *in.pintVal; return true;
    case VT_UINT: out->uintVal = *in.puintVal; return true;
    case VT_I8: out->llVal = *in.pllVal; return true;
    case VT_UI8: out->ullVal = *in.pullVal; return true;
    case VT_BOOL: out->boolVal = *in.pboolVal; return true;
    case VT_BSTR: out->bstrVal = *in.pbstrVal; return true;
    case VT_UNKNOWN: out->punkVal = *in.ppunkVal; return true;
    case VT_DISPATCH: out->pdispVal = *in.ppdispVal; return true;
    default: return false;
    }
}

}  // namespace

// Supports converting BSTR, empty, integer and boolean values to BSTR, and copying a value to its
// own type. For example, VT_I4 42 gives L"42". Every other pair is DISP_E_TYPEMISMATCH, and so is
// any request for a by-reference type, because value is always dereferenced first.
PALAPI HRESULT VariantChangeType(VARIANTARG *pvargDest, const VARIANTARG *pvarSrc, USHORT wFlags, VARTYPE vt) {
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    // value only borrows from the source, so it is never cleared.
    VARIANT value;
    if (!dereference(*pvarSrc, &value)) return DISP_E_TYPEMISMATCH;
    VARIANT result;
    VariantInit(&result);
    if (vt == VT_BSTR) {
        std::string digits;
        if (value.vt == VT_BSTR) {
            // Copied by character length, so an odd trailing byte of the source BSTR is dropped.
            result.bstrVal = SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal));
        } else if (value.vt == VT_EMPTY) {
            result.bstrVal = SysAllocString(u"");
        } else if (integer_text(value, wFlags, &digits)) {
            WString wide(digits.begin(), digits.end());
            result.bstrVal = SysAllocString(wide.c_str());
        } else {
            return DISP_E_TYPEMISMATCH;
        }
        if (!result.bstrVal) return E_OUTOFMEMORY;
        result.vt = VT_BSTR;
    } else if (vt == value.vt) {
        // A deep copy, so the result owns its BSTR or interface even when the source was by
        // reference.
        HRESULT hr = VariantCopy(&result, &value);
        if (FAILED(hr)) return hr;
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    // The source may be the destination: clear only once the new value stands.
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}
