// OLE: creating an embedded object, running it, and marking it contained.
#include <ole2.h>

// Runs the object through IRunnableObject when it has one. An object without that interface counts
// as already running and gets S_OK. The interface reference is released before Run's result is
// returned.
PALAPI HRESULT OleRun(LPUNKNOWN pUnknown) {
    if (!pUnknown) return E_INVALIDARG;
    IRunnableObject *runnable = nullptr;
    if (FAILED(pUnknown->QueryInterface(IID_IRunnableObject, reinterpret_cast<void **>(&runnable))) || !runnable)
        return S_OK;
    HRESULT hr = runnable->Run(nullptr);
    runnable->Release();
    return hr;
}

// Creates the class in-process as IOleObject, attaches the client site if one is given, then asks
// the object for riid. renderopt, pFormatEtc and pStg are not used, and *ppvObj is null on every
// failure path.
PALAPI HRESULT OleCreate(REFCLSID rclsid, REFIID riid, DWORD renderopt, LPFORMATETC pFormatEtc,
                         LPOLECLIENTSITE pClientSite, LPSTORAGE pStg, LPVOID *ppvObj) {
    if (!ppvObj) return E_INVALIDARG;
    *ppvObj = nullptr;
    IOleObject *object = nullptr;
    HRESULT hr = CoCreateInstance(rclsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                  reinterpret_cast<void **>(&object));
    if (FAILED(hr)) return hr;
    if (!object) return E_NOINTERFACE;
    if (pClientSite) hr = object->SetClientSite(pClientSite);
    if (SUCCEEDED(hr)) hr = object->QueryInterface(riid, ppvObj);
    // Drops the creation reference; a successful QueryInterface holds its own reference for the
    // caller.
    object->Release();
    if (FAILED(hr)) *ppvObj = nullptr;
    return hr;
}

// Works like OleRun: an object lacking IRunnableObject is accepted with S_OK and left unchanged.
PALAPI HRESULT OleSetContainedObject(LPUNKNOWN pUnknown, BOOL fContained) {
    if (!pUnknown) return E_INVALIDARG;
    IRunnableObject *runnable = nullptr;
    if (FAILED(pUnknown->QueryInterface(IID_IRunnableObject, reinterpret_cast<void **>(&runnable))) || !runnable)
        return S_OK;
    HRESULT hr = runnable->SetContainedObject(fContained);
    runnable->Release();
    return hr;
}
