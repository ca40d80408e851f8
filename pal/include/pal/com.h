// COM basics: interface declarations, IUnknown/IClassFactory/IDispatch, GUID text, task memory,
// apartments, in-process activation through the registry, QISearch, BSTR and VARIANT.
//
// Declaring an interface (g++ has no __declspec(uuid) or __uuidof): declare it as MIDL would, then tie
// its IID to the type with PAL_DECLARE_UUIDOF at global scope, after the type is declared:
//
//     MIDL_INTERFACE("d27c3481-5a1c-45b2-8aaa-c20ebbe8229e")
//     ICredentialProvider : public IUnknown {
//     public:
//         STDMETHOD(SetUsageScenario)(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) PURE;
//         ...
//     };
//     PAL_DECLARE_UUIDOF(ICredentialProvider, "d27c3481-5a1c-45b2-8aaa-c20ebbe8229e");
//     DEFINE_GUID(IID_ICredentialProvider, 0xd27c3481, ...);   // where code uses the IID_ name
//
// or, when a DEFINE_GUID constant exists already: PAL_DECLARE_UUIDOF_GUID(ICredentialProvider,
// IID_ICredentialProvider). Classes are declared the same way (`class DECLSPEC_UUID("...") CFoo;` plus
// PAL_DECLARE_UUIDOF(CFoo, "...")). Then __uuidof(Type), IID_PPV_ARGS(&p), QITABENT and
// IUnknown::QueryInterface(&p) work as on Windows. __uuidof takes a type, not an expression.
//
// A COM server module includes <windows.h> (or this header) before defining DllGetClassObject,
// DllCanUnloadNow and DllMain; the declarations below give them C linkage and export them.
#pragma once

#include <type_traits>

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/rpc.h"  // UUID, UuidCreate

// ---- declaring interfaces ----
#ifndef interface
#define interface struct
#endif
#define __STRUCT__ struct
#define PURE = 0
#define THIS_
#define THIS void
#define DECLSPEC_UUID(x)
#define DECLSPEC_NOVTABLE
#define DECLSPEC_SELECTANY
#define DECLSPEC_NOTHROW
#define COM_DECLSPEC_NOTHROW
#define __override
#define BEGIN_INTERFACE
#define END_INTERFACE
#define MIDL_INTERFACE(x) struct DECLSPEC_UUID(x) DECLSPEC_NOVTABLE
#define DECLARE_INTERFACE(iface) interface DECLSPEC_NOVTABLE iface
#define DECLARE_INTERFACE_(iface, baseiface) interface DECLSPEC_NOVTABLE iface : public baseiface
#define DECLARE_INTERFACE_IID_(iface, baseiface, iid) \
    interface DECLSPEC_UUID(iid) DECLSPEC_NOVTABLE iface : public baseiface

#ifndef EXTERN_C
#define EXTERN_C extern "C"
#endif
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODV(method) virtual HRESULT STDMETHODVCALLTYPE method
#define STDMETHODV_(type, method) virtual type STDMETHODVCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDMETHODIMPV HRESULT STDMETHODVCALLTYPE
#define STDMETHODIMPV_(type) type STDMETHODVCALLTYPE
#define IFACEMETHOD(method) __override STDMETHOD(method)
#define IFACEMETHOD_(type, method) __override STDMETHOD_(type, method)
#define IFACEMETHODIMP __override STDMETHODIMP
#define IFACEMETHODIMP_(type) __override STDMETHODIMP_(type)
#define STDMETHODVCALLTYPE
#define STDAPIVCALLTYPE
#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type) EXTERN_C type STDAPICALLTYPE
#define STDAPIV EXTERN_C HRESULT STDAPIVCALLTYPE
#define STDAPIV_(type) EXTERN_C type STDAPIVCALLTYPE

typedef LONG SCODE;

namespace pal {

constexpr int guid_hex_digit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", with or without braces and quotes, at compile time; a malformed
// text does not compile.
constexpr GUID guid_from_text(const char *s) {
    while (*s == '"' || *s == '{' || *s == ' ') ++s;
    unsigned char b[16] = {};
    int n = 0;
    for (int groups[] = {8, 4, 4, 4, 12}, g = 0; g < 5; ++g) {
        if (g > 0 && *s++ != '-') throw "GUID text: '-' expected";
        for (int i = 0; i < groups[g]; i += 2) {
            int hi = guid_hex_digit(s[0]), lo = hi < 0 ? -1 : guid_hex_digit(s[1]);
            if (hi < 0 || lo < 0) throw "GUID text: hex digit expected";
            b[n++] = static_cast<unsigned char>(hi * 16 + lo);
            s += 2;
        }
    }
    while (*s == '"' || *s == '}' || *s == ' ') ++s;
    if (*s) throw "GUID text: trailing characters";
    return GUID{(uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3],
                uint16_t((b[4] << 8) | b[5]), uint16_t((b[6] << 8) | b[7]),
                {b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]}};
}

template <class T> inline constexpr bool uuid_always_false = false;

// The IID (or CLSID) of a type, given by PAL_DECLARE_UUIDOF.
template <class T> struct uuid_of {
    static_assert(uuid_always_false<T>, "no PAL_DECLARE_UUIDOF for this type");
};

}  // namespace pal

// At global scope. The GUID may be written with or without quotes and braces.
#define PAL_DECLARE_UUIDOF(type, ...) \
    template <> struct pal::uuid_of<type> { static constexpr GUID value = ::pal::guid_from_text(#__VA_ARGS__); }
#define PAL_DECLARE_UUIDOF_GUID(type, guid) \
    template <> struct pal::uuid_of<type> { static constexpr GUID value = guid; }

#define __uuidof(type) (::pal::uuid_of<type>::value)

typedef const GUID &REFFMTID;
DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// ---- IUnknown, IClassFactory ----
interface IUnknown;
interface IClassFactory;
interface IDispatch;
interface ITypeInfo;

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

MIDL_INTERFACE("00000000-0000-0000-C000-000000000046")
IUnknown {
public:
    BEGIN_INTERFACE
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef(void) = 0;
    virtual ULONG STDMETHODCALLTYPE Release(void) = 0;
    template <class Q> HRESULT STDMETHODCALLTYPE QueryInterface(Q **pp);
    END_INTERFACE
};
PAL_DECLARE_UUIDOF_GUID(IUnknown, IID_IUnknown);
template <class Q> HRESULT STDMETHODCALLTYPE IUnknown::QueryInterface(Q **pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void **>(pp));
}
typedef IUnknown *LPUNKNOWN;

MIDL_INTERFACE("00000001-0000-0000-C000-000000000046")
IClassFactory : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IClassFactory, IID_IClassFactory);
typedef IClassFactory *LPCLASSFACTORY;

namespace pal {
template <class T> void **ppv_args(T **pp) {
    static_assert(std::is_base_of_v<IUnknown, T>, "IID_PPV_ARGS needs a pointer to an interface pointer");
    return reinterpret_cast<void **>(pp);
}
}  // namespace pal
#define IID_PPV_ARGS(ppType) \
    __uuidof(std::remove_cv_t<std::remove_reference_t<decltype(**(ppType))>>), ::pal::ppv_args(ppType)

// ---- entry points of an in-process server ----
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                           LPVOID *ppv);
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow(void);
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer(void);
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer(void);
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID *);
typedef HRESULT (*LPFNCANUNLOADNOW)(void);

// ---- GUIDs as text ----
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case: returns 39 (with the NUL), 0 when cchMax < 39.
PALAPI int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The same text in CoTaskMemAlloc'd memory.
PALAPI HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR *lplpsz);
PALAPI HRESULT StringFromIID(REFIID rclsid, LPOLESTR *lplpsz);
// Braced text (hex without case); CLSIDFromString also takes a ProgID registered under HKCR.
// CO_E_CLASSSTRING (CLSIDFromString) / E_INVALIDARG (IIDFromString) for other text; NULL gives GUID_NULL.
PALAPI HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
PALAPI HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
// HKCR\<ProgID>\CLSID; REGDB_E_CLASSNOTREG when absent, CO_E_CLASSSTRING when it holds no CLSID.
PALAPI HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// A random (version 4) GUID.
PALAPI HRESULT CoCreateGuid(GUID *pguid);

// ---- task memory (malloc-compatible) ----
PALAPI LPVOID CoTaskMemAlloc(SIZE_T cb);
PALAPI LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
PALAPI void CoTaskMemFree(LPVOID pv);

// ---- apartments and activation ----
typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_INPROC_SERVER16 = 0x8,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_INPROC_HANDLER16 = 0x20,
    CLSCTX_NO_CODE_DOWNLOAD = 0x400,
    CLSCTX_NO_CUSTOM_MARSHAL = 0x1000,
    CLSCTX_ENABLE_CODE_DOWNLOAD = 0x2000,
    CLSCTX_NO_FAILURE_LOG = 0x4000,
    CLSCTX_DISABLE_AAA = 0x8000,
    CLSCTX_ENABLE_AAA = 0x10000,
    CLSCTX_FROM_DEFAULT_CONTEXT = 0x20000,
    CLSCTX_ACTIVATE_32_BIT_SERVER = 0x40000,
    CLSCTX_ACTIVATE_64_BIT_SERVER = 0x80000,
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef struct _COSERVERINFO COSERVERINFO;

// Counted per thread: the first call S_OK, later calls with the same model S_FALSE, another model
// RPC_E_CHANGED_MODE (not counted). A thread that has not initialised COM is in the process's implicit
// MTA while some thread is in the MTA.
PALAPI HRESULT CoInitialize(LPVOID pvReserved);
PALAPI HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// The process's last CoUninitialize also frees the in-process servers that agree to unload.
PALAPI void CoUninitialize(void);

// In-process servers only: HKCR\CLSID\{clsid}\InprocServer32 names the module (a Windows path, or an
// absolute host path), which is loaded with LoadLibraryW and asked through DllGetClassObject. The module
// stays loaded for later activations until CoFreeUnusedLibraries finds DllCanUnloadNow returning S_OK.
// Without an InprocServer32, CLSID_NetworkListManager is served by pal itself (see netlistmgr.h).
PALAPI HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO *pServerInfo, REFIID riid,
                                LPVOID *ppv);
PALAPI HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID *ppv);
PALAPI void CoFreeUnusedLibraries(void);
PALAPI void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);

// ---- binding a display name (CoGetObject) ----
typedef struct tagBIND_OPTS {
    DWORD cbStruct;
    DWORD grfFlags;
    DWORD grfMode;
    DWORD dwTickCountDeadline;
} BIND_OPTS, *LPBIND_OPTS;
typedef struct tagBIND_OPTS2 {
    DWORD cbStruct;
    DWORD grfFlags;
    DWORD grfMode;
    DWORD dwTickCountDeadline;
    DWORD dwTrackFlags;
    DWORD dwClassContext;
    LCID locale;
    COSERVERINFO *pServerInfo;
} BIND_OPTS2, *LPBIND_OPTS2;
typedef struct tagBIND_OPTS3 {
    DWORD cbStruct;
    DWORD grfFlags;
    DWORD grfMode;
    DWORD dwTickCountDeadline;
    DWORD dwTrackFlags;
    DWORD dwClassContext;
    LCID locale;
    COSERVERINFO *pServerInfo;
    HWND hwnd;
} BIND_OPTS3, *LPBIND_OPTS3;
static_assert(sizeof(BIND_OPTS3) == 48, "BIND_OPTS3 has the Windows x64 size");

// Two display names are understood, case ignored:
//   "new:{clsid}"                                     CoCreateInstance of the class
//   "Elevation:Administrator!new:{clsid}" (or "Elevation:Highest!new:{clsid}")
//                                                     the same, elevated: the class must allow it (HKCR\CLSID\{clsid}
//                                                     \Elevation "Enabled" = 1, or a class pal serves for elevated
//                                                     callers), else CO_E_ELEVATION_DISABLED; a process that is not
//                                                     elevated gets HRESULT_FROM_WIN32(ERROR_CANCELLED), as when the
//                                                     consent prompt is declined (there is no one to accept it).
// The class context is pBindOptions' dwClassContext when it is a BIND_OPTS2 or larger (0 or smaller: CLSCTX_SERVER).
// Anything else: MK_E_SYNTAX. COM must be initialised (CO_E_NOTINITIALIZED).
PALAPI HRESULT CoGetObject(LPCWSTR pszName, BIND_OPTS *pBindOptions, REFIID riid, void **ppv);

// ---- QISearch (shlwapi) ----
typedef struct {
    const IID *piid;
    int dwOffset;
} QITAB, *LPQITAB;
typedef const QITAB *LPCQITAB;
#define OFFSETOFCLASS(base, derived) ((DWORD)(DWORD_PTR)(static_cast<base *>((derived *)8)) - 8)
#define QITABENTMULTI(Cthis, Ifoo, Iimpl) \
    { &__uuidof(Ifoo), (int)OFFSETOFCLASS(Iimpl, Cthis) }
#define QITABENTMULTI2(Cthis, Ifoo, Iimpl) \
    { (const IID *)&Ifoo, (int)OFFSETOFCLASS(Iimpl, Cthis) }
#define QITABENT(Cthis, Ifoo) QITABENTMULTI(Cthis, Ifoo, Ifoo)
// The table ends with an entry whose piid is null. IID_IUnknown answers with the first entry.
PALAPI HRESULT QISearch(void *that, LPCQITAB pqit, REFIID riid, void **ppv);
// A CoTaskMemAlloc'd copy; E_INVALIDARG (and *ppwsz NULL) for a NULL string.
PALAPI HRESULT SHStrDupW(LPCWSTR psz, LPWSTR *ppwsz);
// A LocalAlloc'd copy (LocalFree); NULL for a NULL string or when memory runs out.
PALAPI LPWSTR StrDupW(LPCWSTR psz);

// ---- BSTR: a DWORD byte count just before the characters, NUL-terminated ----
PALAPI BSTR SysAllocString(const OLECHAR *psz);
PALAPI BSTR SysAllocStringLen(const OLECHAR *strIn, UINT ui);
PALAPI BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
PALAPI INT SysReAllocString(BSTR *pbstr, const OLECHAR *psz);
PALAPI INT SysReAllocStringLen(BSTR *pbstr, const OLECHAR *psz, UINT len);
PALAPI void SysFreeString(BSTR bstrString);
PALAPI UINT SysStringLen(BSTR pbstr);
PALAPI UINT SysStringByteLen(BSTR bstr);

// ---- VARIANT ----
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
typedef double DATE;
typedef union tagCY {
    struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
} CY;
typedef struct tagDEC {
    USHORT wReserved;
    union {
        struct {
            BYTE scale;
            BYTE sign;
        };
        USHORT signscale;
    };
    ULONG Hi32;
    union {
        struct {
            ULONG Lo32;
            ULONG Mid32;
        };
        ULONGLONG Lo64;
    };
} DECIMAL;
struct tagSAFEARRAY;
typedef struct tagSAFEARRAY SAFEARRAY;
interface IRecordInfo;

enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_RECORD = 36,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0xfff,
};

typedef struct tagVARIANT VARIANT, VARIANTARG, *LPVARIANT, *LPVARIANTARG;
struct tagVARIANT {
    union {
        struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown *punkVal;
                IDispatch *pdispVal;
                SAFEARRAY *parray;
                BYTE *pbVal;
                SHORT *piVal;
                LONG *plVal;
                LONGLONG *pllVal;
                FLOAT *pfltVal;
                DOUBLE *pdblVal;
                VARIANT_BOOL *pboolVal;
                SCODE *pscode;
                CY *pcyVal;
                DATE *pdate;
                BSTR *pbstrVal;
                IUnknown **ppunkVal;
                IDispatch **ppdispVal;
                SAFEARRAY **pparray;
                VARIANT *pvarVal;
                PVOID byref;
                CHAR cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                DECIMAL *pdecVal;
                CHAR *pcVal;
                USHORT *puiVal;
                ULONG *pulVal;
                ULONGLONG *pullVal;
                INT *pintVal;
                UINT *puintVal;
                struct {
                    PVOID pvRecord;
                    IRecordInfo *pRecInfo;
                };
            };
        };
        DECIMAL decVal;
    };
};
static_assert(sizeof(VARIANT) == 24, "VARIANT has the Windows x64 size");

#define V_VT(X) ((X)->vt)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
#define V_I4(X) ((X)->lVal)
#define V_UI4(X) ((X)->ulVal)
#define V_I8(X) ((X)->llVal)
#define V_INT(X) ((X)->intVal)
#define V_BOOL(X) ((X)->boolVal)
#define V_BSTR(X) ((X)->bstrVal)
#define V_BSTRREF(X) ((X)->pbstrVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_DISPATCH(X) ((X)->pdispVal)
#define V_VARIANTREF(X) ((X)->pvarVal)
#define V_BYREF(X) ((X)->byref)
#define V_ERROR(X) ((X)->scode)

PALAPI void VariantInit(VARIANTARG *pvarg);
// Frees what the variant owns (BSTR, interface reference) and leaves VT_EMPTY; by-reference variants
// own nothing. DISP_E_BADVARTYPE for types this pal does not hold (arrays, records) or does not know.
PALAPI HRESULT VariantClear(VARIANTARG *pvarg);
// Clears the destination, then copies: a new BSTR, an AddRef'd interface.
PALAPI HRESULT VariantCopy(VARIANTARG *pvargDest, const VARIANTARG *pvargSrc);

// ---- IDispatch ----
typedef LONG DISPID;
typedef DISPID MEMBERID;
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

typedef struct tagDISPPARAMS {
    VARIANTARG *rgvarg;
    DISPID *rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT(STDAPICALLTYPE *pfnDeferredFillIn)(struct tagEXCEPINFO *);
    SCODE scode;
} EXCEPINFO, *LPEXCEPINFO;

MIDL_INTERFACE("00020400-0000-0000-C000-000000000046")
IDispatch : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *pctinfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo **ppTInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR *rgszNames, UINT cNames, LCID lcid,
                                                    DISPID *rgDispId) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                             DISPPARAMS *pDispParams, VARIANT *pVarResult, EXCEPINFO *pExcepInfo,
                                             UINT *puArgErr) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IDispatch, IID_IDispatch);
typedef IDispatch *LPDISPATCH;
