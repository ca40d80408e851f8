// The table of classes pal serves itself, and their class objects.
#include "builtin.h"

#include <mutex>
#include <vector>

#include "internal/accounts.h"
#include "internal/com_object.h"

namespace pal::com {

namespace {

// Function-local statics are built on first use, so register_builtin works from other files'
// static initialisers whatever their order. They are never destroyed.
std::mutex &table_mu() {
    static auto *m = new std::mutex();
    return *m;
}
std::vector<BuiltinClass> &table() {
    static auto *t = new std::vector<BuiltinClass>();
    return *t;
}

// Holds its own copy of the class entry. Aggregation is refused, and LockServer succeeds without
// effect.
class Factory final : public Object<IClassFactory> {
public:
    explicit Factory(const BuiltinClass &cls) : cls_(cls) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return cls_.make(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    BuiltinClass cls_;
};

}  // namespace

// Duplicates are appended. find_builtin returns the first match, so the earliest registration of a
// CLSID wins.
bool register_builtin(const BuiltinClass &cls) {
    std::lock_guard<std::mutex> g(table_mu());
    table().push_back(cls);
    return true;
}

bool find_builtin(REFCLSID clsid, BuiltinClass *out) {
    std::lock_guard<std::mutex> g(table_mu());
    for (const BuiltinClass &c : table()) {
        if (c.clsid == clsid) {
            *out = c;
            return true;
        }
    }
    return false;
}

}  // namespace pal::com

namespace pal {

// A null available callback means the class is always offered. An unknown or switched-off class is
// reported before the elevation check.
HRESULT builtin_class_object(REFCLSID rclsid, REFIID riid, void **ppv) {
    *ppv = nullptr;
    com::BuiltinClass cls;
    if (!com::find_builtin(rclsid, &cls) || (cls.available && !cls.available())) return REGDB_E_CLASSNOTREG;
    if (cls.elevated && !process_elevated()) return E_ACCESSDENIED;
    return com::create<com::Factory>(riid, ppv, cls);
}

}  // namespace pal
