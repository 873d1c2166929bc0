#include "qomod_platform/fault.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

struct FaultState {
    std::mutex mutex;
    std::map<std::string, int> failAt;  // call name -> 1-based occurrence that fails
    std::map<std::string, int> counts;
    bool counting = false;
    std::atomic<bool> active{false};

    FaultState() { Configure(std::getenv("QOMOD_FAULT")); }

    void Configure(const char *spec)
    {
        std::lock_guard<std::mutex> lock(mutex);
        failAt.clear();
        counts.clear();
        std::string s = spec != nullptr ? spec : "";
        size_t pos = 0;
        while (pos < s.size()) {
            size_t end = s.find(',', pos);
            if (end == std::string::npos) {
                end = s.size();
            }
            std::string item = s.substr(pos, end - pos);
            size_t colon = item.rfind(':');
            if (colon != std::string::npos && colon > 0) {
                int n = std::atoi(item.c_str() + colon + 1);
                if (n > 0) {
                    failAt[item.substr(0, colon)] = n;
                }
            } else if (!item.empty()) {
                failAt[item] = 1;
            }
            pos = end + 1;
        }
        active.store(counting || !failAt.empty());
    }
};

FaultState &State()
{
    static FaultState state;
    return state;
}

} // namespace

extern "C" int qomod_fault_hit(const char *name)
{
    FaultState &s = State();
    if (!s.active.load(std::memory_order_relaxed) || name == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    int n = ++s.counts[name];
    auto it = s.failAt.find(name);
    return (it != s.failAt.end() && it->second == n) ? 1 : 0;
}

extern "C" void qomod_fault_configure(const char *spec)
{
    State().Configure(spec != nullptr ? spec : std::getenv("QOMOD_FAULT"));
}

extern "C" void qomod_fault_set_counting(int on)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.counting = on != 0;
    s.active.store(s.counting || !s.failAt.empty());
}

extern "C" int qomod_fault_count(const char *name)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.counts.find(name != nullptr ? name : "");
    return it == s.counts.end() ? 0 : it->second;
}

extern "C" void qomod_fault_enumerate(void (*visit)(const char *, int, void *), void *ctx)
{
    FaultState &s = State();
    std::map<std::string, int> snapshot;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        snapshot = s.counts;
    }
    for (const auto &kv : snapshot) {
        visit(kv.first.c_str(), kv.second, ctx);
    }
}
