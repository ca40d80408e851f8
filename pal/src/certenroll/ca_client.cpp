// The client side of the enterprise CA (pal/certsrv.h): the module the machine names, loaded once per path and
// kept, and the two calls into it.
#include <string.h>

#include "certenroll/certenroll_internal.h"
#include "internal/accounts.h"
#include "internal/utf.h"

namespace pal::certenroll {

namespace {

// Registry key under HKEY_LOCAL_MACHINE whose "Module" string value holds the path of the CA
// module to load.
constexpr WCHAR kCaKey[] = W("SOFTWARE\\PalSimulation\\EnterpriseCA");

struct Module {
    PFN_PAL_CA_GET_TEMPLATE get_template = nullptr;
    PFN_PAL_CA_SUBMIT_REQUEST submit = nullptr;
};

WString module_path() {
    // The first call only sizes the value in bytes. Anything shorter than two WCHARs (at most a
    // terminator) is treated as "no module".
    DWORD cb = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kCaKey, W("Module"), RRF_RT_REG_SZ, nullptr, nullptr, &cb) != ERROR_SUCCESS ||
        cb < 2 * sizeof(WCHAR))
        return WString();
    // One WCHAR more than the reported size leaves room for a terminator. For example, cb = 20
    // bytes gives 11 WCHARs.
    WString path(cb / sizeof(WCHAR) + 1, u'\0');
    cb = static_cast<DWORD>(path.size() * sizeof(WCHAR));
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kCaKey, W("Module"), RRF_RT_REG_SZ, nullptr, path.data(), &cb) != ERROR_SUCCESS)
        return WString();
    // Cuts the string at its first NUL, dropping the stored terminator and the spare slot.
    path.resize(pal::wview(path.c_str()).size());
    return path;
}

// The machine's CA module; false when it names none or it does not load.
bool ca_module(Module *out) {
    // The cache is shared by every caller and guarded by mu. The registry is still read on each
    // call, so a changed Module value leads to a fresh load.
    static std::mutex mu;
    static WString loaded_path;
    static Module loaded;
    WString path = module_path();
    if (path.empty()) return false;
    std::lock_guard<std::mutex> g(mu);
    // Loads when the path differs from the cached one, or when nothing has loaded yet (submit
    // still null).
    if (path != loaded_path || !loaded.submit) {
        // LoadLibraryW may change the thread's last error, so the caller's value is put back.
        DWORD saved = GetLastError();
        HMODULE h = LoadLibraryW(path.c_str());  // kept: a CA module is never unloaded
        SetLastError(saved);
        if (!h) return false;
        Module m;
        m.get_template =
            reinterpret_cast<PFN_PAL_CA_GET_TEMPLATE>(reinterpret_cast<void *>(GetProcAddress(h, PAL_CA_GET_TEMPLATE_EXPORT)));
        m.submit = reinterpret_cast<PFN_PAL_CA_SUBMIT_REQUEST>(
            reinterpret_cast<void *>(GetProcAddress(h, PAL_CA_SUBMIT_REQUEST_EXPORT)));
        // Both exports are required. When either is missing, the cached module and path stay as
        // they were.
        if (!m.get_template || !m.submit) return false;
        loaded = m;
        loaded_path = path;
    }
    *out = loaded;
    return true;
}

}  // namespace

HRESULT lookup_template(const WString &name, Template *out) {
    Module m;
    // A machine with no usable CA module reports the template as unsupported.
    if (!ca_module(&m)) return CERTSRV_E_UNSUPPORTED_CERT_TYPE;
    PAL_CA_TEMPLATE t{};
    HRESULT hr = m.get_template(name.c_str(), &t);
    if (FAILED(hr)) return hr;
    // Forces a terminator into the fixed-size buffer, so a module that filled it completely cannot
    // make the read run past it.
    t.ObjectId[ARRAYSIZE(t.ObjectId) - 1] = 0;
    out->name = name;
    out->oid = pal::utf16_to_utf8(pal::wview(t.ObjectId));
    out->major = t.MajorVersion;
    out->minor = t.MinorVersion;
    return S_OK;
}

HRESULT submit_request(DWORD type, const std::string &der, CaAnswer *out) {
    Module m;
    // With no module the CA counts as unreachable, matching the contract in the header.
    if (!ca_module(&m)) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    // The caller's identity goes to the module as the effective account SID's text, converted to
    // UTF-16. It is kept alive in caller through the submit call.
    WString caller = pal::utf8_to_utf16(pal::effective_account_sid());
    PAL_CA_REQUEST request{type, reinterpret_cast<const BYTE *>(der.data()), static_cast<DWORD>(der.size()),
                           caller.c_str()};
    PAL_CA_RESPONSE response{};
    HRESULT hr = m.submit(&request, &response);
    if (SUCCEEDED(hr)) {
        // Same forced terminator as in lookup_template, for the fixed-size message buffer.
        response.Message[ARRAYSIZE(response.Message) - 1] = 0;
        out->disposition = response.Disposition;
        out->status = response.Status;
        out->request_id = response.RequestId;
        out->message = WString(pal::wview(response.Message));
        // The certificate is copied only when the module returned one. assign copies exactly
        // cbCertificate bytes.
        if (response.pbCertificate)
            out->certificate.assign(reinterpret_cast<const char *>(response.pbCertificate), response.cbCertificate);
    }
    // Runs on success and failure alike. response was zero-initialised, so this is null unless the
    // module set it.
    CoTaskMemFree(response.pbCertificate);
    return hr;
}

}  // namespace pal::certenroll
