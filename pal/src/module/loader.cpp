// LoadLibrary and friends over dlopen: a table of modules keyed by load address, DllMain on the first load
// and the last unload, Windows names for modules and for the process image.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "internal/module.h"
#include "internal/module_table.h"
#include "internal/paths.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace pal::mod {

namespace {

using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// Shared loader state, guarded by mu. The mutex is recursive because DllMain runs while the lock
// is held, and it may load or free modules itself. The keys of modules are the load addresses from
// base_of(), and they double as the HMODULE values handed out.
struct Loader {
    std::recursive_mutex mu;
    std::map<uintptr_t, std::unique_ptr<Module>> modules;  // without the process image
    std::unique_ptr<Module> image;
    // Set whenever PalSetProcessImageName gets a non-null name. While set, image_name takes
    // precedence over PAL_IMAGE_NAME and the executable's path.
    bool image_name_set = false;
    WString image_name;
};

Loader &loader() {
    static Loader *l = new Loader();  // never destroyed: modules may be freed during exit
    return *l;
}

// The load address of the object behind a dlopen handle: the object that holds its dynamic section.
uintptr_t base_of(void *dl) {
    struct link_map *lm = nullptr;
    // Yields 0 when either query fails. The dynamic section's address is given to dladdr because
    // that address lies inside the object, so dli_fbase is the object's own base.
    if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return 0;
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(lm->l_ld), &info) || !info.dli_fbase) return 0;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

// Builds the process image's entry on first use and keeps it outside the modules map. It is pinned
// and already attached, so release() never unloads it and DllMain is never called for it.
Module &image_module() {
    Loader &l = loader();
    if (!l.image) {
        auto m = std::make_unique<Module>();
        m->dl = dlopen(nullptr, RTLD_NOW);
        m->base = m->dl ? base_of(m->dl) : 0;
        char buf[4096];
        // readlink writes no terminator, so only the first n bytes are used. On failure host stays
        // empty, which later leads current_image_name to use "unknown".
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) m->host.assign(buf, static_cast<size_t>(n));
        m->refs = 1;
        m->pinned = true;
        m->attached = true;
        m->image = true;
        l.image = std::move(m);
    }
    return *l.image;
}

// The comparison ignores case only for ASCII letters, because upper() folds only those.
bool ieq(WStringView a, WStringView b) { return upper(a) == upper(b); }

bool ends_with_i(WStringView s, WStringView suffix) {
    return s.size() >= suffix.size() && ieq(s.substr(s.size() - suffix.size()), suffix);
}

bool has_separator(WStringView s) { return s.find_first_of(W("\\/")) != WStringView::npos; }

WStringView file_part(WStringView path) {
    auto slash = path.find_last_of(W("\\/"));
    return slash == WStringView::npos ? path : path.substr(slash + 1);
}

// A module name as names compare: upper case, without a ".dll" or ".so" suffix.
WString name_key(WStringView name) {
    WString u = upper(name);
    for (WStringView ext : {WStringView(W(".DLL")), WStringView(W(".SO"))}) {
        if (u.size() > ext.size() && WStringView(u).substr(u.size() - ext.size()) == ext) {
            u.resize(u.size() - ext.size());
            break;
        }
    }
    return u;
}

bool is_regular_file(const std::string &host) {
    struct stat st;
    return !host.empty() && stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "C:\..." for a host file under $PAL_ROOT/drive_c/, else the host path itself.
WString windows_name_of_host(const std::string &host) {
    // Example: with root "/r", the host path "/r/drive_c/x/y.so" has the drive letter 'c' followed
    // by '/'. The result is "C:" plus "\x\y.so". A path like "/r/drive_cx" fails the '/' test and
    // is returned as is.
    std::string root = pal::machine_root();
    std::string prefix = root + "/drive_";
    if (!root.empty() && host.size() > prefix.size() + 1 && host.compare(0, prefix.size(), prefix) == 0 &&
        isalpha(static_cast<unsigned char>(host[prefix.size()])) &&
        (host.size() == prefix.size() + 1 || host[prefix.size() + 1] == '/')) {
        std::string rest = host.substr(prefix.size() + 1);
        WString out;
        out += static_cast<WCHAR>(toupper(static_cast<unsigned char>(host[prefix.size()])));
        out += W(":");
        for (WCHAR c : pal::utf8_to_utf16(rest)) out += c == u'/' ? u'\\' : c;
        return out;
    }
    return pal::utf8_to_utf16(host);
}

// Computed on every call, with no caching. The explicit name wins, then PAL_IMAGE_NAME, then the
// executable's file name under System32. For example, "/usr/bin/app" becomes
// "C:\Windows\System32\app.exe", and "run.EXE" keeps its suffix.
WString current_image_name() {
    Loader &l = loader();
    if (l.image_name_set) return l.image_name;
    const char *env = getenv("PAL_IMAGE_NAME");
    if (env && *env) return pal::utf8_to_utf16(env);
    std::string exe = image_module().host;
    auto slash = exe.rfind('/');
    std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
    if (base.empty()) base = "unknown";
    WString wbase = pal::utf8_to_utf16(base);
    if (!ends_with_i(wbase, W(".exe"))) wbase += W(".exe");
    return W("C:\\Windows\\System32\\") + wbase;
}

// A file in a host directory whose name matches without case.
std::string find_in_host_dir(const std::string &dir, WStringView want) {
    std::string result;
    DIR *d = opendir(dir.c_str());
    if (!d) return result;
    WString key = upper(want);
    while (struct dirent *e = readdir(d)) {
        if (upper(pal::utf8_to_utf16(e->d_name)) == key) {
            std::string candidate = dir + "/" + e->d_name;
            if (is_regular_file(candidate)) {
                result = candidate;
                break;
            }
        }
    }
    closedir(d);
    return result;
}

// The file names a bare module name may have on disk: as given, and the built form "name.so".
std::vector<WString> disk_names(WStringView name) {
    std::vector<WString> names{WString(name)};
    if (ends_with_i(name, W(".dll"))) names.push_back(WString(name.substr(0, name.size() - 4)) + W(".so"));
    return names;
}

struct Resolved {
    std::string host;
    WString win;
};

// The search order is: the directory of the image's Windows name, then C:\Windows\System32 (both
// mapped through host_path), then each PAL_MODULE_PATH directory, matched without case. The first
// regular file found wins.
bool resolve_bare(WStringView name, Resolved &out) {
    std::vector<WString> windows_dirs;
    WString image = current_image_name();
    auto slash = image.find_last_of(u'\\');
    // slash > 0 skips a name whose only backslash is its first character, which would give an
    // empty directory.
    if (slash != WString::npos && slash > 0) windows_dirs.push_back(image.substr(0, slash));
    windows_dirs.push_back(W("C:\\Windows\\System32"));
    for (const WString &dir : windows_dirs) {
        for (const WString &n : disk_names(name)) {
            WString path = dir + W("\\") + n;
            std::string host = pal::host_path(path);
            if (is_regular_file(host)) {
                out.host = host;
                out.win = path;
                return true;
            }
        }
    }
    const char *search = getenv("PAL_MODULE_PATH");
    std::string dirs = search ? search : "";
    size_t pos = 0;
    // Splits on ':', and pos past the end ends the loop. For example, "a::b" yields "a", ""
    // (skipped) and "b". An unset or empty variable yields one empty piece and no search.
    while (pos <= dirs.size()) {
        size_t colon = dirs.find(':', pos);
        std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        pos = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
        if (dir.empty()) continue;
        for (const WString &n : disk_names(name)) {
            std::string host = find_in_host_dir(dir, n);
            if (!host.empty()) {
                out.host = host;
                out.win = windows_name_of_host(host);
                return true;
            }
        }
    }
    return false;
}

// Three forms are handled. A name starting with '/' is a host path. A name with a separator or a
// drive colon is a Windows path. Anything else is a bare name. Every form succeeds only for an
// existing regular file.
bool resolve(WStringView name, Resolved &out) {
    if (name.empty()) return false;
    if (name[0] == u'/') {
        out.host = pal::utf16_to_utf8(name);
        out.win = windows_name_of_host(out.host);
        return is_regular_file(out.host);
    }
    if (has_separator(name) || (name.size() >= 2 && name[1] == u':')) {
        out.host = pal::host_path(name);
        // A drive-absolute name keeps the caller's spelling with '/' turned into '\'. A relative
        // path takes its Windows name from the mapped host path instead.
        bool drive_absolute = name.size() >= 3 && name[1] == u':' && (name[2] == u'\\' || name[2] == u'/');
        if (drive_absolute) {
            out.win.clear();
            for (WCHAR c : name) out.win += c == u'/' ? u'\\' : c;
        } else {
            out.win = windows_name_of_host(out.host);
        }
        return is_regular_file(out.host);
    }
    return resolve_bare(name, out);
}

// GetModuleHandle's match: a name with a path against the full name, else the file name without case,
// with or without ".dll".
bool name_matches(const Module &m, WStringView name) {
    // The image's Windows name is recomputed, so a later PalSetProcessImageName changes what it
    // matches.
    WString win = m.image ? current_image_name() : m.win;
    if (has_separator(name)) {
        WString given;
        for (WCHAR c : name) given += c == u'/' ? u'\\' : c;
        if (ieq(given, win)) return true;
        // A path-like name also matches if it maps to the module's host file, either taken as a
        // host path or through host_path.
        return name[0] == u'/' ? pal::utf16_to_utf8(name) == m.host : pal::host_path(name) == m.host;
    }
    WString key = name_key(name);
    // When host has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole host string is
    // used.
    WString host_name = pal::utf8_to_utf16(m.host.substr(m.host.rfind('/') + 1));
    // Either the Windows file name or the host file name may match. For example, "foo.dll" and
    // host file "foo.so" both reduce to "FOO".
    return name_key(file_part(win)) == key || name_key(host_name) == key;
}

// A bare name already loaded: Windows reuses it whatever directory it came from.
Module *find_loaded_by_name(WStringView name) {
    // Walks in address order, and the first module that matches is returned.
    for (auto &[base, m] : loader().modules) {
        if (name_matches(*m, name)) return m.get();
    }
    return nullptr;
}

// A module without DllMain agrees to everything.
BOOL call_dll_main(Module &m, DWORD reason) {
    // module_export accepts only symbols defined in this module, so a DllMain inherited from a
    // dependency is not called.
    auto fn = reinterpret_cast<DllMainFn>(module_export(m, "DllMain"));
    return fn ? fn(reinterpret_cast<HINSTANCE>(m.base), reason, nullptr) : TRUE;
}

DWORD error_of_dlopen(const char *msg) {
    std::string text = msg ? msg : "";
    // dlerror text is the only source for the mapping, and any unrecognised message becomes
    // ERROR_BAD_EXE_FORMAT.
    if (text.find("cannot open shared object file") != std::string::npos) return ERROR_MOD_NOT_FOUND;
    if (text.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
    return ERROR_BAD_EXE_FORMAT;
}

// Delivers DLL_PROCESS_ATTACH to a module that has not had it; on FALSE the module gets
// DLL_PROCESS_DETACH, as Windows does when a load fails in DllMain.
bool attach(Module &m) {
    if (m.attached) return true;
    // Setting attached before DllMain runs means a nested load of the same module from inside
    // DllMain does not attach it twice.
    m.attached = true;
    if (call_dll_main(m, DLL_PROCESS_ATTACH)) return true;
    call_dll_main(m, DLL_PROCESS_DETACH);
    m.attached = false;
    return false;
}

// Drops one reference; the last one detaches and unloads. Caller holds the loader lock.
void release(Module &m) {
    // A pinned module is never counted down.
    if (m.pinned || --m.refs > 0) return;
    if (m.attached) {
        call_dll_main(m, DLL_PROCESS_DETACH);
        m.attached = false;
    }
    // After DETACH, refs may have grown again, so the module stays loaded with its new references.
    if (m.refs > 0) return;  // DllMain loaded itself again
    Loader &l = loader();
    auto it = l.modules.find(m.base);
    // Moving the Module out of the map first keeps it alive through dlclose, because the caller's
    // m still refers to it.
    std::unique_ptr<Module> gone = std::move(it->second);
    l.modules.erase(it);
    dlclose(gone->dl);
}

HMODULE load(WStringView name, DWORD flags) {
    // The data-file and resource flags load the object without any DllMain call.
    bool run_dll_main = (flags & (DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE |
                                  LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) == 0;
    // A bare name without an extension means "name.dll"; a trailing dot means no extension.
    WString wanted(name);
    // Example: "kernel32" becomes "kernel32.dll", "foo." becomes "foo", and "x.y" is left alone.
    // Names with a path are never changed.
    bool bare = !has_separator(name) && !(name.size() >= 2 && name[1] == u':');
    if (bare) {
        if (!wanted.empty() && wanted.back() == u'.') wanted.pop_back();
        else if (file_part(wanted).find(u'.') == WStringView::npos) wanted += W(".dll");
    }

    // The lock is held across dlopen and DllMain. Because it is recursive, a DllMain that loads
    // libraries does not deadlock.
    std::lock_guard<std::recursive_mutex> g(loader_lock());
    Module *m = nullptr;
    // A loaded module with a matching bare name is reused without searching, whichever file it
    // came from.
    if (bare && !wanted.empty()) m = find_loaded_by_name(wanted);
    if (!m) {
        Resolved r;
        if (!resolve(wanted, r)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        // Clears any stale message so the dlerror() below describes this dlopen.
        dlerror();
        void *dl = dlopen(r.host.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!dl) {
            SetLastError(error_of_dlopen(dlerror()));
            return nullptr;
        }
        uintptr_t base = base_of(dl);
        // Loading the executable itself returns the image handle, with no count and no DllMain.
        if (base == image_module().base) {
            dlclose(dl);
            return reinterpret_cast<HMODULE>(base);
        }
        Loader &l = loader();
        auto it = l.modules.find(base);
        if (it != l.modules.end()) {
            dlclose(dl);  // the table holds one dlopen reference per module
            m = it->second.get();
        } else {
            auto fresh = std::make_unique<Module>();
            fresh->base = base;
            fresh->dl = dl;
            fresh->host = r.host;
            fresh->win = r.win;
            m = fresh.get();
            l.modules.emplace(base, std::move(fresh));
        }
    }
    // Each successful load, whether new or reused, adds one reference that FreeLibrary must drop.
    if (!m->pinned) ++m->refs;
    // On a DllMain failure, attach has already sent DETACH and cleared attached, so release()
    // drops this load's reference without a second DETACH.
    if (run_dll_main && !attach(*m)) {
        release(*m);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(m->base);
}

// The module that contains addr, entered into the table (pinned) if the system loader mapped it.
Module *module_from_address(const void *addr) {
    Dl_info info;
    if (!addr || !dladdr(addr, &info) || !info.dli_fbase) return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    Module &image = image_module();
    if (base == image.base) return &image;
    Loader &l = loader();
    auto it = l.modules.find(base);
    if (it != l.modules.end()) return it->second.get();
    if (!info.dli_fname || !*info.dli_fname) return nullptr;
    void *dl = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!dl) return nullptr;
    auto m = std::make_unique<Module>();
    m->base = base;
    m->dl = dl;
    char real[PATH_MAX];
    m->host = realpath(info.dli_fname, real) ? real : info.dli_fname;
    m->win = windows_name_of_host(m->host);
    m->refs = 1;
    m->pinned = true;
    m->attached = true;
    Module *raw = m.get();
    l.modules.emplace(base, std::move(m));
    return raw;
}

// The image is checked before the table, so a name that matches both resolves to the image.
Module *find_by_name(WStringView name) {
    Module &image = image_module();
    if (name_matches(image, name)) return &image;
    return find_loaded_by_name(name);
}

// The name GetModuleFileName reports, or false with the last error set.
bool file_name_of(HMODULE h, WString *name) {
    std::lock_guard<std::recursive_mutex> g(loader_lock());
    Module *m = find_module(h);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    *name = m->image ? current_image_name() : m->win;
    return true;
}

// GetModuleFileName's buffer protocol for either character width.
template <class C> DWORD copy_out(const std::basic_string<C> &name, C *buf, DWORD size) {
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (name.size() < size) {
        memcpy(buf, name.data(), name.size() * sizeof(C));
        buf[name.size()] = 0;
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(name.size());
    }
    memcpy(buf, name.data(), (size - 1) * sizeof(C));
    buf[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

}  // namespace

std::recursive_mutex &loader_lock() { return loader().mu; }

// A null handle means the process image. Any other value must be the image base or a table key.
Module *find_module(HMODULE h) {
    if (!h) return &image_module();
    uintptr_t base = reinterpret_cast<uintptr_t>(h);
    Module &image = image_module();
    if (base == image.base) return &image;
    auto &mods = loader().modules;
    auto it = mods.find(base);
    return it == mods.end() ? nullptr : it->second.get();
}

// dlsym on a handle also searches that object's dependencies. The dladdr test rejects any symbol
// whose containing object is not this module.
void *module_export(Module &m, const char *name) {
    if (!m.dl) return nullptr;
    void *sym = dlsym(m.dl, name);
    Dl_info info;
    if (!sym || !dladdr(sym, &info) || reinterpret_cast<uintptr_t>(info.dli_fbase) != m.base) return nullptr;
    return sym;
}

// Only 'a' to 'z' are changed, and all other code units are copied unchanged.
WString upper(WStringView s) {
    WString out(s);
    for (WCHAR &c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
    return out;
}

}  // namespace pal::mod

namespace pal {

// Returns an empty string for an unknown handle. A null handle gives the executable's path.
std::string module_host_file(HMODULE h) {
    std::lock_guard<std::recursive_mutex> g(mod::loader_lock());
    mod::Module *m = mod::find_module(h);
    return m ? m->host : std::string();
}

}  // namespace pal

using namespace pal::mod;

PALAPI HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    // Only a null hFile is accepted.
    if (!lpLibFileName || hFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return load(pal::wview(lpLibFileName), dwFlags);
}

PALAPI HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

PALAPI HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    return LoadLibraryExW(pal::WideArg(lpLibFileName).get(), hFile, dwFlags);
}

PALAPI HMODULE LoadLibraryA(LPCSTR lpLibFileName) { return LoadLibraryExA(lpLibFileName, nullptr, 0); }

// A null handle is an error here, although find_module would map it to the image. Freeing the
// image or any pinned module succeeds and does nothing.
PALAPI BOOL FreeLibrary(HMODULE hLibModule) {
    std::lock_guard<std::recursive_mutex> g(loader_lock());
    Module *m = hLibModule ? find_module(hLibModule) : nullptr;
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    release(*m);
    return TRUE;
}

PALAPI FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    std::lock_guard<std::recursive_mutex> g(loader_lock());
    Module *m = find_module(hModule);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Values accepted by IS_INTRESOURCE are ordinals rather than name pointers.
    if (!lpProcName || IS_INTRESOURCE(lpProcName)) {  // ordinals: ELF has none
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void *sym = module_export(*m, lpProcName);
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

// Only the handle is validated, and no state changes.
PALAPI BOOL DisableThreadLibraryCalls(HMODULE hLibModule) {
    std::lock_guard<std::recursive_mutex> g(loader_lock());
    if (!hLibModule || !find_module(hLibModule)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;  // thread notifications are never delivered
}

// The PIN and UNCHANGED_REFCOUNT flags cannot be combined. Without either flag, the caller owns a
// new reference that FreeLibrary must drop. PIN makes the module permanent and stops all counting.
PALAPI BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE *phModule) {
    if (phModule) *phModule = nullptr;
    const DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (!phModule || (dwFlags & ~known) ||
        ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> g(loader_lock());
    Module *m;
    // With FROM_ADDRESS, lpModuleName is treated as a code or data address, not as a name.
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
        m = module_from_address(lpModuleName);
    else
        m = lpModuleName ? find_by_name(pal::wview(lpModuleName)) : &image_module();
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN)
        m->pinned = true;
    else if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && !m->pinned)
        ++m->refs;
    *phModule = reinterpret_cast<HMODULE>(m->base);
    return TRUE;
}

PALAPI BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE *phModule) {
    // An address or null pointer is passed through unconverted, because it is not text.
    if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || !lpModuleName)
        return GetModuleHandleExW(dwFlags, reinterpret_cast<LPCWSTR>(lpModuleName), phModule);
    WString w = pal::utf8_to_utf16(lpModuleName);
    return GetModuleHandleExW(dwFlags, w.c_str(), phModule);
}

PALAPI HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    HMODULE h = nullptr;
    // No reference is taken. On failure, h is still the null that GetModuleHandleExW stored.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, lpModuleName, &h);
    return h;
}

PALAPI HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
    HMODULE h = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, lpModuleName, &h);
    return h;
}

PALAPI DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    // A null buffer is allowed only with size 0, which copy_out then answers with
    // ERROR_INSUFFICIENT_BUFFER.
    if (!lpFilename && nSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WString name;
    return file_name_of(hModule, &name) ? copy_out(name, lpFilename, nSize) : 0;
}

PALAPI DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    if (!lpFilename && nSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WString name;
    // The name is converted to UTF-8 before copying, so nSize and the result count bytes.
    return file_name_of(hModule, &name) ? copy_out(pal::utf16_to_utf8(name), lpFilename, nSize) : 0;
}

// A null name clears the override, so the name again comes from PAL_IMAGE_NAME or the executable.
PALAPI void PalSetProcessImageName(LPCWSTR lpImageName) {
    std::lock_guard<std::recursive_mutex> g(loader_lock());
    Loader &l = loader();
    l.image_name_set = lpImageName != nullptr;
    l.image_name = lpImageName ? WString(pal::wview(lpImageName)) : WString();
}
