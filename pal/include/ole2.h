// OLE: creating and running embedded objects (pal/ole.h), and putting an object into its running state.
#pragma once

#include <windows.h>
#include "pal/ole.h"

interface IBindCtx;
typedef IBindCtx *LPBC;
typedef IBindCtx *LPBINDCTX;

DEFINE_GUID(IID_IRunnableObject, 0x00000126, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

MIDL_INTERFACE("00000126-0000-0000-C000-000000000046")
IRunnableObject : public IUnknown {
public:
    STDMETHOD(GetRunningClass)(LPCLSID lpClsid) PURE;
    STDMETHOD(Run)(LPBINDCTX pbc) PURE;
    STDMETHOD_(BOOL, IsRunning)(void) PURE;
    STDMETHOD(LockRunning)(BOOL fLock, BOOL fLastUnlockCloses) PURE;
    STDMETHOD(SetContainedObject)(BOOL fContained) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IRunnableObject, IID_IRunnableObject);
typedef IRunnableObject *LPRUNNABLEOBJECT;

// Runs the object through its IRunnableObject::Run(NULL) and returns that result; an object without
// IRunnableObject is always running (S_OK). E_INVALIDARG for NULL.
PALAPI HRESULT OleRun(LPUNKNOWN pUnknown);
