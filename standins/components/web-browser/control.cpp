// The web-browser control stand-in: an in-process COM server with one class, CLSID_WebBrowser. It embeds
// into a container through OLE (client site, in-place activation with a child window of the container's
// window), navigates on worker threads (page_fetch.h) and fires DWebBrowserEvents2 to its sinks on the
// container's thread, from its own window's procedure. It keeps what it is given (sites, sinks) until
// they are taken back or it is destroyed, and counts them (web_browser.h).
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <exdisp.h>
#include <exdispid.h>
#include <ocidl.h>
#include <olectl.h>
#include <ole2.h>
#include <oleidl.h>
#include <winuser.h>

#include "page_fetch.h"
#include "standin_text.h"
#include "static_class_factory.h"
#include "web_browser.h"
#include "wide_string.h"

namespace {

// Counts live controls, the client and in-place sites they hold, advised sinks and running
// navigation threads; each increment here is paired with a decrement where the reference or thread
// is given up, and WebBrowserStandinCounts reads them.
std::atomic<long> g_controls{0};
std::atomic<long> g_client_sites{0};
std::atomic<long> g_inplace_sites{0};
std::atomic<long> g_sinks{0};
std::atomic<long> g_workers{0};
// Server lock count handed to the class factory by address; DllCanUnloadNow refuses while it is
// above zero.
std::atomic<LONG> g_locks{0};
// Set at process attach and used as the window class's and each window's instance.
HINSTANCE g_module = nullptr;

// Every control registers and creates its window under this one class name, so the class is shared
// across controls.
const WCHAR kWindowClass[] = W("Shell Embedding");
// Private message in the WM_APP range that worker threads post to wake the control's window; it
// carries no data, and the results wait in the Channel queue.
constexpr UINT WM_NAVIGATION_DONE = WM_APP + 0x57;

// A null BSTR is the empty string; embedded NULs are kept.
std::string Utf8(BSTR text) { return standin_text::Utf8(WStringView(text, SysStringLen(text))); }
using standin_text::Utf16;

// Reads one DWORD under the web-browser settings key; only a value of exactly 1 turns the switch
// on, while a missing value, another type or any other number leaves it off.
bool Switch(const WCHAR *name) {
    DWORD value = 0, cb = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, WEB_BROWSER_SETTINGS_KEY, name, RRF_RT_REG_DWORD, nullptr, &value, &cb) ==
               ERROR_SUCCESS &&
           value == 1;
}

// Records nothing when PAL_ROOT is unset or empty; otherwise stamps the record with this process's
// id before appending it.
void Record(web_browser::NavigationRecord r) {
    const char *root = getenv("PAL_ROOT");
    if (!root || !*root) return;
    r.pid = static_cast<int>(getpid());
    web_browser::AppendNavigationRecord(root, r);
}

// A variant argument as the record shows it: its type, and its value when it is a number or text.
void Describe(const VARIANT *v, int *vt, long long *number, std::string *text) {
    *vt = v ? v->vt : -1;
    // A missing argument is recorded with type -1 and leaves the number and text as the record's
    // defaults.
    if (!v) return;
    // The variant is converted on a copy so the caller's argument is never changed; VariantClear
    // below frees the converted text.
    VARIANT copy;
    VariantInit(&copy);
    // Any type that converts to text is shown: an integer 42 gives the text "42" and the number
    // 42, while text such as "abc" gives the number 0 because strtoll stops at the first
    // non-digit. A failed conversion leaves both outputs untouched.
    if (SUCCEEDED(VariantChangeType(&copy, v, 0, VT_BSTR)) && copy.vt == VT_BSTR) {
        std::string s = Utf8(copy.bstrVal);
        if (text) *text = s;
        if (number) *number = strtoll(s.c_str(), nullptr, 10);
    }
    VariantClear(&copy);
}

// Navigation results, handed from the workers to the control's window.
struct Channel {
    // Guards only the done queue; the other members are atomics read and written without the lock.
    std::mutex mu;
    // Each finished result is paired with the generation of the navigation that produced it, so
    // the window can drop results from navigations that were replaced.
    std::deque<std::pair<uint64_t, web_browser::Outcome>> done;
    std::atomic<uint64_t> generation{0};  // a newer navigation (or Stop) retires the older ones
    // Set by the destructor so a detached worker still running stops once the control is gone.
    std::atomic<bool> closed{false};
    // Cleared when the window is destroyed, so workers then queue results without posting; they
    // are only delivered if a later message drains the queue.
    std::atomic<HWND> window{nullptr};
};

class Control;

// The control's DWebBrowserEvents2 connection point: part of the control, sharing its reference count.
class ConnectionPoint final : public IConnectionPoint {
public:
    // Keeps a plain pointer to its owner: the point is a member of the control, so it cannot
    // outlive it.
    explicit ConnectionPoint(Control *owner) : owner_(owner) {}
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;
    IFACEMETHODIMP GetConnectionInterface(IID *pIID) override {
        if (!pIID) return E_POINTER;
        *pIID = DIID_DWebBrowserEvents2;
        return S_OK;
    }
    IFACEMETHODIMP GetConnectionPointContainer(IConnectionPointContainer **ppCPC) override;
    // Accepts a sink that answers either the events interface or plain IDispatch, trying the
    // events interface first, and keeps the reference the successful query gave.
    IFACEMETHODIMP Advise(IUnknown *pUnkSink, DWORD *pdwCookie) override {
        if (!pUnkSink || !pdwCookie) return E_POINTER;
        *pdwCookie = 0;
        IDispatch *sink = nullptr;
        if (FAILED(pUnkSink->QueryInterface(DIID_DWebBrowserEvents2, reinterpret_cast<void **>(&sink))) || !sink) {
            if (FAILED(pUnkSink->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&sink))) || !sink)
                return CONNECT_E_CANNOTCONNECT;
        }
        // Cookies start at 1 and only grow, so the 0 written on failure never names a live
        // connection.
        DWORD cookie = next_cookie_++;
        sinks_[cookie] = sink;
        ++g_sinks;
        *pdwCookie = cookie;
        return S_OK;
    }
    // Releases the reference Advise kept; an unknown or already removed cookie changes nothing.
    IFACEMETHODIMP Unadvise(DWORD dwCookie) override {
        auto it = sinks_.find(dwCookie);
        if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
        IDispatch *sink = it->second;
        sinks_.erase(it);
        sink->Release();
        --g_sinks;
        return S_OK;
    }
    IFACEMETHODIMP EnumConnections(IEnumConnections **ppEnum) override {
        if (ppEnum) *ppEnum = nullptr;
        return E_NOTIMPL;
    }

    // The sinks at this moment, each with a reference the caller gives back.
    std::vector<IDispatch *> Sinks() {
        std::vector<IDispatch *> out;
        for (auto &[cookie, sink] : sinks_) {
            sink->AddRef();
            out.push_back(sink);
        }
        return out;
    }
    // Called from the control's destructor to drop every sink reference still held, since no one
    // will Unadvise them afterward.
    void ReleaseAll() {
        for (auto &[cookie, sink] : sinks_) {
            sink->Release();
            --g_sinks;
        }
        sinks_.clear();
    }

private:
    Control *owner_;
    std::map<DWORD, IDispatch *> sinks_;
    DWORD next_cookie_ = 1;
};

class Control final : public IOleObject,
                      public IOleInPlaceObject,
                      public IOleInPlaceActiveObject,
                      public IWebBrowser2,
                      public IConnectionPointContainer {
public:
    // The three test switches are read once here, so changing the registry affects only controls
    // created later.
    Control() : point_(this), channel_(std::make_shared<Channel>()) {
        ++g_controls;
        fail_do_verb_ = Switch(W("FailDoVerb"));
        fail_connection_point_ = Switch(W("FailConnectionPoint"));
        url_as_null_ = Switch(W("UrlAsNull"));
    }

    // ---- IUnknown ----
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        // IUnknown answers with the IOleObject pointer so every query for IUnknown returns the
        // same identity.
        if (riid == IID_IUnknown || riid == IID_IOleObject) *ppv = static_cast<IOleObject *>(this);
        else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceObject) *ppv = static_cast<IOleInPlaceObject *>(this);
        else if (riid == IID_IOleInPlaceActiveObject) *ppv = static_cast<IOleInPlaceActiveObject *>(this);
        else if (riid == IID_IDispatch || riid == IID_IWebBrowser || riid == IID_IWebBrowserApp ||
                 riid == IID_IWebBrowser2)
            *ppv = static_cast<IWebBrowser2 *>(this);
        else if (riid == IID_IConnectionPointContainer) *ppv = static_cast<IConnectionPointContainer *>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // The count is atomic because the control's reference count is also shared by its connection
    // point.
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // Deletes itself on the last release; the destructor is private, so this is the only way a
    // control ends.
    IFACEMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    // ---- IOleObject ----
    IFACEMETHODIMP SetClientSite(IOleClientSite *pClientSite) override {
        if (pClientSite) {
            pClientSite->AddRef();
            ++g_client_sites;
        }
        if (client_site_) {
            client_site_->Release();
            --g_client_sites;
        }
        client_site_ = pClientSite;
        return S_OK;
    }
    IFACEMETHODIMP GetClientSite(IOleClientSite **ppClientSite) override {
        if (!ppClientSite) return E_POINTER;
        *ppClientSite = client_site_;
        if (client_site_) client_site_->AddRef();
        return S_OK;
    }
    IFACEMETHODIMP SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    // Retires any pending navigation first, then leaves in-place activation and destroys the
    // window.
    IFACEMETHODIMP Close(DWORD) override {
        Stop();
        InPlaceDeactivate();
        return S_OK;
    }
    IFACEMETHODIMP SetMoniker(DWORD, IMoniker *) override { return E_NOTIMPL; }
    IFACEMETHODIMP GetMoniker(DWORD, DWORD, IMoniker **ppmk) override {
        if (ppmk) *ppmk = nullptr;
        return E_NOTIMPL;
    }
    IFACEMETHODIMP InitFromData(IDataObject *, BOOL, DWORD) override { return E_NOTIMPL; }
    IFACEMETHODIMP GetClipboardData(DWORD, IDataObject **ppDataObject) override {
        if (ppDataObject) *ppDataObject = nullptr;
        return E_NOTIMPL;
    }
    // Only the activating and showing verbs are accepted; once active, any of them returns S_OK
    // without creating a second window.
    IFACEMETHODIMP DoVerb(LONG iVerb, LPMSG, IOleClientSite *pActiveSite, LONG, HWND hwndParent,
                          LPCRECT lprcPosRect) override {
        if (iVerb != OLEIVERB_INPLACEACTIVATE && iVerb != OLEIVERB_UIACTIVATE && iVerb != OLEIVERB_SHOW &&
            iVerb != OLEIVERB_PRIMARY)
            return OLEOBJ_E_INVALIDVERB;
        // Test switch that makes activation fail after the verb is checked, before any site is
        // touched.
        if (fail_do_verb_) return E_FAIL;
        if (inplace_site_) return S_OK;
        // The active site given with the call wins over the stored client site; with neither there
        // is nothing to embed into.
        IOleClientSite *site = pActiveSite ? pActiveSite : client_site_;
        if (!site) return E_INVALIDARG;
        IOleInPlaceSite *inplace = nullptr;
        HRESULT hr = site->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void **>(&inplace));
        if (FAILED(hr) || !inplace) return FAILED(hr) ? hr : E_NOINTERFACE;
        // Only S_OK permits activation, so a site answering S_FALSE is refused as well.
        if (inplace->CanInPlaceActivate() != S_OK) {
            inplace->Release();
            return E_FAIL;
        }
        inplace_site_ = inplace;  // the reference the query gave
        ++g_inplace_sites;
        hr = inplace->OnInPlaceActivate();
        if (FAILED(hr)) {
            // The site was not told it is active, so it is released without OnInPlaceDeactivate.
            ReleaseInPlaceSite();
            return hr;
        }
        HWND parent = nullptr;
        // The site's window is preferred; hwndParent is used only when the site has no window or
        // reports none.
        if (FAILED(inplace->GetWindow(&parent)) || !parent) parent = hwndParent;
        IOleInPlaceFrame *frame = nullptr;
        IOleInPlaceUIWindow *doc = nullptr;
        // GetWindowContext may overwrite this rectangle; for example a position of left 10, top
        // 20, right 110, bottom 70 makes a child window 100 wide and 50 high at 10, 20.
        RECT pos = lprcPosRect ? *lprcPosRect : RECT{}, clip{};
        OLEINPLACEFRAMEINFO info{};
        info.cb = sizeof info;
        if (SUCCEEDED(inplace->GetWindowContext(&frame, &doc, &pos, &clip, &info))) {
            // Only the rectangle is wanted, so the frame and document interfaces are released at
            // once.
            if (frame) frame->Release();
            if (doc) doc->Release();
        }
        // The control pointer goes to the window as its creation parameter, which WindowProc
        // stores at WM_NCCREATE so later messages find the control.
        if (!RegisterWindowClass() ||
            !(window_ = CreateWindowExW(0, kWindowClass, W(""), WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, pos.left,
                                        pos.top, pos.right - pos.left, pos.bottom - pos.top, parent, nullptr,
                                        g_module, this))) {
            // The error is read before any further call can overwrite it; when there is none,
            // ERROR_INVALID_WINDOW_HANDLE is reported so the call still fails.
            DWORD error = GetLastError();
            // Here the site had been told it was active, so it is told it is deactivated before it
            // is released.
            inplace_site_->OnInPlaceDeactivate();
            ReleaseInPlaceSite();
            return HRESULT_FROM_WIN32(error ? error : ERROR_INVALID_WINDOW_HANDLE);
        }
        // Published only after the window exists, so workers post completions only to a live
        // window.
        channel_->window = window_;
        return S_OK;
    }
    IFACEMETHODIMP EnumVerbs(IEnumOLEVERB **pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    IFACEMETHODIMP Update() override { return S_OK; }
    IFACEMETHODIMP IsUpToDate() override { return S_OK; }
    IFACEMETHODIMP GetUserClassID(CLSID *pClsid) override {
        if (!pClsid) return E_POINTER;
        *pClsid = CLSID_WebBrowser;
        return S_OK;
    }
    IFACEMETHODIMP GetUserType(DWORD, LPOLESTR *psz) override {
        if (psz) *psz = nullptr;
        return E_NOTIMPL;
    }
    IFACEMETHODIMP SetExtent(DWORD, SIZEL *) override { return E_NOTIMPL; }
    IFACEMETHODIMP GetExtent(DWORD, SIZEL *) override { return E_NOTIMPL; }
    IFACEMETHODIMP Advise(IAdviseSink *, DWORD *pdw) override {
        if (pdw) *pdw = 0;
        return E_NOTIMPL;
    }
    IFACEMETHODIMP Unadvise(DWORD) override { return E_NOTIMPL; }
    IFACEMETHODIMP EnumAdvise(IEnumSTATDATA **pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    IFACEMETHODIMP GetMiscStatus(DWORD, DWORD *pdw) override {
        if (pdw) *pdw = 0;
        return S_OK;
    }
    IFACEMETHODIMP SetColorScheme(LOGPALETTE *) override { return E_NOTIMPL; }

    // ---- IOleWindow (both in-place interfaces) ----
    IFACEMETHODIMP GetWindow(HWND *phwnd) override {
        if (!phwnd) return E_POINTER;
        *phwnd = window_;
        return window_ ? S_OK : E_FAIL;
    }
    IFACEMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

    // ---- IOleInPlaceObject ----
    IFACEMETHODIMP InPlaceDeactivate() override {
        // Calling it when not active is harmless; the window is destroyed before the site hears of
        // the deactivation.
        if (!inplace_site_) return S_OK;
        DestroyOwnWindow();
        inplace_site_->OnInPlaceDeactivate();
        ReleaseInPlaceSite();
        return S_OK;
    }
    IFACEMETHODIMP UIDeactivate() override { return S_OK; }
    IFACEMETHODIMP SetObjectRects(LPCRECT lprcPosRect, LPCRECT) override {
        if (!lprcPosRect) return E_INVALIDARG;
        // Resizing needs the window, which exists only while in-place active.
        if (!window_) return OLE_E_NOT_INPLACEACTIVE;
        MoveWindow(window_, lprcPosRect->left, lprcPosRect->top, lprcPosRect->right - lprcPosRect->left,
                   lprcPosRect->bottom - lprcPosRect->top, TRUE);
        return S_OK;
    }
    IFACEMETHODIMP ReactivateAndUndo() override { return E_NOTIMPL; }

    // ---- IOleInPlaceActiveObject ----
    IFACEMETHODIMP TranslateAccelerator(LPMSG) override { return S_FALSE; }  // no accelerators of its own
    IFACEMETHODIMP OnFrameWindowActivate(BOOL) override { return S_OK; }
    IFACEMETHODIMP OnDocWindowActivate(BOOL) override { return S_OK; }
    IFACEMETHODIMP ResizeBorder(LPCRECT, IOleInPlaceUIWindow *, BOOL) override { return S_OK; }
    IFACEMETHODIMP EnableModeless(BOOL) override { return S_OK; }

    // ---- IDispatch ----
    IFACEMETHODIMP GetTypeInfoCount(UINT *pctinfo) override {
        if (pctinfo) *pctinfo = 0;
        return S_OK;
    }
    IFACEMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    IFACEMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    IFACEMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override {
        return E_NOTIMPL;
    }

    // ---- IWebBrowser ----
    IFACEMETHODIMP GoBack() override { return E_NOTIMPL; }
    IFACEMETHODIMP GoForward() override { return E_NOTIMPL; }
    IFACEMETHODIMP GoHome() override { return E_NOTIMPL; }
    IFACEMETHODIMP GoSearch() override { return E_NOTIMPL; }
    // Every call is recorded first, including those rejected below for a null URL or a missing
    // window.
    IFACEMETHODIMP Navigate(BSTR URL, VARIANT *Flags, VARIANT *TargetFrameName, VARIANT *PostData,
                            VARIANT *Headers) override {
        web_browser::NavigationRecord r;
        r.event = "navigate";
        r.url = Utf8(URL);
        Describe(Flags, &r.flags_vt, &r.flags, nullptr);
        Describe(Headers, &r.headers_vt, nullptr, &r.headers);
        Record(r);
        if (!URL) return E_INVALIDARG;
        // Results are delivered through the window's messages, so a control that was never
        // activated in place cannot navigate.
        if (!window_) return E_FAIL;  // navigations complete through the in-place window
        // Bumping the generation retires every earlier navigation: their workers see stopped() and
        // their queued results are skipped.
        const uint64_t generation = ++channel_->generation;
        ready_ = READYSTATE_LOADING;
        const std::string url = r.url;
        const web_browser::HeaderList headers = web_browser::ParseHeaderLines(r.headers);
        // The worker holds its own shared pointer, so the channel stays valid even if the control
        // is destroyed while the thread runs.
        std::shared_ptr<Channel> channel = channel_;
        // Counted before the thread starts, so DllCanUnloadNow cannot see zero while this thread
        // is about to run module code.
        ++g_workers;
        std::thread([channel, generation, url, headers] {
            auto stopped = [&] { return channel->closed || channel->generation != generation; };
            // Queues the result under the lock, then posts a wake-up if a window is still
            // attached.
            auto loaded = [&](const web_browser::Outcome &o) {
                {
                    std::lock_guard<std::mutex> g(channel->mu);
                    channel->done.emplace_back(generation, o);
                }
                if (HWND w = channel->window) PostMessageW(w, WM_NAVIGATION_DONE, 0, 0);
            };
            // about:blank completes at once with status 200 and no fetch, but still through the
            // queue and window like any other navigation.
            if (url == "about:blank") {
                loaded(web_browser::Outcome{web_browser::Outcome::Complete, url, 200});
            } else {
                web_browser::LoadWithRefreshes(url, headers, web_browser::FetchLimits(), stopped, loaded);
            }
            --g_workers;
        }).detach();
        return S_OK;
    }
    IFACEMETHODIMP Refresh() override { return E_NOTIMPL; }
    IFACEMETHODIMP Refresh2(VARIANT *) override { return E_NOTIMPL; }
    // Only retires pending navigations; a page already reached keeps its location, and the ready
    // state moves to complete only if it was loading.
    IFACEMETHODIMP Stop() override {
        ++channel_->generation;
        if (ready_ == READYSTATE_LOADING) ready_ = READYSTATE_COMPLETE;
        return S_OK;
    }
    IFACEMETHODIMP get_Application(IDispatch **pp) override { return NoObject(pp); }
    IFACEMETHODIMP get_Parent(IDispatch **pp) override { return NoObject(pp); }
    IFACEMETHODIMP get_Container(IDispatch **pp) override { return NoObject(pp); }
    IFACEMETHODIMP get_Document(IDispatch **pp) override { return NoObject(pp); }
    IFACEMETHODIMP get_TopLevelContainer(VARIANT_BOOL *p) override { return Bool(p, VARIANT_FALSE); }
    IFACEMETHODIMP get_Type(BSTR *p) override { return Text(p, W("HTML Document")); }
    IFACEMETHODIMP get_Left(LONG *) override { return E_NOTIMPL; }
    IFACEMETHODIMP put_Left(LONG) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_Top(LONG *) override { return E_NOTIMPL; }
    IFACEMETHODIMP put_Top(LONG) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_Width(LONG *) override { return E_NOTIMPL; }
    IFACEMETHODIMP put_Width(LONG) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_Height(LONG *) override { return E_NOTIMPL; }
    IFACEMETHODIMP put_Height(LONG) override { return E_NOTIMPL; }
    // Both the name and the URL return the last completed location, empty before any navigation
    // finishes.
    IFACEMETHODIMP get_LocationName(BSTR *p) override { return Text(p, location_.c_str()); }
    IFACEMETHODIMP get_LocationURL(BSTR *p) override { return Text(p, location_.c_str()); }
    IFACEMETHODIMP get_Busy(VARIANT_BOOL *p) override {
        return Bool(p, ready_ == READYSTATE_LOADING ? VARIANT_TRUE : VARIANT_FALSE);
    }

    // ---- IWebBrowserApp ----
    IFACEMETHODIMP Quit() override { return E_NOTIMPL; }
    IFACEMETHODIMP ClientToWindow(int *, int *) override { return E_NOTIMPL; }
    IFACEMETHODIMP PutProperty(BSTR, VARIANT) override { return E_NOTIMPL; }
    IFACEMETHODIMP GetProperty(BSTR, VARIANT *) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_Name(BSTR *p) override { return Text(p, W("Microsoft Web Browser Control")); }
    IFACEMETHODIMP get_HWND(SHANDLE_PTR *) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_FullName(BSTR *) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_Path(BSTR *) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_Visible(VARIANT_BOOL *p) override {
        return Bool(p, window_ && IsWindowVisible(window_) ? VARIANT_TRUE : VARIANT_FALSE);
    }
    IFACEMETHODIMP put_Visible(VARIANT_BOOL) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_StatusBar(VARIANT_BOOL *) override { return E_NOTIMPL; }
    IFACEMETHODIMP put_StatusBar(VARIANT_BOOL) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_StatusText(BSTR *) override { return E_NOTIMPL; }
    IFACEMETHODIMP put_StatusText(BSTR) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_ToolBar(int *) override { return E_NOTIMPL; }
    IFACEMETHODIMP put_ToolBar(int) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_MenuBar(VARIANT_BOOL *) override { return E_NOTIMPL; }
    IFACEMETHODIMP put_MenuBar(VARIANT_BOOL) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_FullScreen(VARIANT_BOOL *) override { return E_NOTIMPL; }
    IFACEMETHODIMP put_FullScreen(VARIANT_BOOL) override { return E_NOTIMPL; }

    // ---- IWebBrowser2 ----
    IFACEMETHODIMP Navigate2(VARIANT *URL, VARIANT *Flags, VARIANT *Target, VARIANT *Post, VARIANT *Headers) override {
        // Any URL variant that converts to text is accepted; a null URL pointer or a failed
        // conversion returns that error without recording or navigating.
        VARIANT url;
        VariantInit(&url);
        HRESULT hr = URL ? VariantChangeType(&url, URL, 0, VT_BSTR) : E_INVALIDARG;
        if (SUCCEEDED(hr)) hr = Navigate(url.bstrVal, Flags, Target, Post, Headers);
        VariantClear(&url);
        return hr;
    }
    IFACEMETHODIMP QueryStatusWB(OLECMDID, OLECMDF *) override { return E_NOTIMPL; }
    IFACEMETHODIMP ExecWB(OLECMDID, OLECMDEXECOPT, VARIANT *, VARIANT *) override { return E_NOTIMPL; }
    IFACEMETHODIMP ShowBrowserBar(VARIANT *, VARIANT *, VARIANT *) override { return E_NOTIMPL; }
    IFACEMETHODIMP get_ReadyState(READYSTATE *p) override {
        if (!p) return E_POINTER;
        *p = ready_;
        return S_OK;
    }
    IFACEMETHODIMP get_Offline(VARIANT_BOOL *p) override { return Bool(p, VARIANT_FALSE); }
    IFACEMETHODIMP put_Offline(VARIANT_BOOL) override { return S_OK; }
    IFACEMETHODIMP get_Silent(VARIANT_BOOL *p) override { return Bool(p, VARIANT_FALSE); }
    IFACEMETHODIMP put_Silent(VARIANT_BOOL) override { return S_OK; }
    IFACEMETHODIMP get_RegisterAsBrowser(VARIANT_BOOL *p) override { return Bool(p, VARIANT_FALSE); }
    IFACEMETHODIMP put_RegisterAsBrowser(VARIANT_BOOL) override { return S_OK; }
    IFACEMETHODIMP get_RegisterAsDropTarget(VARIANT_BOOL *p) override { return Bool(p, VARIANT_FALSE); }
    IFACEMETHODIMP put_RegisterAsDropTarget(VARIANT_BOOL) override { return S_OK; }
    IFACEMETHODIMP get_TheaterMode(VARIANT_BOOL *p) override { return Bool(p, VARIANT_FALSE); }
    IFACEMETHODIMP put_TheaterMode(VARIANT_BOOL) override { return S_OK; }
    IFACEMETHODIMP get_AddressBar(VARIANT_BOOL *p) override { return Bool(p, VARIANT_FALSE); }
    IFACEMETHODIMP put_AddressBar(VARIANT_BOOL) override { return S_OK; }
    IFACEMETHODIMP get_Resizable(VARIANT_BOOL *p) override { return Bool(p, VARIANT_FALSE); }
    IFACEMETHODIMP put_Resizable(VARIANT_BOOL) override { return S_OK; }

    // ---- IConnectionPointContainer ----
    IFACEMETHODIMP EnumConnectionPoints(IEnumConnectionPoints **pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    IFACEMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint **ppCP) override {
        if (!ppCP) return E_POINTER;
        *ppCP = nullptr;
        // Only the DWebBrowserEvents2 point exists, and the test switch can make even that one
        // unavailable.
        if (riid != DIID_DWebBrowserEvents2 || fail_connection_point_) return CONNECT_E_NOCONNECTION;
        *ppCP = &point_;
        // The point shares the control's count, so this AddRef keeps the whole control alive for
        // the caller.
        point_.AddRef();
        return S_OK;
    }

    // ---- the control's window ----
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
        // User data is zero until WM_NCCREATE stores the control, so messages before it, and after
        // the control has detached itself, find no control.
        auto *self = reinterpret_cast<Control *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (msg) {
        case WM_NCCREATE:
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW *>(l)->lpCreateParams));
            break;
        case WM_NAVIGATION_DONE:
            if (self) self->DeliverCompletions();
            return 0;
        // The control forgets the handle before the window is gone, and the user data is cleared
        // so no later message reaches the control.
        case WM_NCDESTROY:
            // Destroyed with its container's window, or by the control itself.
            if (self) self->WindowGone();
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            break;
        default:
            break;
        }
        return DefWindowProcW(hwnd, msg, w, l);
    }

private:
    ~Control() {
        // Set first so any worker still fetching stops and posts nothing more.
        channel_->closed = true;
        DestroyOwnWindow();
        // The in-place site is released without OnInPlaceDeactivate, unlike InPlaceDeactivate.
        ReleaseInPlaceSite();
        SetClientSite(nullptr);
        point_.ReleaseAll();
        --g_controls;
    }

    static HRESULT NoObject(IDispatch **pp) {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    static HRESULT Bool(VARIANT_BOOL *p, VARIANT_BOOL v) {
        if (!p) return E_POINTER;
        *p = v;
        return S_OK;
    }
    static HRESULT Text(BSTR *p, const WCHAR *text) {
        if (!p) return E_POINTER;
        *p = SysAllocString(text);
        return *p ? S_OK : E_OUTOFMEMORY;
    }

    // A second control finds the class already registered, which counts as success.
    static bool RegisterWindowClass() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = g_module;
        wc.lpszClassName = kWindowClass;
        return RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }

    void ReleaseInPlaceSite() {
        if (!inplace_site_) return;
        inplace_site_->Release();
        inplace_site_ = nullptr;
        --g_inplace_sites;
    }

    // WindowGone runs and the user data is cleared before DestroyWindow, so the WM_NCDESTROY that
    // follows finds no control and does not clear the fields again.
    void DestroyOwnWindow() {
        HWND w = window_;
        if (!w) return;
        WindowGone();
        SetWindowLongPtrW(w, GWLP_USERDATA, 0);
        DestroyWindow(w);
    }
    void WindowGone() {
        window_ = nullptr;
        channel_->window = nullptr;
    }

    // Fires the events of the navigations that finished, on the container's thread.
    void DeliverCompletions() {
        // The extra reference keeps the control alive while sinks run, since one may release the
        // last reference.
        AddRef();  // a sink may let go of the control while it is told
        // Drains every queued result on each message, so several posts may arrive for one drain
        // and later ones find the queue empty.
        for (;;) {
            std::pair<uint64_t, web_browser::Outcome> next;
            {
                std::lock_guard<std::mutex> g(channel_->mu);
                if (channel_->done.empty()) break;
                next = channel_->done.front();
                channel_->done.pop_front();
            }
            // A result from a navigation replaced by a newer one or retired by Stop is dropped
            // without an event or record.
            if (next.first != channel_->generation) continue;  // a navigation that was replaced
            const web_browser::Outcome &o = next.second;
            // The location and ready state change for errors as well as completions.
            location_ = Utf16(o.url);
            ready_ = READYSTATE_COMPLETE;
            web_browser::NavigationRecord r;
            r.event = o.kind == web_browser::Outcome::Complete ? "complete" : "error";
            r.url = o.url;
            r.status = static_cast<int>(o.status);
            Record(r);
            // A success fires NavigateComplete2 and then DocumentComplete; anything else fires
            // only NavigateError.
            if (o.kind == web_browser::Outcome::Complete) {
                Fire(DISPID_NAVIGATECOMPLETE2, o);
                Fire(DISPID_DOCUMENTCOMPLETE, o);
            } else {
                Fire(DISPID_NAVIGATEERROR, o);
            }
        }
        Release();
    }

    void Fire(DISPID id, const web_browser::Outcome &o) {
        BSTR url = SysAllocString(Utf16(o.url).c_str());
        VARIANT url_value;
        VariantInit(&url_value);
        // Test switch that passes the URL as VT_NULL instead of text; the string is still
        // allocated and freed below.
        if (url_as_null_) {
            url_value.vt = VT_NULL;
        } else {
            url_value.vt = VT_BSTR;
            url_value.bstrVal = url;
        }
        VARIANT frame_value;
        VariantInit(&frame_value);
        // The frame name is a null BSTR, which COM treats as the empty string.
        frame_value.vt = VT_BSTR;
        frame_value.bstrVal = nullptr;
        VARIANT status_value;
        VariantInit(&status_value);
        status_value.vt = VT_I4;
        status_value.lVal = static_cast<LONG>(o.status);
        // The sink may set cancel through its reference, but the value is not read after the call.
        VARIANT_BOOL cancel = VARIANT_FALSE;
        // In reverse order: the last argument first.
        VARIANT args[5];
        for (VARIANT &a : args) VariantInit(&a);
        UINT count = 0;
        auto byref = [](VARIANT &a, VARIANT *target) {
            a.vt = VT_BYREF | VT_VARIANT;
            a.pvarVal = target;
        };
        if (id == DISPID_NAVIGATEERROR) {
            args[0].vt = VT_BYREF | VT_BOOL;
            args[0].pboolVal = &cancel;
            byref(args[1], &status_value);
            byref(args[2], &frame_value);
            byref(args[3], &url_value);
            args[4].vt = VT_DISPATCH;
            // The control passes itself without an extra reference, valid for the duration of the
            // call.
            args[4].pdispVal = static_cast<IWebBrowser2 *>(this);
            count = 5;
        } else {
            byref(args[0], &url_value);
            args[1].vt = VT_DISPATCH;
            args[1].pdispVal = static_cast<IWebBrowser2 *>(this);
            count = 2;
        }
        DISPPARAMS params{args, nullptr, count, 0};
        // Sinks are snapshotted once per event, so a sink advised during the event is first told
        // at the next one.
        for (IDispatch *sink : point_.Sinks()) {
            sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
            sink->Release();
        }
        // Only the BSTR needs freeing; the variants point at it or at locals and are not cleared,
        // so it is freed exactly once.
        SysFreeString(url);
    }

    // Begins at one for the reference the newly created control is handed out with.
    std::atomic<ULONG> refs_{1};
    ConnectionPoint point_;
    IOleClientSite *client_site_ = nullptr;
    IOleInPlaceSite *inplace_site_ = nullptr;
    HWND window_ = nullptr;
    std::shared_ptr<Channel> channel_;
    READYSTATE ready_ = READYSTATE_UNINITIALIZED;
    WString location_;
    bool fail_do_verb_ = false;
    bool fail_connection_point_ = false;
    bool url_as_null_ = false;
};

// Only IUnknown and IConnectionPoint are answered here; the container is reached through
// GetConnectionPointContainer.
IFACEMETHODIMP ConnectionPoint::QueryInterface(REFIID riid, void **ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *ppv = static_cast<IConnectionPoint *>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}
// Both counts are the control's own, so a reference held on the point keeps the control and its
// sinks alive.
IFACEMETHODIMP_(ULONG) ConnectionPoint::AddRef() { return owner_->AddRef(); }
IFACEMETHODIMP_(ULONG) ConnectionPoint::Release() { return owner_->Release(); }
IFACEMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer **ppCPC) {
    if (!ppCPC) return E_POINTER;
    return owner_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void **>(ppCPC));
}

HRESULT CreateControl(const GUID &, REFIID riid, void **ppv) {
    // The switch is read on every creation, so it can be turned on and off between creations.
    if (Switch(W("FailCreate"))) return E_OUTOFMEMORY;
    return standins::CreateAndQuery<Control>(riid, ppv);
}

standins::StaticClassFactory g_factory(CLSID_WebBrowser, CreateControl, &g_locks);

}  // namespace

// Each counter is read separately, so the values are not one atomic snapshot when other threads
// are active.
extern "C" __attribute__((visibility("default"))) void WebBrowserStandinCounts(WebBrowserCounts *out) {
    if (!out) return;
    out->controls = g_controls;
    out->client_sites = g_client_sites;
    out->inplace_sites = g_inplace_sites;
    out->sinks = g_sinks;
    out->workers = g_workers;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only the single web-browser class is served.
    if (rclsid != CLSID_WebBrowser) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

// A running navigation thread runs this module's code: the module stays until it ends.
STDAPI DllCanUnloadNow(void) { return g_controls == 0 && g_locks == 0 && g_workers == 0 ? S_OK : S_FALSE; }

// Keeps the module handle for registering and creating the window class.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_module = instance;
    // The window class names this module's procedure: it must not outlive the module.
    if (reason == DLL_PROCESS_DETACH) UnregisterClassW(kWindowClass, instance);
    return TRUE;
}
