#pragma once

#include <cstdint>
#include <string>

namespace QOCF {

// Settings of the compute session that an algorithm builds before its first
// task (Nyx::Build applies them in declaration order).
struct AlgoSessionOption {
    std::string name;
    int32_t setting0 = 0;  // carried, not applied
    int32_t setting1 = 0;  // pool bound
    int32_t setting2 = 0;  // worker threads
    int32_t setting3 = 0;  // DSP calls in flight
    std::string secondName;  // optional auxiliary library; skipped when empty
    bool secondFlag0 = false;
    bool secondFlag1 = false;
    bool runInline = false;
    std::string dspStubPath;
};

// The options this library uses: "QoMod", 0/7/4/2, no auxiliary library,
// tasks on the workers, and the DSP stub path setting.
AlgoSessionOption MakeDefaultSessionOption();

} // namespace QOCF
