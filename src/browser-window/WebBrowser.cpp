// The container site of the embedded web-browser control and the sink of its navigation events.
#include "WebBrowser.h"

#include <exdispid.h>
#include <winuser.h>

#include <new>

#include "TraceLog.h"

namespace {

HRESULT ReturnNotImplemented() { return E_NOTIMPL; }
HRESULT ReturnOk() { return S_OK; }

// Releases one reference and nulls the member, so a later call on the same pointer does nothing.
// This lets TearDown run after OnInPlaceDeactivate, or twice, without releasing anything a second
// time.
template <class T> void ReleaseAndForget(T *&p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

}  // namespace

// ---- CWebBrowserEvents ----

CWebBrowserEvents::CWebBrowserEvents(NavigationCallback onNavigateComplete, NavigationCallback onDocumentComplete)
    : m_refCount(1), m_onNavigateComplete(onNavigateComplete), m_onDocumentComplete(onDocumentComplete) {}

// All three interfaces return the same DWebBrowserEvents2 pointer. That interface derives from
// IDispatch, so one vtable serves IUnknown, IDispatch and the event interface alike.
IFACEMETHODIMP CWebBrowserEvents::QueryInterface(REFIID riid, void **ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, DIID_DWebBrowserEvents2)) {
        *ppv = static_cast<DWebBrowserEvents2 *>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The count starts at 1 in the constructor, so whoever creates the sink holds the first reference.
// The destructor is private, so only the last Release deletes it.
IFACEMETHODIMP_(ULONG) CWebBrowserEvents::AddRef() { return InterlockedIncrement(&m_refCount); }

IFACEMETHODIMP_(ULONG) CWebBrowserEvents::Release() {
    ULONG count = InterlockedDecrement(&m_refCount);
    if (count == 0) delete this;
    return count;
}

// Without type information, events can only be told apart by the fixed DISPIDs of
// DWebBrowserEvents2, not by name.
IFACEMETHODIMP CWebBrowserEvents::GetTypeInfoCount(UINT *) { return ReturnNotImplemented(); }
IFACEMETHODIMP CWebBrowserEvents::GetTypeInfo(UINT, LCID, ITypeInfo **) { return ReturnNotImplemented(); }
IFACEMETHODIMP CWebBrowserEvents::GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) {
    return ReturnNotImplemented();
}

IFACEMETHODIMP CWebBrowserEvents::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD, DISPPARAMS *pDispParams,
                                         VARIANT *, EXCEPINFO *, UINT *) {
    // IDispatch callers must pass IID_NULL as riid; any other value is refused before the event is
    // looked at.
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    // Every event other than these two is acknowledged with S_OK and otherwise ignored.
    if (dispIdMember != DISPID_NAVIGATECOMPLETE2 && dispIdMember != DISPID_DOCUMENTCOMPLETE) return S_OK;
    NavigationCallback callback =
        dispIdMember == DISPID_NAVIGATECOMPLETE2 ? m_onNavigateComplete : m_onDocumentComplete;
    // IDispatch passes arguments in reverse order. The URL is the last parameter of both
    // NavigateComplete2 and DocumentComplete, so it sits in rgvarg[0].
    if (!pDispParams || pDispParams->cArgs == 0 || !pDispParams->rgvarg) return S_OK;
    // The URL argument; a value that cannot be read as text reaches no callback.
    VARIANT address;
    VariantInit(&address);
    // VariantChangeType copies the URL, which may arrive by reference, into an owned BSTR.
    // VariantClear below frees that BSTR whether or not the callback ran.
    if (SUCCEEDED(VariantChangeType(&address, &pDispParams->rgvarg[0], 0, VT_BSTR)) && address.vt == VT_BSTR &&
        callback) {
        // The length comes from SysStringLen rather than the terminator, so the whole BSTR is
        // kept. A null BSTR becomes an empty WString.
        callback(address.bstrVal ? WString(address.bstrVal, SysStringLen(address.bstrVal)) : WString());
    }
    VariantClear(&address);
    return S_OK;
}

// ---- WebBrowser ----

WebBrowser::WebBrowser(HWND hostWindow, NavigationCallback onNavigateComplete, NavigationCallback onDocumentComplete)
    : m_onNavigateComplete(onNavigateComplete),
      m_onDocumentComplete(onDocumentComplete),
      m_refCount(1),
      m_oleObject(nullptr),
      m_inPlaceObject(nullptr),
      m_webBrowser(nullptr),
      m_events(nullptr),
      m_connectionPointContainer(nullptr),
      m_connectionPoint(nullptr),
      m_adviseCookie(0),
      m_hostWindow(hostWindow),
      m_controlWindow(nullptr) {}

// Runs only from the last Release. TearDown releases whatever EmbedBrowserControl acquired,
// including what a failed embedding left half-acquired.
WebBrowser::~WebBrowser() { TearDown(); }

// Only IUnknown and IOleInPlaceSite are answered here. The control receives the IOleClientSite and
// IStorage pointers directly as arguments in EmbedBrowserControl.
IFACEMETHODIMP WebBrowser::QueryInterface(REFIID riid, void **ppv) {
    if (!ppv) return E_POINTER;
    // IUnknown is the IOleClientSite base, the same cast EmbedBrowserControl passes to OleCreate,
    // SetClientSite and DoVerb.
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IOleClientSite *>(this);
    } else if (IsEqualIID(riid, IID_IOleInPlaceSite)) {
        *ppv = static_cast<IOleInPlaceSite *>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

IFACEMETHODIMP_(ULONG) WebBrowser::AddRef() { return InterlockedIncrement(&m_refCount); }

IFACEMETHODIMP_(ULONG) WebBrowser::Release() {
    ULONG count = InterlockedDecrement(&m_refCount);
    if (count == 0) delete this;
    return count;
}

// IOleClientSite
IFACEMETHODIMP WebBrowser::SaveObject() { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::GetMoniker(DWORD, DWORD, IMoniker **) { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::GetContainer(IOleContainer **ppContainer) {
    // Reports that the control sits in no IOleContainer, clearing the out pointer first.
    if (ppContainer) *ppContainer = nullptr;
    return E_NOINTERFACE;
}
IFACEMETHODIMP WebBrowser::ShowObject() { return ReturnOk(); }
IFACEMETHODIMP WebBrowser::OnShowWindow(BOOL) { return ReturnOk(); }
IFACEMETHODIMP WebBrowser::RequestNewObjectLayout() { return ReturnNotImplemented(); }

// IOleInPlaceSite
IFACEMETHODIMP WebBrowser::GetWindow(HWND *phwnd) {
    // The control's parent window is the host window given to the constructor.
    if (!phwnd) return E_POINTER;
    *phwnd = m_hostWindow;
    return S_OK;
}
IFACEMETHODIMP WebBrowser::ContextSensitiveHelp(BOOL) { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::CanInPlaceActivate() { return ReturnOk(); }

// Called by the control during in-place activation. The in-place object is kept (replacing any
// earlier one) so ControlWindow can ask it for the control's window. It fails with E_UNEXPECTED
// before OleCreate has filled m_oleObject.
IFACEMETHODIMP WebBrowser::OnInPlaceActivate() {
    if (!m_oleObject) return E_UNEXPECTED;
    ReleaseAndForget(m_inPlaceObject);
    return m_oleObject->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void **>(&m_inPlaceObject));
}

IFACEMETHODIMP WebBrowser::OnUIActivate() { return ReturnOk(); }

// Reports no frame or document object and empty position and clip rectangles, so the control
// starts at zero size. The frame info names the host window and no accelerators.
IFACEMETHODIMP WebBrowser::GetWindowContext(IOleInPlaceFrame **ppFrame, IOleInPlaceUIWindow **ppDoc,
                                            LPRECT lprcPosRect, LPRECT lprcClipRect,
                                            LPOLEINPLACEFRAMEINFO lpFrameInfo) {
    if (ppFrame) *ppFrame = nullptr;
    if (ppDoc) *ppDoc = nullptr;
    if (lprcPosRect) SetRectEmpty(lprcPosRect);
    if (lprcClipRect) SetRectEmpty(lprcClipRect);
    if (lpFrameInfo) {
        lpFrameInfo->fMDIApp = FALSE;
        lpFrameInfo->hwndFrame = m_hostWindow;
        lpFrameInfo->haccel = nullptr;
        lpFrameInfo->cAccelEntries = 0;
    }
    return S_OK;
}

IFACEMETHODIMP WebBrowser::Scroll(SIZE) { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::OnUIDeactivate(BOOL) { return ReturnOk(); }

// Drops the in-place object and the cached window so that, after a later activation, ControlWindow
// looks up the control's window again.
IFACEMETHODIMP WebBrowser::OnInPlaceDeactivate() {
    ReleaseAndForget(m_inPlaceObject);
    m_controlWindow = nullptr;
    return S_OK;
}

IFACEMETHODIMP WebBrowser::DiscardUndoState() { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::DeactivateAndUndo() { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::OnPosRectChange(LPCRECT) { return ReturnNotImplemented(); }

// IStorage: the control keeps nothing here.
IFACEMETHODIMP WebBrowser::CreateStream(const OLECHAR *, DWORD, DWORD, DWORD, IStream **) {
    return ReturnNotImplemented();
}
IFACEMETHODIMP WebBrowser::OpenStream(const OLECHAR *, void *, DWORD, DWORD, IStream **) {
    return ReturnNotImplemented();
}
IFACEMETHODIMP WebBrowser::CreateStorage(const OLECHAR *, DWORD, DWORD, DWORD, IStorage **) {
    return ReturnNotImplemented();
}
IFACEMETHODIMP WebBrowser::OpenStorage(const OLECHAR *, IStorage *, DWORD, SNB, DWORD, IStorage **) {
    return ReturnNotImplemented();
}
IFACEMETHODIMP WebBrowser::CopyTo(DWORD, const IID *, SNB, IStorage *) { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::MoveElementTo(const OLECHAR *, IStorage *, const OLECHAR *, DWORD) {
    return ReturnNotImplemented();
}
IFACEMETHODIMP WebBrowser::Commit(DWORD) { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::Revert() { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::EnumElements(DWORD, void *, DWORD, IEnumSTATSTG **) { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::DestroyElement(const OLECHAR *) { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::RenameElement(const OLECHAR *, const OLECHAR *) { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::SetElementTimes(const OLECHAR *, const FILETIME *, const FILETIME *, const FILETIME *) {
    return ReturnNotImplemented();
}
// SetClass is the only storage call that succeeds; the class ID is accepted and not kept.
IFACEMETHODIMP WebBrowser::SetClass(REFCLSID) { return ReturnOk(); }
IFACEMETHODIMP WebBrowser::SetStateBits(DWORD, DWORD) { return ReturnNotImplemented(); }
IFACEMETHODIMP WebBrowser::Stat(STATSTG *, DWORD) { return ReturnNotImplemented(); }

// ---- embedding ----

HRESULT WebBrowser::EmbedBrowserControl() {
    // The steps run in order: create, set the site, mark as contained, activate in place, get
    // IWebBrowser2, find the event connection point. Each failure returns at once. Pointers
    // already obtained stay in the members for TearDown to release.
    HRESULT hr = OleCreate(CLSID_WebBrowser, IID_IOleObject, OLERENDER_DRAW, nullptr,
                           static_cast<IOleClientSite *>(this), static_cast<IStorage *>(this),
                           reinterpret_cast<void **>(&m_oleObject));
    if (FAILED(hr)) return hr;
    hr = m_oleObject->SetClientSite(static_cast<IOleClientSite *>(this));
    if (FAILED(hr)) return hr;
    hr = OleSetContainedObject(m_oleObject, TRUE);
    if (FAILED(hr)) return hr;
    // A zero-size rectangle for the in-place activation, matching what GetWindowContext reports.
    RECT position = {0, 0, 0, 0};
    hr = m_oleObject->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite *>(this), -1,
                             m_hostWindow, &position);
    if (FAILED(hr)) return hr;
    hr = m_oleObject->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void **>(&m_webBrowser));
    if (FAILED(hr)) return hr;
    hr = m_webBrowser->QueryInterface(IID_IConnectionPointContainer,
                                      reinterpret_cast<void **>(&m_connectionPointContainer));
    if (FAILED(hr)) return hr;
    hr = m_connectionPointContainer->FindConnectionPoint(DIID_DWebBrowserEvents2, &m_connectionPoint);
    if (FAILED(hr)) return hr;
    // m_events holds the sink's first reference. The connection point takes its own reference in
    // Advise and gives it up in Unadvise.
    m_events = new (std::nothrow) CWebBrowserEvents(m_onNavigateComplete, m_onDocumentComplete);
    if (!m_events) return E_OUTOFMEMORY;
    // The cookie filled here is what TearDown later hands to Unadvise.
    m_connectionPoint->Advise(m_events, &m_adviseCookie);

    // The window can be found only after DoVerb called OnInPlaceActivate. It is hidden before the
    // blank page loads.
    HWND control = ControlWindow();
    if (control) ShowWindow(control, SW_HIDE);
    // Loads the blank page with empty headers through Navigate. Its result is not checked, and
    // S_OK is returned whatever it was.
    Navigate(W("about:blank"), W(""));
    return S_OK;
}

HRESULT WebBrowser::Navigate(const WString &address, const WString &headers) {
    if (!m_webBrowser) return E_UNEXPECTED;
    // The BSTR is freed below with SysFreeString. The header BSTR is freed by VariantClear.
    BSTR url = SysAllocString(address.c_str());
    if (!url) return E_OUTOFMEMORY;
    VARIANT flags;
    VariantInit(&flags);
    flags.vt = VT_UINT;
    // navNoHistory keeps the page out of the control's history list.
    flags.uintVal = navNoHistory;
    // Frame and post data stay VT_EMPTY: the default frame and no request body.
    VARIANT targetFrame;
    VariantInit(&targetFrame);
    VARIANT postData;
    VariantInit(&postData);
    VARIANT headerValue;
    VariantInit(&headerValue);
    headerValue.vt = VT_BSTR;
    headerValue.bstrVal = SysAllocString(headers.c_str());
    if (!headerValue.bstrVal) {
        SysFreeString(url);
        return E_OUTOFMEMORY;
    }
    // The Navigate HRESULT is discarded, so S_OK from this method only means the request was
    // handed to the control.
    m_webBrowser->Navigate(url, &flags, &targetFrame, &postData, &headerValue);
    VariantClear(&headerValue);
    SysFreeString(url);
    return S_OK;
}

HWND WebBrowser::ControlWindow() {
    // The control is asked only while nothing is cached. A failed GetWindow leaves the cache null,
    // so the next call asks again.
    if (!m_controlWindow && m_inPlaceObject) {
        HWND window = nullptr;
        if (SUCCEEDED(m_inPlaceObject->GetWindow(&window))) m_controlWindow = window;
    }
    return m_controlWindow;
}

// The connection point is still held when Unadvise is called through it, and only then released.
// After that come the sink, the browser, the in-place object and the OLE object. Every member ends
// null, so a second call does nothing.
void WebBrowser::TearDown() {
    ReleaseAndForget(m_connectionPointContainer);
    if (m_adviseCookie && m_connectionPoint) m_connectionPoint->Unadvise(m_adviseCookie);
    m_adviseCookie = 0;
    ReleaseAndForget(m_connectionPoint);
    ReleaseAndForget(m_events);
    ReleaseAndForget(m_webBrowser);
    ReleaseAndForget(m_inPlaceObject);
    ReleaseAndForget(m_oleObject);
    m_controlWindow = nullptr;
}
