/*
 * Keeps, under one mutex, how many DllMain calls each module name made for each reason and the
 * last handle each module received. Calls from any thread see one shared record, and tw_sink_reset
 * empties both maps.
 */
#include "test_sink.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {
std::mutex mu;
// Keyed by module name and reason together, so one module's attach and detach counts stay apart.
std::map<std::pair<std::string, DWORD>, int> counts;
std::map<std::string, HINSTANCE> instances;
}  // namespace

TW_SINK_API void tw_sink_dll_main(const char *module, DWORD reason, HINSTANCE instance) {
    std::lock_guard<std::mutex> g(mu);
    ++counts[{module, reason}];
    instances[module] = instance;
}

TW_SINK_API int tw_sink_count(const char *module, DWORD reason) {
    std::lock_guard<std::mutex> g(mu);
    auto it = counts.find({module, reason});
    return it == counts.end() ? 0 : it->second;
}

TW_SINK_API HINSTANCE tw_sink_instance(const char *module) {
    std::lock_guard<std::mutex> g(mu);
    auto it = instances.find(module);
    return it == instances.end() ? nullptr : it->second;
}

TW_SINK_API void tw_sink_reset(void) {
    std::lock_guard<std::mutex> g(mu);
    counts.clear();
    instances.clear();
}
