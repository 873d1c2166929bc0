/*
 * Counts how often each named call passes its fault point and tells the call to fail at the chosen
 * occurrences. The fault list comes from the environment when the state is first used, or later
 * from qomod_fault_configure, which also restarts the counts. All functions share one state under
 * one mutex, with an atomic flag that lets qomod_fault_hit return without locking while there is
 * neither a fault nor counting.
 */
#include "qomod_platform/fault.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {

std::string Trimmed(const std::string &s)
{
    size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// An empty string is refused, so "name:" keeps its colon as part of the name. The cast is needed
// because isdigit is undefined for negative char values.
bool AllDigits(const std::string &s)
{
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

struct FaultState {
    std::mutex mutex;
    std::map<std::string, std::set<long>> failAt;  // call name -> 1-based occurrences that fail
    std::map<std::string, int> counts;
    bool counting = false;
    // Equals counting || !failAt.empty(). Whoever changes either must store it again under the
    // mutex.
    std::atomic<bool> active{false};

    FaultState() { Configure(std::getenv("QOMOD_FAULT")); }

    // "name:N[,name:N...]". Names may hold colons themselves ("Nyx::Submit:2"):
    // only a final ":<digits>" is an occurrence; a name without one fails at
    // its first occurrence. Items with an occurrence of 0 are ignored.
    void Configure(const char *faults)
    {
        std::lock_guard<std::mutex> lock(mutex);
        failAt.clear();
        counts.clear();
        std::string s = faults != nullptr ? faults : "";
        size_t pos = 0;
        // The last item sets pos to s.size() + 1, which ends the loop.
        while (pos <= s.size()) {
            size_t end = s.find(',', pos);
            if (end == std::string::npos) {
                end = s.size();
            }
            std::string item = Trimmed(s.substr(pos, end - pos));
            pos = end + 1;
            if (item.empty()) {
                continue;
            }
            std::string name = item;
            long occurrence = 1;
            size_t colon = item.rfind(':');
            // "Nyx::Submit:2" splits at the last colon into "Nyx::Submit" and 2; in "Nyx::Submit"
            // the text after it is no number, so the whole item is the name.
            if (colon != std::string::npos && AllDigits(item.substr(colon + 1))) {
                name = Trimmed(item.substr(0, colon));
                occurrence = std::strtol(item.c_str() + colon + 1, nullptr, 10);
            }
            if (!name.empty() && occurrence > 0) {
                failAt[name].insert(occurrence);
            }
        }
        active.store(counting || !failAt.empty());
    }
};

// Never destroyed: platform calls made from other objects' destructors at
// process exit still pass their fault points.
FaultState &State()
{
    static FaultState *state = new FaultState;
    return *state;
}

} // namespace

extern "C" int qomod_fault_hit(const char *name)
{
    FaultState &s = State();
    // Passes made while inactive are not counted.
    if (!s.active.load(std::memory_order_relaxed) || name == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    int n = ++s.counts[name];
    auto it = s.failAt.find(name);
    return (it != s.failAt.end() && it->second.count(n) != 0) ? 1 : 0;
}

extern "C" void qomod_fault_configure(const char *faults)
{
    State().Configure(faults != nullptr ? faults : std::getenv("QOMOD_FAULT"));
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
    // find, unlike operator[], adds no entry that qomod_fault_enumerate would then report.
    auto it = s.counts.find(name != nullptr ? name : "");
    return it == s.counts.end() ? 0 : it->second;
}

extern "C" void qomod_fault_enumerate(void (*visit)(const char *, int, void *), void *ctx)
{
    if (visit == nullptr) {
        return;
    }
    FaultState &s = State();
    // Visiting a copy leaves the mutex free, so visit may call the functions of this file without
    // a deadlock.
    std::map<std::string, int> snapshot;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        snapshot = s.counts;
    }
    for (const auto &kv : snapshot) {
        visit(kv.first.c_str(), kv.second, ctx);
    }
}
