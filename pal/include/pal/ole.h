// OLE embedding and in-place activation, connection points and the web-browser control's interfaces: the
// declarations with Windows' IIDs and vtable layouts (every method in its slot, so objects made elsewhere
// are called correctly), and the few OLE functions a container calls. The control itself is a COM server
// registered under CLSID_WebBrowser; pal only declares it.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/com.h"
#include "pal/gdi.h"
#include "pal/window.h"

// ---- storage (objidl) ----
typedef OLECHAR **SNB;
// A 16-bit clipboard format number; it is FORMATETC's first field, so its width fixes the offsets
// of the fields after it.
typedef WORD CLIPFORMAT;
// These interfaces are only named here. Each appears only as a pointer or pointer-to-pointer in a
// method signature below, so callers can pass them through but cannot call their methods from this
// header.
interface IEnumSTATSTG;
interface IMoniker;
interface IDataObject;
interface IEnumOLEVERB;
interface IAdviseSink;
interface IEnumSTATDATA;
// LOGPALETTE stays incomplete in this header; only IOleObject::SetColorScheme uses it, by pointer.
struct tagLOGPALETTE;
typedef struct tagLOGPALETTE LOGPALETTE;
// SIZEL is the same type as SIZE, so the extents that IOleObject::SetExtent and GetExtent take
// through SIZEL pointers have SIZE's cx and cy fields.
typedef SIZE SIZEL, *PSIZEL, *LPSIZEL;

// Left incomplete; FORMATETC holds only a pointer to it, so the struct's size does not depend on
// the device layout.
typedef struct tagDVTARGETDEVICE DVTARGETDEVICE;
// FORMATETC is complete so that a caller can fill one for OleCreate's pFormatEtc, although
// OleCreate does not read it. The fields keep Windows' order and types because objects made
// elsewhere may receive the same struct.
typedef struct tagFORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE *ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
} FORMATETC, *LPFORMATETC;

// The DEFINE_GUID values and the string in the MIDL_INTERFACE below must spell the same GUID. Here
// the first field 0x0000000b becomes "0000000b", and the trailing bytes 0xc0, 0x00, ... 0x46
// become "C000-000000000046". A mismatch would leave IID_IStorage and the type's own GUID
// disagreeing.
DEFINE_GUID(IID_IStorage, 0x0000000b, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// Slots follow declaration order after IUnknown's three, so CreateStream is slot 3 and Stat, the
// fifteenth method, is slot 17.
MIDL_INTERFACE("0000000b-0000-0000-C000-000000000046")
IStorage : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE CreateStream(const OLECHAR *pwcsName, DWORD grfMode, DWORD reserved1,
                                                   DWORD reserved2, IStream **ppstm) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenStream(const OLECHAR *pwcsName, void *reserved1, DWORD grfMode,
                                                 DWORD reserved2, IStream **ppstm) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateStorage(const OLECHAR *pwcsName, DWORD grfMode, DWORD reserved1,
                                                    DWORD reserved2, IStorage **ppstg) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenStorage(const OLECHAR *pwcsName, IStorage *pstgPriority, DWORD grfMode,
                                                  SNB snbExclude, DWORD reserved, IStorage **ppstg) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyTo(DWORD ciidExclude, const IID *rgiidExclude, SNB snbExclude,
                                             IStorage *pstgDest) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveElementTo(const OLECHAR *pwcsName, IStorage *pstgDest,
                                                    const OLECHAR *pwcsNewName, DWORD grfFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Revert(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumElements(DWORD reserved1, void *reserved2, DWORD reserved3,
                                                   IEnumSTATSTG **ppenum) = 0;
    virtual HRESULT STDMETHODCALLTYPE DestroyElement(const OLECHAR *pwcsName) = 0;
    virtual HRESULT STDMETHODCALLTYPE RenameElement(const OLECHAR *pwcsOldName, const OLECHAR *pwcsNewName) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetElementTimes(const OLECHAR *pwcsName, const FILETIME *pctime,
                                                      const FILETIME *patime, const FILETIME *pmtime) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetClass(REFCLSID clsid) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStateBits(DWORD grfStateBits, DWORD grfMask) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stat(STATSTG *pstatstg, DWORD grfStatFlag) = 0;
};
// This ties the type IStorage to IID_IStorage. Each interface defined in this header is followed
// by such a line naming its own IID constant.
PAL_DECLARE_UUIDOF_GUID(IStorage, IID_IStorage);
// Used as OleCreate's pStg parameter, which OleCreate does not use.
typedef IStorage *LPSTORAGE;

// ---- embedding and in-place activation (oleidl) ----
DEFINE_GUID(IID_IOleObject, 0x00000112, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IOleInPlaceObject, 0x00000113, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IOleWindow, 0x00000114, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IOleInPlaceUIWindow, 0x00000115, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IOleInPlaceFrame, 0x00000116, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IOleInPlaceActiveObject, 0x00000117, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
// This is the interface of OleCreate's pClientSite, which OleCreate passes to the new object's
// SetClientSite.
DEFINE_GUID(IID_IOleClientSite, 0x00000118, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IOleInPlaceSite, 0x00000119, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IOleContainer, 0x0000011b, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

interface IOleContainer;
interface IOleInPlaceUIWindow;
// This must be declared before IOleInPlaceUIWindow, because SetActiveObject takes a pointer to it
// long before its definition further down.
interface IOleInPlaceActiveObject;

// BORDERWIDTHS reuses RECT, and its four LONGs hold border widths rather than coordinates.
// LPCBORDERWIDTHS is the const form that RequestBorderSpace and SetBorderSpace take.
typedef RECT BORDERWIDTHS, *LPBORDERWIDTHS;
typedef const RECT *LPCBORDERWIDTHS;
// A fixed array of six LONGs that InsertMenus fills through a pointer. The array length is part of
// the layout both sides rely on.
typedef struct tagOleMenuGroupWidths {
    LONG width[6];
} OLEMENUGROUPWIDTHS, *LPOLEMENUGROUPWIDTHS;
// The OLE menu descriptor is an HGLOBAL here, so IOleInPlaceFrame::SetMenu receives it as a global
// memory handle.
typedef HGLOBAL HOLEMENU;

// Filled by the container in IOleInPlaceSite::GetWindowContext. The object sets cb to the size of
// the struct before the call, so the container knows how much it may write.
typedef struct tagOIFI {
    UINT cb;
    BOOL fMDIApp;
    HWND hwndFrame;
    HACCEL haccel;
    UINT cAccelEntries;
} OLEINPLACEFRAMEINFO, *LPOLEINPLACEFRAMEINFO;

// IOleInPlaceUIWindow, IOleInPlaceSite, IOleInPlaceObject and IOleInPlaceActiveObject all derive
// from this. GetWindow is therefore slot 3 and ContextSensitiveHelp slot 4 in each of them, and
// their own methods start at slot 5.
MIDL_INTERFACE("00000114-0000-0000-C000-000000000046")
IOleWindow : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetWindow(HWND *phwnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL fEnterMode) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IOleWindow, IID_IOleWindow);

// Derives directly from IUnknown, so SaveObject is slot 3 and RequestNewObjectLayout slot 8.
// GetContainer can hand out only an IOleContainer pointer, which this header never defines.
MIDL_INTERFACE("00000118-0000-0000-C000-000000000046")
IOleClientSite : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SaveObject(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker **ppmk) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer **ppContainer) = 0;
    virtual HRESULT STDMETHODCALLTYPE ShowObject(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL fShow) = 0;
    virtual HRESULT STDMETHODCALLTYPE RequestNewObjectLayout(void) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IOleClientSite, IID_IOleClientSite);
typedef IOleClientSite *LPOLECLIENTSITE;

// With IUnknown's three slots and IOleWindow's two before it, GetBorder lands in slot 5 and
// SetActiveObject in slot 8.
MIDL_INTERFACE("00000115-0000-0000-C000-000000000046")
IOleInPlaceUIWindow : public IOleWindow {
public:
    virtual HRESULT STDMETHODCALLTYPE GetBorder(LPRECT lprectBorder) = 0;
    virtual HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS pborderwidths) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS pborderwidths) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject *pActiveObject,
                                                      LPCOLESTR pszObjName) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IOleInPlaceUIWindow, IID_IOleInPlaceUIWindow);

// The four IOleInPlaceUIWindow methods push InsertMenus to slot 9. Its TranslateAccelerator takes
// a command id and is a different slot from IOleInPlaceActiveObject's one-argument method of the
// same name.
MIDL_INTERFACE("00000116-0000-0000-C000-000000000046")
IOleInPlaceFrame : public IOleInPlaceUIWindow {
public:
    virtual HRESULT STDMETHODCALLTYPE InsertMenus(HMENU hmenuShared, LPOLEMENUGROUPWIDTHS lpMenuWidths) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMenu(HMENU hmenuShared, HOLEMENU holemenu, HWND hwndActiveObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU hmenuShared) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR pszStatusText) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableModeless(BOOL fEnable) = 0;
    virtual HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG lpmsg, WORD wID) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IOleInPlaceFrame, IID_IOleInPlaceFrame);

// CanInPlaceActivate is slot 5 and OnPosRectChange slot 15. GetWindowContext returns two interface
// pointers and two rectangles, and fills the OLEINPLACEFRAMEINFO the caller passes.
MIDL_INTERFACE("00000119-0000-0000-C000-000000000046")
IOleInPlaceSite : public IOleWindow {
public:
    virtual HRESULT STDMETHODCALLTYPE CanInPlaceActivate(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnInPlaceActivate(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnUIActivate(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame **ppFrame, IOleInPlaceUIWindow **ppDoc,
                                                       LPRECT lprcPosRect, LPRECT lprcClipRect,
                                                       LPOLEINPLACEFRAMEINFO lpFrameInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE Scroll(SIZE scrollExtant) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL fUndoable) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE DiscardUndoState(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeactivateAndUndo(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT lprcPosRect) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IOleInPlaceSite, IID_IOleInPlaceSite);

// InPlaceDeactivate is slot 5 and SetObjectRects slot 7. SetObjectRects takes const rectangles, so
// the object only reads the position and clip the container gives it.
MIDL_INTERFACE("00000113-0000-0000-C000-000000000046")
IOleInPlaceObject : public IOleWindow {
public:
    virtual HRESULT STDMETHODCALLTYPE InPlaceDeactivate(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE UIDeactivate(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT lprcPosRect, LPCRECT lprcClipRect) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReactivateAndUndo(void) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IOleInPlaceObject, IID_IOleInPlaceObject);

// EnableModeless here and the one on IOleInPlaceFrame share a name but sit in different
// interfaces. Calling one through a pointer to the other interface would reach a different slot.
MIDL_INTERFACE("00000117-0000-0000-C000-000000000046")
IOleInPlaceActiveObject : public IOleWindow {
public:
    virtual HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG lpmsg) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL fActivate) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL fActivate) = 0;
    virtual HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT prcBorder, IOleInPlaceUIWindow *pUIWindow,
                                                   BOOL fFrameWindow) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableModeless(BOOL fEnable) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IOleInPlaceActiveObject, IID_IOleInPlaceActiveObject);

// Derives directly from IUnknown and declares twenty-one methods, filling slots 3 through 23. For
// example, SetClientSite is 3, DoVerb is 11 and SetColorScheme is 23, so inserting or reordering a
// declaration shifts every later call.
MIDL_INTERFACE("00000112-0000-0000-C000-000000000046")
IOleObject : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite *pClientSite) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite **ppClientSite) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR szContainerApp, LPCOLESTR szContainerObj) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close(DWORD dwSaveOption) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMoniker(DWORD dwWhichMoniker, IMoniker *pmk) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker **ppmk) = 0;
    virtual HRESULT STDMETHODCALLTYPE InitFromData(IDataObject *pDataObject, BOOL fCreation, DWORD dwReserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD dwReserved, IDataObject **ppDataObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoVerb(LONG iVerb, LPMSG lpmsg, IOleClientSite *pActiveSite, LONG lindex,
                                             HWND hwndParent, LPCRECT lprcPosRect) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB **ppEnumOleVerb) = 0;
    virtual HRESULT STDMETHODCALLTYPE Update(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsUpToDate(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID *pClsid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUserType(DWORD dwFormOfType, LPOLESTR *pszUserType) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetExtent(DWORD dwDrawAspect, SIZEL *psizel) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetExtent(DWORD dwDrawAspect, SIZEL *psizel) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IAdviseSink *pAdvSink, DWORD *pdwConnection) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwConnection) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA **ppenumAdvise) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD dwAspect, DWORD *pdwStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE *pLogpal) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IOleObject, IID_IOleObject);
// Pointer alias for IOleObject, a common riid target of OleCreate.
typedef IOleObject *LPOLEOBJECT;

// DoVerb's iVerb values. The predefined verbs are zero or negative, which is why the parameter is
// a signed LONG.
#define OLEIVERB_PRIMARY (0L)
#define OLEIVERB_SHOW (-1L)
#define OLEIVERB_OPEN (-2L)
#define OLEIVERB_HIDE (-3L)
#define OLEIVERB_UIACTIVATE (-4L)
#define OLEIVERB_INPLACEACTIVATE (-5L)
#define OLEIVERB_DISCARDUNDOSTATE (-6L)

// Values for OleCreate's DWORD renderopt. They are enum constants, so they convert implicitly to
// that parameter.
typedef enum tagOLERENDER {
    OLERENDER_NONE = 0,
    OLERENDER_DRAW = 1,
    OLERENDER_FORMAT = 2,
    OLERENDER_ASIS = 3,
} OLERENDER;

// Values for IOleObject::Close's DWORD dwSaveOption.
typedef enum tagOLECLOSE {
    OLECLOSE_SAVEIFDIRTY = 0,
    OLECLOSE_NOSAVE = 1,
    OLECLOSE_PROMPTSAVE = 2,
} OLECLOSE;

// ---- connection points (ocidl) ----
DEFINE_GUID(IID_IConnectionPointContainer, 0xb196b284, 0xbab4, 0x101a, 0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d,
            0x07);
// These four GUIDs differ only in their first field, which runs 0xb196b284 to 0xb196b287, and each
// matches the string in the MIDL_INTERFACE that uses it.
DEFINE_GUID(IID_IEnumConnectionPoints, 0xb196b285, 0xbab4, 0x101a, 0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07);
DEFINE_GUID(IID_IConnectionPoint, 0xb196b286, 0xbab4, 0x101a, 0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07);
DEFINE_GUID(IID_IEnumConnections, 0xb196b287, 0xbab4, 0x101a, 0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07);

// IConnectionPointContainer is needed before its definition, because
// IConnectionPoint::GetConnectionPointContainer returns it.
interface IConnectionPointContainer;
interface IEnumConnections;
interface IEnumConnectionPoints;

// Advise stores a cookie in *pdwCookie, and Unadvise takes the same cookie back to drop that sink.
// A browser-event sink is an IDispatch passed to Advise on the point that FindConnectionPoint
// returns for DIID_DWebBrowserEvents2.
MIDL_INTERFACE("B196B286-BAB4-101A-B69C-00AA00341D07")
IConnectionPoint : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID *pIID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer **ppCPC) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown *pUnkSink, DWORD *pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections **ppEnum) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IConnectionPoint, IID_IConnectionPoint);

// FindConnectionPoint looks up the outgoing interface by riid and returns its point through ppCP.
// EnumConnectionPoints lists them all.
MIDL_INTERFACE("B196B284-BAB4-101A-B69C-00AA00341D07")
IConnectionPointContainer : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints **ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint **ppCP) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IConnectionPointContainer, IID_IConnectionPointContainer);

// ---- the web-browser control (exdisp) ----
DEFINE_GUID(CLSID_WebBrowser, 0x8856f961, 0x340a, 0x11d0, 0xa9, 0x6b, 0x00, 0xc0, 0x4f, 0xd7, 0x05, 0xa2);
// Each GUID here again matches the string in its interface's MIDL_INTERFACE, including
// DIID_DWebBrowserEvents2 for the event interface.
DEFINE_GUID(IID_IWebBrowser, 0xeab22ac1, 0x30c1, 0x11cf, 0xa7, 0xeb, 0x00, 0x00, 0xc0, 0x5b, 0xae, 0x0b);
DEFINE_GUID(IID_IWebBrowserApp, 0x0002df05, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IWebBrowser2, 0xd30c1661, 0xcdaf, 0x11d0, 0x8a, 0x3e, 0x00, 0xc0, 0x4f, 0xc9, 0xe2, 0x6e);
DEFINE_GUID(DIID_DWebBrowserEvents2, 0x34a715a0, 0x6587, 0x11d0, 0x92, 0x4a, 0x00, 0x20, 0xaf, 0xc7, 0xac, 0x4d);

// A signed integer as wide as a pointer, so IWebBrowserApp::get_HWND can return a window handle as
// a number without truncation.
typedef LONG_PTR SHANDLE_PTR;

// Returned by IWebBrowser2::get_ReadyState. The values rise from 0 to 4 as a document loads, and
// READYSTATE_COMPLETE is 4.
typedef enum tagREADYSTATE {
    READYSTATE_UNINITIALIZED = 0,
    READYSTATE_LOADING = 1,
    READYSTATE_LOADED = 2,
    READYSTATE_INTERACTIVE = 3,
    READYSTATE_COMPLETE = 4,
} READYSTATE;

// Bit flags that can be ORed together, passed inside the Flags VARIANT of Navigate or Navigate2.
// For example, navNoHistory | navNoReadFromCache is 0x2 | 0x4 = 0x6.
typedef enum BrowserNavConstants {
    navOpenInNewWindow = 0x1,
    navNoHistory = 0x2,
    navNoReadFromCache = 0x4,
    navNoWriteToCache = 0x8,
} BrowserNavConstants;

// Each of these three enums names one value, the constants QueryStatusWB and ExecWB are called
// with here. OLECMDF is a bit mask that QueryStatusWB writes to *pcmdf.
typedef enum OLECMDID { OLECMDID_OPEN = 1 } OLECMDID;
typedef enum OLECMDF { OLECMDF_SUPPORTED = 0x1 } OLECMDF;
typedef enum OLECMDEXECOPT { OLECMDEXECOPT_DODEFAULT = 0 } OLECMDEXECOPT;

// IDispatch's four methods follow IUnknown's three, so GoBack is slot 7 and Navigate slot 11. The
// twenty-five methods here end with get_Busy in slot 31.
MIDL_INTERFACE("EAB22AC1-30C1-11CF-A7EB-0000C05BAE0B")
IWebBrowser : public IDispatch {
public:
    virtual HRESULT STDMETHODCALLTYPE GoBack(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE GoForward(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE GoHome(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE GoSearch(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE Navigate(BSTR URL, VARIANT *Flags, VARIANT *TargetFrameName, VARIANT *PostData,
                                               VARIANT *Headers) = 0;
    virtual HRESULT STDMETHODCALLTYPE Refresh(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE Refresh2(VARIANT *Level) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Application(IDispatch **ppDisp) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Parent(IDispatch **ppDisp) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Container(IDispatch **ppDisp) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Document(IDispatch **ppDisp) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TopLevelContainer(VARIANT_BOOL *pBool) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Type(BSTR *Type) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Left(LONG *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Left(LONG Left) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Top(LONG *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Top(LONG Top) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Width(LONG *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Width(LONG Width) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Height(LONG *pl) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Height(LONG Height) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LocationName(BSTR *LocationName) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LocationURL(BSTR *LocationURL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Busy(VARIANT_BOOL *pBool) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IWebBrowser, IID_IWebBrowser);

// Continues after IWebBrowser's slot 31, so Quit is slot 32. The twenty methods here take slots 32
// through 51.
MIDL_INTERFACE("0002DF05-0000-0000-C000-000000000046")
IWebBrowserApp : public IWebBrowser {
public:
    virtual HRESULT STDMETHODCALLTYPE Quit(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClientToWindow(int *pcx, int *pcy) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutProperty(BSTR Property, VARIANT vtValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProperty(BSTR Property, VARIANT *pvtValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR *Name) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_HWND(SHANDLE_PTR *pHWND) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_FullName(BSTR *FullName) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR *Path) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Visible(VARIANT_BOOL *pBool) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_StatusBar(VARIANT_BOOL *pBool) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_StatusBar(VARIANT_BOOL Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_StatusText(BSTR *StatusText) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_StatusText(BSTR StatusText) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ToolBar(int *Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ToolBar(int Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MenuBar(VARIANT_BOOL *Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MenuBar(VARIANT_BOOL Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_FullScreen(VARIANT_BOOL *pbFullScreen) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_FullScreen(VARIANT_BOOL bFullScreen) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IWebBrowserApp, IID_IWebBrowserApp);

// Navigate2 is slot 52. Unlike Navigate, it takes the URL as a VARIANT pointer rather than a BSTR,
// so the caller wraps the text in a VARIANT.
MIDL_INTERFACE("D30C1661-CDAF-11D0-8A3E-00C04FC9E26E")
IWebBrowser2 : public IWebBrowserApp {
public:
    virtual HRESULT STDMETHODCALLTYPE Navigate2(VARIANT *URL, VARIANT *Flags, VARIANT *TargetFrameName,
                                                VARIANT *PostData, VARIANT *Headers) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryStatusWB(OLECMDID cmdID, OLECMDF *pcmdf) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecWB(OLECMDID cmdID, OLECMDEXECOPT cmdexecopt, VARIANT *pvaIn,
                                             VARIANT *pvaOut) = 0;
    virtual HRESULT STDMETHODCALLTYPE ShowBrowserBar(VARIANT *pvaClsid, VARIANT *pvarShow, VARIANT *pvarSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ReadyState(READYSTATE *plReadyState) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Offline(VARIANT_BOOL *pbOffline) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Offline(VARIANT_BOOL bOffline) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Silent(VARIANT_BOOL *pbSilent) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Silent(VARIANT_BOOL bSilent) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RegisterAsBrowser(VARIANT_BOOL *pbRegister) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RegisterAsBrowser(VARIANT_BOOL bRegister) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RegisterAsDropTarget(VARIANT_BOOL *pbRegister) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RegisterAsDropTarget(VARIANT_BOOL bRegister) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TheaterMode(VARIANT_BOOL *pbRegister) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TheaterMode(VARIANT_BOOL bRegister) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AddressBar(VARIANT_BOOL *Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AddressBar(VARIANT_BOOL Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Resizable(VARIANT_BOOL *Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Resizable(VARIANT_BOOL Value) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IWebBrowser2, IID_IWebBrowser2);

// The control's events come through IDispatch::Invoke with these member ids (exdispid). Arguments stand in
// rgvarg last first: NavigateComplete2 and DocumentComplete (pDisp, URL) have the URL in rgvarg[0].
MIDL_INTERFACE("34A715A0-6587-11D0-924A-0020AFC7AC4D")
DWebBrowserEvents2 : public IDispatch {};
PAL_DECLARE_UUIDOF_GUID(DWebBrowserEvents2, DIID_DWebBrowserEvents2);

// dispIdMember values a DWebBrowserEvents2 sink's Invoke compares against. They are not contiguous
// (250 to 253, then 259 and 271), so a sink switches on them rather than indexing a table.
#define DISPID_BEFORENAVIGATE2 250
#define DISPID_NEWWINDOW2 251
#define DISPID_NAVIGATECOMPLETE2 252
#define DISPID_ONQUIT 253
#define DISPID_DOCUMENTCOMPLETE 259
#define DISPID_NAVIGATEERROR 271

// ---- OLE functions (ole2) ----
// Creates the object (in-process, through the registry), hands it pClientSite (SetClientSite) when given,
// and returns its riid. The storage and render options are not used: no object here persists.
// CO_E_NOTINITIALIZED on a thread without COM.
PALAPI HRESULT OleCreate(REFCLSID rclsid, REFIID riid, DWORD renderopt, LPFORMATETC pFormatEtc,
                         LPOLECLIENTSITE pClientSite, LPSTORAGE pStg, LPVOID *ppvObj);
// IRunnableObject::SetContainedObject when the object has it; S_OK otherwise. E_INVALIDARG for NULL.
PALAPI HRESULT OleSetContainedObject(LPUNKNOWN pUnknown, BOOL fContained);

// ---- VARIANT conversion (oleauto) ----
#define VARIANT_NOVALUEPROP 0x01
// wFlags bits for VariantChangeType, which can be ORed together. Passing 0x01 | 0x02 = 0x03 sets
// both.
#define VARIANT_ALPHABOOL 0x02
// Converts a copy of pvarSrc (by-reference variants are followed) to vt and stores it in pvargDest, which is
// cleared first (it may be pvarSrc). To VT_BSTR: a BSTR copied; VT_EMPTY the empty text; integers in decimal;
// VT_BOOL "-1"/"0" ("True"/"False" with VARIANT_ALPHABOOL). To the source's own type: a copy. Anything else,
// VT_NULL included, gives DISP_E_TYPEMISMATCH and leaves pvargDest unchanged.
PALAPI HRESULT VariantChangeType(VARIANTARG *pvargDest, const VARIANTARG *pvarSrc, USHORT wFlags, VARTYPE vt);
