// The LogonUI host: one UI thread (apartment-threaded COM, a message loop) owns every filter, provider and
// credential; the public calls post tasks to it. Providers and tiles may report from any thread: provider
// events are posted to the UI thread, credential events go straight into the locked screen model.
#include <winuser.h>
#include <shlwapi.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal.h"
#include "wide_string.h"

namespace logonui {
namespace {

// Both keys are read under HKEY_LOCAL_MACHINE by RegisteredClasses.
const WCHAR kProvidersKey[] = W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers");
const WCHAR kFiltersKey[] =
    W("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters");

// Thread messages for the UI thread's own queue. WM_HOST_TASK carries a heap-held shared_ptr<Task>
// in lParam, and the receiver deletes it. WM_HOST_CREDENTIALS_CHANGED carries a provider's advise
// context in wParam.
constexpr UINT WM_HOST_TASK = WM_APP + 1;
constexpr UINT WM_HOST_CREDENTIALS_CHANGED = WM_APP + 2;

std::string Hex32(DWORD v) {
    char buf[16];
    // For example, 5 becomes "0x00000005", and an HRESULT or NTSTATUS is shown as its full
    // unsigned value.
    snprintf(buf, sizeof buf, "0x%08X", unsigned(v));
    return buf;
}

void FreeWipedString(LPWSTR s) {
    if (!s) return;
    // The string is zeroed before it is freed, because GetStringValue may have returned password
    // text. A null pointer is ignored.
    SecureZeroMemory(s, wcslen(s) * sizeof(WCHAR));
    CoTaskMemFree(s);
}

bool IsSecretField(CREDENTIAL_PROVIDER_FIELD_TYPE type) { return type == CPFT_PASSWORD_TEXT; }

std::string Shown(CREDENTIAL_PROVIDER_FIELD_TYPE type, const std::string &text) {
    // Non-empty password text is masked, while empty text stays empty, so the transcript still
    // shows whether a value was set.
    return IsSecretField(type) && !text.empty() ? "***" : text;
}

// Registered classes under a key: subkey names that are braced GUIDs, without the disabled ones.
std::vector<GUID> RegisteredClasses(const WCHAR *key_path) {
    std::vector<GUID> out;
    HKEY key = nullptr;
    // A missing or unreadable key yields an empty list, and then nothing gets loaded.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        GUID clsid;
        // A braced GUID is 38 characters (36 plus the two braces). Other names, and names that
        // CLSIDFromString cannot parse, are skipped.
        if (cch != 38 || FAILED(CLSIDFromString(name, &clsid))) continue;
        DWORD disabled = 0, cb = sizeof disabled;
        // Only a nonzero DWORD value named Disabled excludes a class. A missing value, or a value
        // of another type, leaves the class in.
        if (RegGetValueW(key, name, W("Disabled"), RRF_RT_REG_DWORD, nullptr, &disabled, &cb) == ERROR_SUCCESS &&
            disabled)
            continue;
        out.push_back(clsid);
    }
    RegCloseKey(key);
    return out;
}

// The screen's window: desktop-sized, on the UI thread, doing nothing of its own.
HWND CreateLogonWindow() {
    const WCHAR kClass[] = W("LogonUI Logon Window");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // DefWindowProcW as the window procedure means the window reacts to nothing itself. It exists
    // so tiles can be given an owner window.
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClass;
    // A second host in the same process finds the class already registered and reuses it.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    RECT desktop{};
    GetWindowRect(GetDesktopWindow(), &desktop);
    return CreateWindowExW(0, kClass, W(""), WS_POPUP | WS_VISIBLE, 0, 0, desktop.right, desktop.bottom, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
}

WString InprocServerPath(const GUID &clsid) {
    WCHAR clsid_text[40];
    // The braced form takes 39 characters with its terminator, so it fits in 40.
    StringFromGUID2(clsid, clsid_text, 40);
    WString sub = WString(W("CLSID\\")) + clsid_text + W("\\InprocServer32");
    WCHAR path[1024];
    DWORD cb = sizeof path;
    // RRF_RT_REG_EXPAND_SZ is accepted, and RegGetValueW expands such a value. On failure the path
    // is empty, and Teardown skips empty paths.
    if (RegGetValueW(HKEY_CLASSES_ROOT, sub.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, path,
                     &cb) != ERROR_SUCCESS)
        return {};
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
struct Host::Core : std::enable_shared_from_this<Core> {
    // ---- the model: any thread, under mu ----
    // Every key in order has its tile, and a tile is selected exactly when its key is selected_key: each change
    // keeps that within one hold of mu, so a reader never meets half a change.
    mutable std::mutex mu;
    // Notified by every Record. WaitFor and WaitForScreen sleep on it under mu.
    std::condition_variable cv;
    std::vector<Event> events;
    std::map<uint64_t, Tile> tiles;
    std::vector<uint64_t> order;
    // 0 means no tile is selected. Keys start at 1, so 0 never names a tile.
    uint64_t selected_key = 0;
    Outcome outcome;
    // Called with mu held, so the callback must not call a Host method that locks mu: mu is not
    // recursive.
    std::function<void(const Event &)> on_event;

    // Changes the model and records the event that tells of it under one hold, so the transcript and the
    // screen agree for whoever waits on either. The change may add to the event.
    void Record(Event e, const std::function<void(Event &)> &change = {}) {
        std::lock_guard<std::mutex> lock(mu);
        if (change) change(e);
        events.push_back(std::move(e));
        if (on_event) on_event(events.back());
        cv.notify_all();
    }
    void Emit(Event e) { Record(std::move(e)); }
    std::vector<Tile> SnapshotLocked() const {
        std::vector<Tile> out;
        out.reserve(order.size());
        // tiles.at throws if order ever holds a key that has no tile. The invariant stated above
        // keeps that from happening.
        for (uint64_t key : order) out.push_back(tiles.at(key));
        return out;
    }

    // ---- the UI thread ----
    std::thread thread;
    // 0 until the UI thread has a message queue, and again after teardown. ProviderEvents and Stop
    // read it from other threads.
    std::atomic<DWORD> ui_tid{0};
    // LogonUI's own window on the UI thread, lent to tiles as the owner of what they show.
    std::atomic<HWND> window{nullptr};
    // Tasks are accepted while running. A task is posted under post_mu, which also covers the end of running,
    // so every task posted lands before the UI thread's last look at its queue and is answered.
    std::mutex post_mu;
    // Written only under post_mu. Call checks it before posting.
    bool running = false;
    bool started = false;              // the API thread's: Start was called
    bool ending = false;               // UI thread only: the run is over, teardown follows
    Options opts;
    bool remote = false;
    // Starts as opts.serialization_in. With a remote session a filter's UpdateRemoteCredential may
    // replace it before providers see it.
    std::optional<Serialization> serialization;  // what providers get with SetSerialization

    struct Credential {
        ICredentialProviderCredential *cred = nullptr;
        ICredentialProviderCredentialEvents2 *sink = nullptr;
        uint64_t key = 0;
    };
    struct Descriptor {
        DWORD id;
        CREDENTIAL_PROVIDER_FIELD_TYPE type;
        std::string label;
        GUID guid;
    };
    struct Provider {
        GUID clsid;
        ICredentialProvider *provider = nullptr;
        ICredentialProviderEvents *events = nullptr;
        std::vector<Descriptor> descriptors;
        std::vector<Credential> credentials;
    };
    std::vector<Provider> providers;
    std::vector<std::pair<GUID, ICredentialProviderFilter *>> filters;
    // May hold the same class twice. Teardown reduces it to distinct module paths.
    std::vector<GUID> loaded_classes;  // every class created, for the unload report
    ICredentialProviderUserArray *users = nullptr;
    // Keys are never reused, so a sink whose tile was dropped finds no tile, rather than landing
    // on a newer tile.
    uint64_t next_key = 1;

    void Run(std::shared_ptr<std::promise<void>> ready);
    HRESULT Load();
    void RunFilters(std::vector<GUID> &clsids);
    void LoadProvider(const GUID &clsid);
    void Enumerate(size_t slot, DWORD *def, BOOL *autologon);
    void DropCredentials(Provider &p, bool keep_screen = false);
    void ReadFields(Provider &p, Credential &c, DWORD index);
    static std::string CredentialUser(ICredentialProviderCredential *cred);
    struct Choice {
        size_t slot;
        DWORD def;
        BOOL autologon;
    };
    void ApplyDefault(const std::vector<Choice> &choices);
    void OnCredentialsChanged(UINT_PTR context);
    HRESULT Select(size_t slot, size_t index, bool autologon = false);
    HRESULT WithSelected(const std::function<HRESULT(Provider &, Credential &, DWORD)> &fn);
    HRESULT Serialize(size_t slot, size_t index);
    void Logon(Provider &p, Credential &c, DWORD index, const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION &cpcs);
    void End(const char *reason, const std::function<void()> &change = {});
    void Teardown();
    bool FindKey(uint64_t key, size_t *slot, size_t *index) const;
    void RebuildOrderLocked();

    HRESULT Call(std::function<HRESULT()> fn, int timeout_ms);

    // Each tile event names its provider's class and the credential's index within that provider.
    Event TileEvent(const char *kind, const GUID &clsid, DWORD index) {
        return Event{{"event", kind}, {"clsid", GuidText(clsid)}, {"credential", index}};
    }
};

namespace {

// One per credential: what the tile reports lands in the screen model and the transcript.
class CredentialEvents : public RefCounted<ICredentialProviderCredentialEvents2> {
public:
    // Holding a shared_ptr keeps the Core alive for as long as a tile keeps this sink, even after
    // the Host is gone.
    CredentialEvents(std::shared_ptr<Host::Core> core, uint64_t key, GUID clsid, DWORD index,
                     std::map<DWORD, CREDENTIAL_PROVIDER_FIELD_TYPE> types)
        : core_(std::move(core)), key_(key), clsid_(clsid), index_(index), types_(std::move(types)) {}

    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        // The same object answers for both the V1 and the V2 events interfaces.
        static const QITAB qit[] = {
            QITABENT(CredentialEvents, ICredentialProviderCredentialEvents2),
            QITABENTMULTI(CredentialEvents, ICredentialProviderCredentialEvents, ICredentialProviderCredentialEvents2),
            {}};
        return QISearch(this, qit, riid, ppv);
    }

    IFACEMETHODIMP SetFieldState(ICredentialProviderCredential *, DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE s) override {
        // Each setter records one "field" event and applies the change to the tile's copy of that
        // field under the same hold of mu.
        Update(id, [&](Field &f) { f.state = s; }, {{"state", int(s)}});
        return S_OK;
    }
    IFACEMETHODIMP SetFieldInteractiveState(ICredentialProviderCredential *, DWORD id,
                                            CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE s) override {
        Update(id, [&](Field &f) { f.interactive = s; }, {{"interactive", int(s)}});
        return S_OK;
    }
    IFACEMETHODIMP SetFieldString(ICredentialProviderCredential *, DWORD id, LPCWSTR psz) override {
        std::string text = Utf8(psz);
        // Masked by the field's type as described in the provider's descriptors, so a password the
        // tile sets never reaches the transcript.
        Update(id, [&](Field &f) { f.text = text; }, {{"text", Shown(TypeOf(id), text)}});
        return S_OK;
    }
    IFACEMETHODIMP SetFieldCheckbox(ICredentialProviderCredential *, DWORD id, BOOL checked, LPCWSTR label) override {
        std::string l = Utf8(label);
        Update(id, [&](Field &f) { f.checked = checked; f.label = l; }, {{"checked", bool(checked)}, {"label", l}});
        return S_OK;
    }
    IFACEMETHODIMP SetFieldBitmap(ICredentialProviderCredential *, DWORD id, HBITMAP hbmp) override {
        // The copy is taken at once, because the tile keeps the handle and may delete it later. A
        // null or unreadable bitmap clears the field's bitmap, and the event records null.
        std::optional<Bitmap> copy = CopyBitmap(hbmp);
        Event bitmap = copy ? Event{{"w", copy->width}, {"h", copy->height}} : Event(nullptr);
        Update(id, [&](Field &f) { f.bitmap = std::move(copy); }, {{"bitmap", bitmap}});
        return S_OK;
    }
    IFACEMETHODIMP SetFieldComboBoxSelectedItem(ICredentialProviderCredential *, DWORD id, DWORD item) override {
        Update(id, [&](Field &f) { f.combo_selected = item; }, {{"combo_selected", item}});
        return S_OK;
    }
    IFACEMETHODIMP DeleteFieldComboBoxItem(ICredentialProviderCredential *, DWORD id, DWORD item) override {
        Update(id, [&](Field &f) {
            // An out-of-range index changes nothing, but the event is still recorded.
            if (item < f.combo_items.size()) f.combo_items.erase(f.combo_items.begin() + item);
        }, {{"combo_delete", item}});
        return S_OK;
    }
    IFACEMETHODIMP AppendFieldComboBoxItem(ICredentialProviderCredential *, DWORD id, LPCWSTR item) override {
        std::string t = Utf8(item);
        Update(id, [&](Field &f) { f.combo_items.push_back(t); }, {{"combo_append", t}});
        return S_OK;
    }
    IFACEMETHODIMP SetFieldSubmitButton(ICredentialProviderCredential *, DWORD id, DWORD adjacent) override {
        Update(id, [&](Field &f) { f.submit_adjacent = adjacent; }, {{"submit_adjacent", adjacent}});
        return S_OK;
    }
    IFACEMETHODIMP OnCreatingWindow(HWND *owner) override {
        if (!owner) return E_POINTER;
        *owner = core_->window;
        Event e = core_->TileEvent("creating_window", clsid_, index_);
        // Only the low 32 bits of the handle are shown.
        e["window"] = Hex32(static_cast<DWORD>(reinterpret_cast<uintptr_t>(*owner)));
        core_->Emit(std::move(e));
        return S_OK;
    }
    IFACEMETHODIMP BeginFieldUpdates() override {
        Note("begin_field_updates");
        return S_OK;
    }
    IFACEMETHODIMP EndFieldUpdates() override {
        Note("end_field_updates");
        return S_OK;
    }
    IFACEMETHODIMP SetFieldOptions(ICredentialProviderCredential *, DWORD id,
                                   CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options) override {
        Update(id, [&](Field &f) { f.options = DWORD(options); }, {{"options", int(options)}});
        return S_OK;
    }

private:
    ~CredentialEvents() override = default;

    CREDENTIAL_PROVIDER_FIELD_TYPE TypeOf(DWORD id) const {
        auto it = types_.find(id);
        // An id missing from the descriptors is treated as a password, so its text is masked.
        return it == types_.end() ? CPFT_PASSWORD_TEXT : it->second;  // unknown fields are not echoed
    }

    void Update(DWORD id, const std::function<void(Field &)> &change, Event detail) {
        Event e = core_->TileEvent("field", clsid_, index_);
        e["field"] = id;
        for (auto &[k, v] : detail.items()) e[k] = v;
        Host::Core &core = *core_;
        core.Record(std::move(e), [&](Event &recorded) {
            auto tile = core.tiles.find(key_);
            // The tile was dropped, for example by a re-enumeration, after this sink was made. The
            // event stays in the transcript, marked stale, and the screen is untouched.
            if (tile == core.tiles.end()) {
                recorded["stale"] = true;
                return;
            }
            std::vector<Field> &fields = tile->second.fields;
            auto f = std::find_if(fields.begin(), fields.end(), [&](const Field &x) { return x.id == id; });
            // An id that has no described field gets a new field with that id, so a report about
            // an undescribed field still shows on the screen.
            if (f == fields.end()) {
                fields.push_back(Field{});
                f = fields.end() - 1;
                f->id = id;
            }
            change(*f);
        });
    }
    void Note(const char *kind) { core_->Emit(core_->TileEvent(kind, clsid_, index_)); }

    std::shared_ptr<Host::Core> core_;
    uint64_t key_;
    GUID clsid_;
    DWORD index_;
    std::map<DWORD, CREDENTIAL_PROVIDER_FIELD_TYPE> types_;
};

// A provider's CredentialsChanged may come from any thread: it is posted to the UI thread.
class ProviderEvents : public RefCounted<ICredentialProviderEvents> {
public:
    explicit ProviderEvents(std::shared_ptr<Host::Core> core) : core_(std::move(core)) {}
    IFACEMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
        static const QITAB qit[] = {QITABENT(ProviderEvents, ICredentialProviderEvents), {}};
        return QISearch(this, qit, riid, ppv);
    }
    IFACEMETHODIMP CredentialsChanged(UINT_PTR context) override {
        DWORD tid = core_->ui_tid.load();
        // If the UI thread has not started or has ended, ui_tid is 0 and the provider gets
        // ERROR_INVALID_STATE. The same happens if the post fails.
        if (!tid || !PostThreadMessageW(tid, WM_HOST_CREDENTIALS_CHANGED, context, 0))
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        return S_OK;
    }

private:
    ~ProviderEvents() override = default;
    std::shared_ptr<Host::Core> core_;
};

// Shared between the caller and the UI thread, so a caller that gives up on a timeout does not
// free the task while the UI thread is still finishing it. hr stays E_ABORT until Finish sets it.
struct Task {
    std::function<HRESULT()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    HRESULT hr = E_ABORT;
    void Finish(HRESULT r) {
        std::lock_guard<std::mutex> lock(mu);
        hr = r;
        done = true;
        cv.notify_all();
    }
};

}  // namespace

// ---- UI thread ----

void Host::Core::Run(std::shared_ptr<std::promise<void>> ready) {
    // Providers and tiles are created and called only on this single-threaded apartment.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    MSG msg;
    // Posting to a thread fails until that thread has a message queue. The queue is created here,
    // before ui_tid is published.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists before anyone posts
    window = CreateLogonWindow();
    ui_tid = GetCurrentThreadId();
    {
        std::lock_guard<std::mutex> lock(post_mu);
        // Set after ui_tid, under post_mu, so the first Call that finds running true can post
        // successfully.
        running = true;
    }
    // Start waits on this before it sends Load.
    ready->set_value();
    // GetMessageW returns 0 on WM_QUIT, which End and Stop post, and -1 on error. Either ends the
    // loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_HOST_TASK) {
            auto *task = reinterpret_cast<std::shared_ptr<Task> *>(msg.lParam);
            (*task)->Finish(ending ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : (*task)->fn());
            delete task;
        } else if (msg.message == WM_HOST_CREDENTIALS_CHANGED) {
            // Context changes that arrive after the run is over are ignored.
            if (!ending) OnCredentialsChanged(msg.wParam);
        } else {
            DispatchMessageW(&msg);  // the tiles' timers
        }
    }
    {
        std::lock_guard<std::mutex> lock(post_mu);
        // From here on Call refuses to post. Any task posted before this is already in the queue
        // and is answered by the drain below.
        running = false;
    }
    // Runs while the window still exists, because tiles were lent it as an owner.
    Teardown();
    if (HWND w = window.exchange(nullptr)) DestroyWindow(w);
    ui_tid = 0;
    // Drains the queue so that no caller is left waiting until its timeout. Messages other than
    // tasks are dropped.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_HOST_TASK) {
            auto *task = reinterpret_cast<std::shared_ptr<Task> *>(msg.lParam);
            (*task)->Finish(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
            delete task;
        }
    }
    CoUninitialize();
}

HRESULT Host::Core::Call(std::function<HRESULT()> fn, int timeout_ms) {
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> lock(post_mu);
        auto *holder = new std::shared_ptr<Task>(task);
        // If posting fails the holder is deleted here; once posted, the UI thread deletes it.
        if (!running || !PostThreadMessageW(ui_tid, WM_HOST_TASK, 0, reinterpret_cast<LPARAM>(holder))) {
            delete holder;
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
    }
    std::unique_lock<std::mutex> lock(task->mu);
    // On timeout the caller gets ERROR_TIMEOUT, but the task stays queued and may still run later.
    // The shared_ptr keeps it alive until then.
    if (!task->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return task->done; }))
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    return task->hr;
}

HRESULT Host::Core::Load() {
    const char *env = getenv("PAL_REMOTE_SESSION");
    // opts.remote, when set, decides. Otherwise PAL_REMOTE_SESSION must be exactly "1" for the
    // session to count as remote.
    remote = opts.remote ? *opts.remote : (env && std::string(env) == "1");
    serialization = opts.serialization_in;
    Emit({{"event", "start"}, {"scenario", int(opts.scenario)}, {"flags", opts.flags}, {"remote", remote}});

    std::vector<GUID> clsids = RegisteredClasses(kProvidersKey);
    // When a list of classes is given, only those classes are kept, and this happens before the
    // filters run.
    if (!opts.only_clsids.empty()) {
        std::erase_if(clsids, [&](const GUID &c) {
            return std::find(opts.only_clsids.begin(), opts.only_clsids.end(), c) == opts.only_clsids.end();
        });
    }
    RunFilters(clsids);

    // With no_user_array set, users stays null and no provider gets SetUserArray.
    if (!opts.no_user_array) users = opts.users ? CreateListedUserArray(*opts.users) : CreateLocalUserArray();
    for (const GUID &clsid : clsids) LoadProvider(clsid);

    std::vector<Choice> choices;
    // Every provider is enumerated before any default is applied, so ApplyDefault can compare the
    // choices of all of them.
    for (size_t i = 0; i < providers.size(); ++i) {
        Choice c{i, CREDENTIAL_PROVIDER_NO_DEFAULT, FALSE};
        Enumerate(i, &c.def, &c.autologon);
        choices.push_back(c);
    }
    ApplyDefault(choices);
    // What the user is offered once filters and providers have had their say: each tile with the first
    // large text it shows (a tile's name).
    Record({{"event", "offered"}, {"scenario", int(opts.scenario)}, {"remote", remote}}, [&](Event &e) {
        Event list = Event::array();
        for (uint64_t key : order) {
            const Tile &t = tiles.at(key);
            std::string name;
            // The tile's name is the first visible, non-empty large-text field in descriptor
            // order. If there is none, the name is empty.
            for (const Field &f : t.fields)
                if (f.type == CPFT_LARGE_TEXT && f.state != CPFS_HIDDEN && !f.text.empty()) {
                    name = f.text;
                    break;
                }
            Event tile = {{"clsid", GuidText(t.provider)}, {"credential", t.index}, {"name", name}};
            if (!t.user.empty()) tile["user"] = t.user;
            list.push_back(tile);
        }
        e["tiles"] = list;
    });
    return S_OK;
}

void Host::Core::RunFilters(std::vector<GUID> &clsids) {
    // Filters run in registry order, and each sees only the classes that earlier filters kept.
    for (const GUID &fclsid : RegisteredClasses(kFiltersKey)) {
        ICredentialProviderFilter *filter = nullptr;
        HRESULT hr = CoCreateInstance(fclsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&filter));
        if (FAILED(hr) || !filter) {
            Emit({{"event", "filter"}, {"clsid", GuidText(fclsid)}, {"status", Hex32(hr)}, {"stage", "create"}});
            continue;
        }
        loaded_classes.push_back(fclsid);
        filters.emplace_back(fclsid, filter);
        // Every entry starts allowed, so a filter that writes nothing disallows nothing.
        std::vector<BOOL> allow(clsids.size(), TRUE);
        hr = filter->Filter(opts.scenario, opts.flags, clsids.data(), allow.data(), DWORD(clsids.size()));
        Event e{{"event", "filter"}, {"clsid", GuidText(fclsid)}, {"status", Hex32(hr)}, {"stage", "filter"}};
        Event dropped = Event::array();
        // A failing filter leaves the list unchanged.
        if (SUCCEEDED(hr)) {
            std::vector<GUID> kept;
            for (size_t i = 0; i < clsids.size(); ++i) {
                if (allow[i]) {
                    kept.push_back(clsids[i]);
                } else {
                    dropped.push_back(GuidText(clsids[i]));
                    Emit({{"event", "provider"}, {"clsid", GuidText(clsids[i])}, {"status", Hex32(S_OK)},
                          {"stage", "filtered"}, {"filter", GuidText(fclsid)}});
                }
            }
            clsids = kept;
        }
        e["disallowed"] = dropped;
        Emit(e);

        // Each filter may rewrite the serialization in turn, and the next filter receives the
        // rewritten bytes.
        if (remote && serialization) {
            CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in = {serialization->package, serialization->clsid,
                                                               ULONG(serialization->bytes.size()),
                                                               serialization->bytes.data()};
            CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out = {};
            hr = filter->UpdateRemoteCredential(&in, &out);
            Event u{{"event", "update_remote_credential"}, {"clsid", GuidText(fclsid)}, {"status", Hex32(hr)}};
            // Only S_OK with non-empty bytes replaces the serialization. S_FALSE, for example,
            // keeps the current one.
            if (hr == S_OK && out.rgbSerialization && out.cbSerialization) {
                serialization = Serialization{out.ulAuthenticationPackage, out.clsidCredentialProvider,
                                              std::vector<BYTE>(out.rgbSerialization,
                                                                out.rgbSerialization + out.cbSerialization)};
                u["provider"] = GuidText(out.clsidCredentialProvider);
                u["package"] = out.ulAuthenticationPackage;
            }
            // The filter's output buffer is wiped and freed even when it was not taken.
            if (out.rgbSerialization) {
                SecureZeroMemory(out.rgbSerialization, out.cbSerialization);
                CoTaskMemFree(out.rgbSerialization);
            }
            Emit(u);
        }
    }
}

void Host::Core::LoadProvider(const GUID &clsid) {
    auto report = [&](HRESULT hr, const char *stage) {
        Emit({{"event", "provider"}, {"clsid", GuidText(clsid)}, {"status", Hex32(hr)}, {"stage", stage}});
    };
    ICredentialProvider *p = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&p));
    // A null interface with a success code is reported as E_NOINTERFACE.
    if (FAILED(hr) || !p) return report(FAILED(hr) ? hr : E_NOINTERFACE, "create");
    loaded_classes.push_back(clsid);

    ICredentialProviderSetUserArray *set_users = nullptr;
    // The user array is offered only to providers that implement ICredentialProviderSetUserArray.
    if (users && SUCCEEDED(p->QueryInterface(IID_PPV_ARGS(&set_users))) && set_users) {
        set_users->SetUserArray(users);
        set_users->Release();
    }
    hr = p->SetUsageScenario(opts.scenario, opts.flags);
    // A provider that rejects the scenario is released and gets no slot, so later slot numbers
    // count only loaded providers.
    if (FAILED(hr)) {
        p->Release();
        return report(hr, "set_usage_scenario");
    }
    // A serialization with GUID_NULL as its class goes to every provider; otherwise it goes only
    // to the one named.
    if (serialization && (serialization->clsid == GUID_NULL || serialization->clsid == clsid)) {
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {serialization->package, serialization->clsid,
                                                             ULONG(serialization->bytes.size()),
                                                             serialization->bytes.data()};
        HRESULT shr = p->SetSerialization(&cpcs);
        Emit({{"event", "set_serialization"}, {"clsid", GuidText(clsid)}, {"status", Hex32(shr)}});
    }
    providers.push_back(Provider{clsid, p, nullptr, {}, {}});
    Provider &slot = providers.back();
    slot.events = new ProviderEvents(shared_from_this());
    // The context is the slot plus one, so 0 is never valid. For example, the third provider
    // loaded gets context 3, and OnCredentialsChanged maps it back to slot 2.
    hr = p->Advise(slot.events, UINT_PTR(providers.size()));
    // Reported as loaded even when Advise fails, since the provider keeps its slot.
    report(S_OK, "loaded");
    if (FAILED(hr)) Emit({{"event", "advise"}, {"clsid", GuidText(clsid)}, {"status", Hex32(hr)}});

    DWORD count = 0;
    if (SUCCEEDED(p->GetFieldDescriptorCount(&count))) {
        for (DWORD i = 0; i < count; ++i) {
            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR *d = nullptr;
            // A descriptor that fails is skipped, so a provider may have fewer descriptors than
            // its count. Fields are matched by dwFieldID, not by position.
            if (FAILED(p->GetFieldDescriptorAt(i, &d)) || !d) continue;
            Descriptor desc{d->dwFieldID, d->cpft, Utf8(d->pszLabel), d->guidFieldType};
            // The caller owns the descriptor and its label, and frees both.
            CoTaskMemFree(d->pszLabel);
            CoTaskMemFree(d);
            Emit({{"event", "descriptor"}, {"clsid", GuidText(clsid)}, {"index", i}, {"field", desc.id},
                  {"type", int(desc.type)}, {"label", desc.label}, {"guid", GuidText(desc.guid)}});
            slot.descriptors.push_back(std::move(desc));
        }
    }
}

// The provider's tiles leave the screen in one step, then its credentials are released (a tile may take its
// time there, stopping its workers). keep_screen: at teardown the last screen stays readable.
void Host::Core::DropCredentials(Provider &p, bool keep_screen) {
    // Moved out first, so RebuildOrderLocked no longer sees these credentials. The clear leaves
    // the moved-from vector empty.
    std::vector<Credential> gone = std::move(p.credentials);
    p.credentials.clear();
    if (!keep_screen) {
        std::lock_guard<std::mutex> lock(mu);
        for (const Credential &c : gone) {
            tiles.erase(c.key);
            if (selected_key == c.key) selected_key = 0;
        }
        RebuildOrderLocked();
    }
    // Released outside mu, because a tile may report while it stops, and each report locks mu in
    // Record.
    for (Credential &c : gone) {
        c.cred->UnAdvise();
        c.cred->Release();
        c.sink->Release();
    }
}

void Host::Core::Enumerate(size_t slot, DWORD *def, BOOL *autologon) {
    Provider &p = providers[slot];
    // The provider's old tiles leave the screen before its new count is asked for.
    DropCredentials(p);
    DWORD count = 0;
    *def = CREDENTIAL_PROVIDER_NO_DEFAULT;
    *autologon = FALSE;
    HRESULT hr = p.provider->GetCredentialCount(&count, def, autologon);
    // A failed count is treated as no credentials and no default.
    if (FAILED(hr)) {
        count = 0;
        *def = CREDENTIAL_PROVIDER_NO_DEFAULT;
        *autologon = FALSE;
    }
    Emit({{"event", "credentials"}, {"clsid", GuidText(p.clsid)}, {"status", Hex32(hr)}, {"count", count},
          {"default", *def == CREDENTIAL_PROVIDER_NO_DEFAULT ? -1 : int64_t(*def)}, {"autologon", bool(*autologon)}});
    // Every sink gets its own copy of the id-to-type map so it can mask password reports.
    std::map<DWORD, CREDENTIAL_PROVIDER_FIELD_TYPE> types;
    for (const Descriptor &d : p.descriptors) types[d.id] = d.type;
    for (DWORD i = 0; i < count; ++i) {
        ICredentialProviderCredential *cred = nullptr;
        hr = p.provider->GetCredentialAt(i, &cred);
        if (FAILED(hr) || !cred) {
            Emit({{"event", "credential"}, {"clsid", GuidText(p.clsid)}, {"credential", i}, {"status", Hex32(hr)}});
            continue;
        }
        // A credential that fails in GetCredentialAt uses no key and no slot, so the credentials
        // vector can be shorter than the count.
        uint64_t key = next_key++;
        Tile t;
        t.provider = p.clsid;
        t.index = i;
        t.user = CredentialUser(cred);
        for (const Descriptor &d : p.descriptors) {
            Field f;
            f.id = d.id;
            f.type = d.type;
            f.label = d.label;
            f.guid = d.guid;
            t.fields.push_back(std::move(f));
        }
        auto *sink = new CredentialEvents(shared_from_this(), key, p.clsid, i, types);
        p.credentials.push_back(Credential{cred, sink, key});
        {
            // The tile is in the model before Advise, so the tile's first reports find it.
            std::lock_guard<std::mutex> lock(mu);
            tiles[key] = std::move(t);
            RebuildOrderLocked();
        }
        hr = cred->Advise(sink);
        if (FAILED(hr)) Emit({{"event", "advise"}, {"clsid", GuidText(p.clsid)}, {"credential", i}, {"status", Hex32(hr)}});
        // Read after Advise, so the model gets the tile's current values even if it reported
        // nothing.
        ReadFields(p, p.credentials.back(), i);
    }
}

// The account name of the user a V2 credential says it belongs to; empty for none.
std::string Host::Core::CredentialUser(ICredentialProviderCredential *cred) {
    ICredentialProviderCredential2 *v2 = nullptr;
    // A credential without the V2 interface belongs to no user.
    if (FAILED(cred->QueryInterface(IID_PPV_ARGS(&v2))) || !v2) return std::string();
    std::string user;
    LPWSTR text = nullptr;
    PSID sid = nullptr;
    // Only S_OK counts as an answer; S_FALSE and a SID string that cannot be converted leave the
    // user empty.
    if (v2->GetUserSid(&text) == S_OK && text && ConvertStringSidToSidW(text, &sid)) {
        WCHAR name[256], domain[256];
        DWORD cchName = 256, cchDomain = 256;
        SID_NAME_USE use;
        // Names longer than the 255-character buffers make the lookup fail, which leaves the user
        // empty.
        if (LookupAccountSidW(nullptr, sid, name, &cchName, domain, &cchDomain, &use)) user = Utf8(name);
        LocalFree(sid);
    }
    CoTaskMemFree(text);
    v2->Release();
    return user;
}

// What LogonUI asks a new credential to draw its tile.
void Host::Core::ReadFields(Provider &p, Credential &c, DWORD index) {
    ICredentialProviderCredentialWithFieldOptions *with_options = nullptr;
    // The result is ignored, and a tile without the interface leaves with_options null.
    c.cred->QueryInterface(IID_PPV_ARGS(&with_options));
    for (const Descriptor &d : p.descriptors) {
        Field f;
        f.id = d.id;
        f.type = d.type;
        f.label = d.label;
        f.guid = d.guid;
        // The result is ignored, so a failing tile keeps the field's default state.
        c.cred->GetFieldState(d.id, &f.state, &f.interactive);
        switch (d.type) {
        case CPFT_LARGE_TEXT:
        case CPFT_SMALL_TEXT:
        case CPFT_COMMAND_LINK:
        case CPFT_EDIT_TEXT:
        case CPFT_PASSWORD_TEXT: {
            LPWSTR s = nullptr;
            if (SUCCEEDED(c.cred->GetStringValue(d.id, &s))) f.text = Utf8(s);
            // Always wiped, since the field may be a password.
            FreeWipedString(s);
            break;
        }
        case CPFT_TILE_IMAGE: {
            HBITMAP bmp = nullptr;
            if (SUCCEEDED(c.cred->GetBitmapValue(d.id, &bmp)) && bmp) {
                f.bitmap = CopyBitmap(bmp);
                DeleteBitmap(bmp);  // the caller owns what GetBitmapValue returns
            }
            break;
        }
        case CPFT_CHECKBOX: {
            BOOL checked = FALSE;
            LPWSTR label = nullptr;
            if (SUCCEEDED(c.cred->GetCheckboxValue(d.id, &checked, &label))) {
                f.checked = checked;
                if (label) f.label = Utf8(label);
            }
            CoTaskMemFree(label);
            break;
        }
        case CPFT_SUBMIT_BUTTON:
            c.cred->GetSubmitButtonValue(d.id, &f.submit_adjacent);
            break;
        case CPFT_COMBOBOX: {
            // If the tile does not set a selection, -1 is recorded as the selected item.
            DWORD n = 0, sel = (DWORD)-1;
            if (SUCCEEDED(c.cred->GetComboBoxValueCount(d.id, &n, &sel))) {
                f.combo_selected = sel;
                // At most 1024 items are read, however many the tile reports.
                for (DWORD i = 0; i < n && i < 1024; ++i) {
                    LPWSTR item = nullptr;
                    if (SUCCEEDED(c.cred->GetComboBoxValueAt(d.id, i, &item))) f.combo_items.push_back(Utf8(item));
                    CoTaskMemFree(item);
                }
            }
            break;
        }
        default:
            break;
        }
        if (with_options) {
            CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS o = CPCFO_NONE;
            if (SUCCEEDED(with_options->GetFieldOptions(d.id, &o))) f.options = DWORD(o);
        }
        Event e = TileEvent("field", p.clsid, index);
        e["field"] = f.id;
        e["initial"] = true;
        e["state"] = int(f.state);
        e["interactive"] = int(f.interactive);
        if (d.type == CPFT_TILE_IMAGE)
            e["bitmap"] = f.bitmap ? Event{{"w", f.bitmap->width}, {"h", f.bitmap->height}} : Event(nullptr);
        else
            e["text"] = Shown(d.type, f.text);
        if (d.type == CPFT_CHECKBOX) e["checked"] = f.checked;
        // Replaces the whole field with the fresh reading, matched by id. If the tile has already
        // gone, only the event is recorded.
        Record(std::move(e), [&](Event &) {
            auto tile = tiles.find(c.key);
            if (tile == tiles.end()) return;
            for (Field &existing : tile->second.fields)
                if (existing.id == f.id) existing = f;
        });
    }
    if (with_options) with_options->Release();
}

// With mu held: the tiles in provider and credential order, and which one is selected.
void Host::Core::RebuildOrderLocked() {
    // Order follows the providers vector, then each provider's credentials, so tiles appear in
    // load order and then by credential index.
    order.clear();
    for (const Provider &p : providers)
        for (const Credential &c : p.credentials) order.push_back(c.key);
    // Exactly the tile whose key is selected_key is marked selected; with key 0 none is.
    for (auto &[key, tile] : tiles) tile.selected = key == selected_key;
}

// Maps a tile key back to its provider slot and its position in that provider's credentials, or
// returns false when the tile is no longer held.
bool Host::Core::FindKey(uint64_t key, size_t *slot, size_t *index) const {
    for (size_t s = 0; s < providers.size(); ++s)
        for (size_t i = 0; i < providers[s].credentials.size(); ++i)
            if (providers[s].credentials[i].key == key) {
                *slot = s;
                *index = i;
                return true;
            }
    return false;
}

// The first provider that asks for auto-logon wins, else the first with a default.
void Host::Core::ApplyDefault(const std::vector<Choice> &choices) {
    std::optional<std::pair<size_t, DWORD>> pick;
    bool pick_auto = false;
    for (const Choice &c : choices) {
        size_t s = c.slot;
        DWORD def = c.def;
        // A default at or beyond the number of credentials held is ignored. For example, a default
        // of 3 from a provider holding 2 credentials is ignored.
        if (def == CREDENTIAL_PROVIDER_NO_DEFAULT || def >= providers[s].credentials.size()) continue;
        // Trace: provider A offers default 0 without auto-logon, then B offers default 1 with it.
        // A is picked first, and B replaces it because it is the first auto-logon, so B's tile is
        // selected and serialized.
        if (c.autologon && !pick_auto) {
            pick = {s, def};
            pick_auto = true;
        } else if (!pick) {
            pick = {s, def};
        }
    }
    if (!pick) return;
    Select(pick->first, pick->second, pick_auto);
}

void Host::Core::OnCredentialsChanged(UINT_PTR context) {
    // Contexts outside 1..number of providers, including 0, are ignored.
    if (context == 0 || context > providers.size()) return;
    size_t slot = context - 1;
    Emit({{"event", "credentials_changed"}, {"clsid", GuidText(providers[slot].clsid)}});
    DWORD def;
    BOOL autologon;
    Enumerate(slot, &def, &autologon);
    if (def == CREDENTIAL_PROVIDER_NO_DEFAULT || def >= providers[slot].credentials.size()) return;
    bool nothing_selected;
    {
        std::lock_guard<std::mutex> lock(mu);
        nothing_selected = selected_key == 0;
    }
    // An auto-logon default is selected even over a current selection. A plain default is selected
    // only when nothing is selected.
    if (autologon) {
        Select(slot, def, true);
    } else if (nothing_selected) {
        Select(slot, def);
    }
}

// Selects a tile; GetSerialization follows when the provider asked for auto-logon or SetSelected does.
HRESULT Host::Core::Select(size_t slot, size_t index, bool provider_autologon) {
    Credential &c = providers[slot].credentials[index];
    uint64_t previous;
    {
        std::lock_guard<std::mutex> lock(mu);
        previous = selected_key;
    }
    // Selecting the tile already selected sends no SetSelected. It serializes only when a provider
    // asked for auto-logon.
    if (previous == c.key) return provider_autologon && !ending ? Serialize(slot, index) : S_OK;
    size_t ps, pi;
    // If the previous tile is no longer held, for example after a re-enumeration, no SetDeselected
    // is sent.
    if (previous && FindKey(previous, &ps, &pi)) {
        HRESULT hr = providers[ps].credentials[pi].cred->SetDeselected();
        Emit({{"event", "deselected"}, {"clsid", GuidText(providers[ps].clsid)}, {"credential", pi},
              {"status", Hex32(hr)}});
    }
    {
        // The model marks the new tile before SetSelected, so whatever the tile reports during
        // that call lands on a selected tile.
        std::lock_guard<std::mutex> lock(mu);
        selected_key = c.key;
        RebuildOrderLocked();
    }
    BOOL autologon = FALSE;
    HRESULT hr = c.cred->SetSelected(&autologon);
    Record({{"event", "selected"}, {"clsid", GuidText(providers[slot].clsid)}, {"credential", index},
            {"autologon", bool(autologon)}, {"status", Hex32(hr)}},
           [&](Event &e) { e["tile"] = long(std::find(order.begin(), order.end(), c.key) - order.begin()); });
    // Serializes when either the tile or the provider asks for auto-logon, unless the run is
    // ending. The returned status is SetSelected's, not GetSerialization's.
    if (((SUCCEEDED(hr) && autologon) || provider_autologon) && !ending) Serialize(slot, index);
    return hr;
}

HRESULT Host::Core::WithSelected(const std::function<HRESULT(Provider &, Credential &, DWORD)> &fn) {
    uint64_t key;
    {
        std::lock_guard<std::mutex> lock(mu);
        key = selected_key;
    }
    size_t s, i;
    // With no selection, or a selected tile that is no longer held, the caller gets E_UNEXPECTED.
    if (!key || !FindKey(key, &s, &i)) return E_UNEXPECTED;
    return fn(providers[s], providers[s].credentials[i], DWORD(i));
}

HRESULT Host::Core::Serialize(size_t slot, size_t index) {
    Provider &p = providers[slot];
    Credential &c = p.credentials[index];
    // If the tile leaves the response untouched, it counts as not finished, and nothing follows.
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {};
    LPWSTR status_text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    HRESULT hr = c.cred->GetSerialization(&response, &cpcs, &status_text, &icon);
    // out_size: what the tile left in the out serialization; LogonUI takes it only with a finished credential.
    Emit({{"event", "get_serialization"}, {"clsid", GuidText(p.clsid)}, {"credential", index},
          {"status", Hex32(hr)}, {"response", int(response)},
          {"out_size", cpcs.rgbSerialization ? cpcs.cbSerialization : 0}});
    // A tile's status message is recorded only when it is non-empty.
    if (status_text && *status_text)
        Emit({{"event", "status"}, {"clsid", GuidText(p.clsid)}, {"text", Utf8(status_text)}, {"icon", int(icon)}});
    CoTaskMemFree(status_text);

    if (SUCCEEDED(hr) && response == CPGSR_RETURN_CREDENTIAL_FINISHED) {
        const BYTE *bytes = cpcs.rgbSerialization;
        Emit({{"event", "serialization"}, {"clsid", GuidText(cpcs.clsidCredentialProvider)},
              {"package", cpcs.ulAuthenticationPackage}, {"size", cpcs.cbSerialization},
              {"hex", bytes ? HexText(bytes, cpcs.cbSerialization) : std::string()}});
        // A CredUI run makes no LSA call. The outcome keeps a copy of the bytes, since the tile's
        // buffer is wiped below.
        if (opts.scenario == CPUS_CREDUI) {
            Serialization out{cpcs.ulAuthenticationPackage, cpcs.clsidCredentialProvider,
                              bytes ? std::vector<BYTE>(bytes, bytes + cpcs.cbSerialization) : std::vector<BYTE>()};
            End("credui", [&] { outcome.credui = std::move(out); });
        } else {
            Logon(p, c, DWORD(index), cpcs);
        }
    } else if (SUCCEEDED(hr) && opts.scenario == CPUS_CREDUI &&
               (response == CPGSR_NO_CREDENTIAL_FINISHED || response == CPGSR_RETURN_NO_CREDENTIAL_FINISHED)) {
        // Under CredUI, a finished answer with no credential also ends the run.
        End("credui");  // the prompt closes without a credential
    }
    // Wiped after Logon has used the bytes, and on every path, because the buffer may hold a
    // password.
    if (cpcs.rgbSerialization) {
        SecureZeroMemory(cpcs.rgbSerialization, cpcs.cbSerialization);
        CoTaskMemFree(cpcs.rgbSerialization);
    }
    return hr;
}

void Host::Core::Logon(Provider &p, Credential &c, DWORD index, const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION &cpcs) {
    NTSTATUS status = STATUS_SUCCESS, substatus = STATUS_SUCCESS;
    HANDLE lsa = nullptr;
    const char *call = "LsaLogonUser";
    status = LsaConnectUntrusted(&lsa);
    if (status == STATUS_SUCCESS) {
        // A password change goes to the authentication package directly. The package's protocol
        // status replaces a successful call status.
        if (opts.scenario == CPUS_CHANGE_PASSWORD) {
            call = "LsaCallAuthenticationPackage";
            PVOID ret = nullptr;
            ULONG cb_ret = 0;
            NTSTATUS protocol = STATUS_SUCCESS;
            status = LsaCallAuthenticationPackage(lsa, cpcs.ulAuthenticationPackage, cpcs.rgbSerialization,
                                                  cpcs.cbSerialization, &ret, &cb_ret, &protocol);
            if (status == STATUS_SUCCESS) status = protocol;
            if (ret) LsaFreeReturnBuffer(ret);
        } else {
            char origin_text[] = "logonui";
            LSA_STRING origin = {USHORT(sizeof origin_text - 1), USHORT(sizeof origin_text), origin_text};
            TOKEN_SOURCE source = {{'U', 's', 'e', 'r', '3', '2', ' ', ' '}, {0, 0}};
            PVOID profile = nullptr;
            ULONG cb_profile = 0;
            LUID logon_id = {};
            HANDLE token = nullptr;
            QUOTA_LIMITS quotas = {};
            // An unlock scenario logs on as Unlock; every other scenario logs on as Interactive.
            SECURITY_LOGON_TYPE type = opts.scenario == CPUS_UNLOCK_WORKSTATION ? Unlock : Interactive;
            status = LsaLogonUser(lsa, &origin, type, cpcs.ulAuthenticationPackage, cpcs.rgbSerialization,
                                  cpcs.cbSerialization, nullptr, &source, &profile, &cb_profile, &logon_id, &token,
                                  &quotas, &substatus);
            if (profile) LsaFreeReturnBuffer(profile);
            // The token and the profile are released at once; only the status is kept.
            if (token) CloseHandle(token);
        }
        LsaDeregisterLogonProcess(lsa);
    }
    // On success any substatus is cleared, so the outcome shows success in both fields.
    if (status == STATUS_SUCCESS) substatus = STATUS_SUCCESS;
    Record({{"event", "lsa"}, {"call", call}, {"clsid", GuidText(p.clsid)}, {"status", Hex32(DWORD(status))},
            {"substatus", Hex32(DWORD(substatus))}},
           [&](Event &) {
               outcome.status = status;
               outcome.substatus = substatus;
               // A password change succeeds without logging anyone on.
               outcome.logged_on = status == STATUS_SUCCESS && opts.scenario != CPUS_CHANGE_PASSWORD;
           });

    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    // The tile is told the result even on failure, so it can show a message. Only success ends the
    // run, and after a failure the tile can be submitted again.
    HRESULT hr = c.cred->ReportResult(status, substatus, &text, &icon);
    Emit({{"event", "report"}, {"clsid", GuidText(p.clsid)}, {"credential", index}, {"status", Hex32(hr)},
          {"text", Utf8(text)}, {"icon", int(icon)}});
    CoTaskMemFree(text);
    if (status == STATUS_SUCCESS) End(opts.scenario == CPUS_CHANGE_PASSWORD ? "password_changed" : "logon");
}

// The run is over: no more tasks; the loop ends and tears down.
void Host::Core::End(const char *reason, const std::function<void()> &change) {
    // Only the first End records "finished" and posts the quit message.
    if (ending) return;
    ending = true;
    Record({{"event", "finished"}, {"reason", reason}}, [&](Event &) {
        if (change) change();
    });
    // PostQuitMessage posts to the calling thread. End runs only on the UI thread, inside tasks or
    // callbacks, so it ends that loop.
    PostQuitMessage(0);
}

void Host::Core::Teardown() {
    // Set here as well, because the loop can also end without End.
    ending = true;
    // Every provider's credentials are released before any provider is, and the screen keeps its
    // last tiles.
    for (Provider &p : providers) DropCredentials(p, true);
    for (Provider &p : providers) {
        p.provider->UnAdvise();
        p.provider->Release();
        p.events->Release();
    }
    providers.clear();
    for (auto &[clsid, filter] : filters) filter->Release();
    filters.clear();
    if (users) users->Release();
    users = nullptr;

    // What each module answers once everything is released, and whether COM then lets it go.
    std::vector<WString> modules;
    // Several classes can share one module, so each path is reported once.
    for (const GUID &clsid : loaded_classes) {
        WString path = InprocServerPath(clsid);
        if (!path.empty() && std::find(modules.begin(), modules.end(), path) == modules.end()) modules.push_back(path);
    }
    std::vector<Event> reports;
    for (const WString &path : modules) {
        Event e{{"event", "unload"}, {"module", Utf8(path.c_str())}};
        HMODULE h = GetModuleHandleW(path.c_str());
        // A module not loaded in the process, or one without DllCanUnloadNow, is reported as
        // "none".
        auto can_unload = h ? reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(h, "DllCanUnloadNow")) : nullptr;
        e["can_unload"] = can_unload ? Hex32(DWORD(can_unload())) : std::string("none");
        reports.push_back(e);
    }
    // Modules are asked whether they can unload before CoFreeUnusedLibraries runs; whether each
    // one is still loaded is checked after.
    CoFreeUnusedLibraries();
    for (size_t i = 0; i < modules.size(); ++i) {
        reports[i]["unloaded"] = GetModuleHandleW(modules[i].c_str()) == nullptr;
        Emit(reports[i]);
    }
    loaded_classes.clear();
    // Sets ended under mu, so Ended and Result see it together with the "end" event.
    Record({{"event", "end"}}, [&](Event &) { outcome.ended = true; });
}

// ---- public API ----

Host::Host() : core_(std::make_shared<Core>()) {}
Host::~Host() { Stop(); }

HRESULT Host::Start(const Options &options) {
    // started is never cleared, so a host cannot be started again, even after Stop.
    if (core_->started) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);  // one run per host
    core_->started = true;
    core_->opts = options;
    core_->on_event = options.on_event;
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> started = ready->get_future();
    // The thread holds the Core itself, so the Core outlives a Host destroyed while teardown runs.
    core_->thread = std::thread([core = core_, ready] { core->Run(ready); });
    // Returns once running is true, so the Load task can be posted.
    started.wait();
    Core *core = core_.get();
    // A timeout returns ERROR_TIMEOUT while Load may still be running on the UI thread.
    return core_->Call([core] { return core->Load(); }, options.call_timeout_ms);
}

HRESULT Host::SelectTile(size_t index) {
    Core *core = core_.get();
    return core->Call([core, index] {
        uint64_t key;
        {
            std::lock_guard<std::mutex> lock(core->mu);
            // The index counts tiles in screen order, the same order Tiles and Screen report.
            if (index >= core->order.size()) return E_INVALIDARG;
            key = core->order[index];
        }
        size_t s, i;
        // FindKey runs outside mu, which holds because only the UI thread changes providers, and
        // this task runs on it.
        if (!core->FindKey(key, &s, &i)) return E_INVALIDARG;
        return core->Select(s, i);
    }, core->opts.call_timeout_ms);
}

HRESULT Host::SelectTile(const GUID &provider, DWORD credential) {
    Core *core = core_.get();
    return core->Call([core, provider, credential] {
        // credential is a position among the credentials the provider still holds, not the
        // provider's own index.
        for (size_t s = 0; s < core->providers.size(); ++s)
            if (core->providers[s].clsid == provider && credential < core->providers[s].credentials.size())
                return core->Select(s, credential);
        return E_INVALIDARG;
    }, core->opts.call_timeout_ms);
}

HRESULT Host::SetText(DWORD field, const std::string &utf8) {
    Core *core = core_.get();
    return core->Call([core, field, utf8] {
        return core->WithSelected([&](Core::Provider &p, Core::Credential &c, DWORD index) {
            WString text = Wide(utf8);
            HRESULT hr = c.cred->SetStringValue(field, text.c_str());
            // The wide copy of the typed text is wiped after the tile has taken it.
            SecureZeroMemory(text.data(), text.size() * sizeof(WCHAR));
            Event e = core->TileEvent("typed", p.clsid, index);
            e["field"] = field;
            e["status"] = Hex32(hr);
            core->Record(std::move(e), [&](Event &typed) {
                // A field missing from the tile is masked as if it were a password.
                CREDENTIAL_PROVIDER_FIELD_TYPE type = CPFT_PASSWORD_TEXT;  // unknown fields are not echoed
                auto tile = core->tiles.find(c.key);
                if (tile != core->tiles.end())
                    for (Field &f : tile->second.fields)
                        if (f.id == field) {
                            type = f.type;
                            // The model takes the text only when the tile accepted it; the event
                            // is recorded either way.
                            if (SUCCEEDED(hr)) f.text = utf8;
                        }
                typed["text"] = Shown(type, utf8);
            });
            return hr;
        });
    }, core->opts.call_timeout_ms);
}

HRESULT Host::SetCheckbox(DWORD field, bool checked) {
    Core *core = core_.get();
    return core->Call([core, field, checked] {
        return core->WithSelected([&](Core::Provider &p, Core::Credential &c, DWORD index) {
            // The screen model is not changed here. Only the tile's own SetFieldCheckbox report
            // updates it.
            HRESULT hr = c.cred->SetCheckboxValue(field, checked);
            Event e = core->TileEvent("checked", p.clsid, index);
            e["field"] = field;
            e["checked"] = checked;
            e["status"] = Hex32(hr);
            core->Emit(e);
            return hr;
        });
    }, core->opts.call_timeout_ms);
}

HRESULT Host::ShowSelectedAgain() {
    Core *core = core_.get();
    return core->Call([core] {
        return core->WithSelected([&](Core::Provider &p, Core::Credential &c, DWORD index) {
            BOOL autologon = FALSE;
            // SetSelected is sent again without a deselect. The auto-logon answer is recorded but
            // not acted on.
            HRESULT hr = c.cred->SetSelected(&autologon);
            Event e = core->TileEvent("selected", p.clsid, index);
            e["autologon"] = bool(autologon);
            e["status"] = Hex32(hr);
            e["again"] = true;
            core->Emit(e);
            return hr;
        });
    }, core->opts.call_timeout_ms);
}

HRESULT Host::ClickLink(DWORD field) {
    Core *core = core_.get();
    return core->Call([core, field] {
        return core->WithSelected([&](Core::Provider &p, Core::Credential &c, DWORD index) {
            // A link click changes nothing in the model directly; any change comes through the
            // tile's own reports.
            HRESULT hr = c.cred->CommandLinkClicked(field);
            Event e = core->TileEvent("click", p.clsid, index);
            e["field"] = field;
            e["status"] = Hex32(hr);
            core->Emit(e);
            return hr;
        });
    }, core->opts.call_timeout_ms);
}

HRESULT Host::Submit() {
    Core *core = core_.get();
    return core->Call([core] {
        uint64_t key;
        {
            std::lock_guard<std::mutex> lock(core->mu);
            key = core->selected_key;
        }
        size_t s, i;
        // Submitting with nothing selected gives E_UNEXPECTED and no GetSerialization.
        if (!key || !core->FindKey(key, &s, &i)) return E_UNEXPECTED;
        return core->Serialize(s, i);
    }, core->opts.call_timeout_ms);
}

void Host::Stop() {
    // Nothing to do if Start never ran or Stop already joined.
    if (!core_->thread.joinable()) return;
    DWORD tid = core_->ui_tid.load();
    // With ui_tid already 0 the loop has ended, so only the join is left.
    if (tid) {
        Core *core = core_.get();
        core->Call([core] {
            // Tasks still queued behind this one are answered ERROR_INVALID_STATE.
            core->ending = true;
            PostQuitMessage(0);
            return S_OK;
        }, core->opts.call_timeout_ms);
    }
    // Waits for the loop and the teardown, even if the Call above timed out.
    core_->thread.join();
}

// Scans the transcript from index from and returns the index of the first match, or -1 at the
// deadline. match runs with mu held.
long Host::WaitFor(const std::function<bool(const Event &)> &match, int timeout_ms, size_t from) {
    std::unique_lock<std::mutex> lock(core_->mu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t next = from;
    for (;;) {
        for (; next < core_->events.size(); ++next)
            if (match(core_->events[next])) return long(next);
        // On a wakeup the scan resumes where it stopped. At the deadline one last scan catches
        // events recorded since.
        if (core_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < core_->events.size(); ++next)
                if (match(core_->events[next])) return long(next);
            return -1;
        }
    }
}

long Host::WaitForEvent(const std::string &kind, int timeout_ms, size_t from) {
    // An event without an "event" member counts as kind "".
    return WaitFor([&](const Event &e) { return e.value("event", "") == kind; }, timeout_ms, from);
}

bool Host::WaitForScreen(const std::function<bool(const std::vector<Tile> &)> &match, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(core_->mu);
    // Each check takes a fresh snapshot, so match sees the screen as it is after the latest
    // change.
    while (!match(core_->SnapshotLocked()))
        if (core_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return match(core_->SnapshotLocked());
    return true;
}

bool Host::WaitForFieldText(const GUID &provider, DWORD field, const std::string &substring, int timeout_ms) {
    return WaitForScreen([&](const std::vector<Tile> &tiles) {
        for (const Tile &t : tiles) {
            const Field *f = t.provider == provider ? t.field(field) : nullptr;
            if (f && f->text.find(substring) != std::string::npos) return true;
        }
        return false;
    }, timeout_ms);
}

std::vector<Event> Host::Events() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    // Returns a copy, so the caller can read it while the transcript keeps growing.
    return core_->events;
}

size_t Host::EventCount() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->events.size();
}

std::vector<Tile> Host::Tiles() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->SnapshotLocked();
}

std::optional<Tile> Host::Screen(size_t tile) const {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (tile >= core_->order.size()) return std::nullopt;
    // Returns a copy of the tile at that screen position, or nothing when the position is past the
    // last tile.
    return core_->tiles.at(core_->order[tile]);
}

long Host::Selected() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    auto it = std::find(core_->order.begin(), core_->order.end(), core_->selected_key);
    // -1 when nothing is selected or the selected key is no longer in order.
    return core_->selected_key && it != core_->order.end() ? long(it - core_->order.begin()) : -1;
}

Outcome Host::Result() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->outcome;
}

bool Host::Ended() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->outcome.ended;
}

}  // namespace logonui
