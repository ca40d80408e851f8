// The classes pal serves itself, one lookup per facility.
#include "builtin.h"

namespace pal {

HRESULT builtin_class_object(REFCLSID rclsid, REFIID riid, void **ppv) {
    for (auto lookup : {netlist_class_object, imaging_class_object}) {
        HRESULT hr = lookup(rclsid, riid, ppv);
        if (hr != REGDB_E_CLASSNOTREG) return hr;
    }
    *ppv = nullptr;
    return REGDB_E_CLASSNOTREG;
}

}  // namespace pal
