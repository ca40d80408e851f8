// The OLE container site that hosts the embedded web-browser control in the browser window, and the sink
// of the control's navigation events.
#pragma once

#include <windows.h>
#include <exdisp.h>
#include <ocidl.h>
#include <ole2.h>
#include <oleidl.h>

#include "wide_string.h"

// Called with the address of a navigation.
typedef void (*NavigationCallback)(const WString &address);

// The sink of the control's DWebBrowserEvents2: hands NavigateComplete2 and DocumentComplete addresses to the
// site's callbacks.
class CWebBrowserEvents final : public DWebBrowserEvents2 {
public:
    CWebBrowserEvents(NavigationCallback onNavigateComplete, NavigationCallback onDocumentComplete);

    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;
    IFACEMETHODIMP GetTypeInfoCount(UINT *pctinfo) override;
    IFACEMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo **ppTInfo) override;
    IFACEMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR *rgszNames, UINT cNames, LCID lcid, DISPID *rgDispId) override;
    IFACEMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS *pDispParams,
                          VARIANT *pVarResult, EXCEPINFO *pExcepInfo, UINT *puArgErr) override;

private:
    ~CWebBrowserEvents() = default;

    ULONG m_refCount;
    NavigationCallback m_onNavigateComplete;
    NavigationCallback m_onDocumentComplete;
};

// The container site of one browser window: client site, in-place site and (empty) storage of the control.
class WebBrowser final : public IOleClientSite, public IOleInPlaceSite, public IStorage {
public:
    WebBrowser(HWND hostWindow, NavigationCallback onNavigateComplete, NavigationCallback onDocumentComplete);

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;

    // IOleClientSite
    IFACEMETHODIMP SaveObject() override;
    IFACEMETHODIMP GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker **ppmk) override;
    IFACEMETHODIMP GetContainer(IOleContainer **ppContainer) override;
    IFACEMETHODIMP ShowObject() override;
    IFACEMETHODIMP OnShowWindow(BOOL fShow) override;
    IFACEMETHODIMP RequestNewObjectLayout() override;

    // IOleWindow, IOleInPlaceSite
    IFACEMETHODIMP GetWindow(HWND *phwnd) override;
    IFACEMETHODIMP ContextSensitiveHelp(BOOL fEnterMode) override;
    IFACEMETHODIMP CanInPlaceActivate() override;
    IFACEMETHODIMP OnInPlaceActivate() override;
    IFACEMETHODIMP OnUIActivate() override;
    IFACEMETHODIMP GetWindowContext(IOleInPlaceFrame **ppFrame, IOleInPlaceUIWindow **ppDoc, LPRECT lprcPosRect,
                                    LPRECT lprcClipRect, LPOLEINPLACEFRAMEINFO lpFrameInfo) override;
    IFACEMETHODIMP Scroll(SIZE scrollExtant) override;
    IFACEMETHODIMP OnUIDeactivate(BOOL fUndoable) override;
    IFACEMETHODIMP OnInPlaceDeactivate() override;
    IFACEMETHODIMP DiscardUndoState() override;
    IFACEMETHODIMP DeactivateAndUndo() override;
    IFACEMETHODIMP OnPosRectChange(LPCRECT lprcPosRect) override;

    // IStorage
    IFACEMETHODIMP CreateStream(const OLECHAR *pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                IStream **ppstm) override;
    IFACEMETHODIMP OpenStream(const OLECHAR *pwcsName, void *reserved1, DWORD grfMode, DWORD reserved2,
                              IStream **ppstm) override;
    IFACEMETHODIMP CreateStorage(const OLECHAR *pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                 IStorage **ppstg) override;
    IFACEMETHODIMP OpenStorage(const OLECHAR *pwcsName, IStorage *pstgPriority, DWORD grfMode, SNB snbExclude,
                               DWORD reserved, IStorage **ppstg) override;
    IFACEMETHODIMP CopyTo(DWORD ciidExclude, const IID *rgiidExclude, SNB snbExclude, IStorage *pstgDest) override;
    IFACEMETHODIMP MoveElementTo(const OLECHAR *pwcsName, IStorage *pstgDest, const OLECHAR *pwcsNewName,
                                 DWORD grfFlags) override;
    IFACEMETHODIMP Commit(DWORD grfCommitFlags) override;
    IFACEMETHODIMP Revert() override;
    IFACEMETHODIMP EnumElements(DWORD reserved1, void *reserved2, DWORD reserved3, IEnumSTATSTG **ppenum) override;
    IFACEMETHODIMP DestroyElement(const OLECHAR *pwcsName) override;
    IFACEMETHODIMP RenameElement(const OLECHAR *pwcsOldName, const OLECHAR *pwcsNewName) override;
    IFACEMETHODIMP SetElementTimes(const OLECHAR *pwcsName, const FILETIME *pctime, const FILETIME *patime,
                                   const FILETIME *pmtime) override;
    IFACEMETHODIMP SetClass(REFCLSID clsid) override;
    IFACEMETHODIMP SetStateBits(DWORD grfStateBits, DWORD grfMask) override;
    IFACEMETHODIMP Stat(STATSTG *pstatstg, DWORD grfStatFlag) override;

    // Creates the control, activates it in place in the host window, connects the sink, hides the control
    // and loads the blank page. Each failing step returns its HRESULT at once.
    HRESULT EmbedBrowserControl();
    // IWebBrowser2::Navigate with the address, navNoHistory and the headers; E_OUTOFMEMORY when a text cannot
    // be allocated, E_UNEXPECTED without a control. The navigation's own result is not looked at.
    HRESULT Navigate(const WString &address, const WString &headers);
    // The control's window (cached after the first look); null when it has none.
    HWND ControlWindow();
    // The control's in-place object while it is in-place active (no reference added).
    IOleInPlaceObject *InPlaceObject() const { return m_inPlaceObject; }
    // The control's IWebBrowser2 once embedded (no reference added).
    IWebBrowser2 *Browser() const { return m_webBrowser; }
    // Lets go of everything the site holds of the control, in the order the control expects.
    void TearDown();

private:
    ~WebBrowser();

    NavigationCallback m_onNavigateComplete;
    NavigationCallback m_onDocumentComplete;
    ULONG m_refCount;
    IOleObject *m_oleObject;
    IOleInPlaceObject *m_inPlaceObject;
    IWebBrowser2 *m_webBrowser;
    CWebBrowserEvents *m_events;
    IConnectionPointContainer *m_connectionPointContainer;
    IConnectionPoint *m_connectionPoint;
    DWORD m_adviseCookie;
    HWND m_hostWindow;
    HWND m_controlWindow;
};
