#pragma once

// What the run-time choice of the engine's kernels reads: the environment
// setting that keeps every kernel on its plain reference.

#include <cstdlib>
#include <cstring>

namespace orb {

// QOMOD_FORCE_REFERENCE=1, read once per process.
inline bool EnvForcesReference()
{
    static const bool force = [] {
        const char *v = std::getenv("QOMOD_FORCE_REFERENCE");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return force;
}

} // namespace orb
