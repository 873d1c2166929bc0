#pragma once

// What the run-time choice of the engine's kernels reads: the CPU's features
// and the environment setting that keeps every kernel on its plain reference.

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

// CPU features, read once per process; false off x86-64.
inline bool CpuHasAvx2()
{
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
#else
    return false;
#endif
}

inline bool CpuHasPopcnt()
{
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("popcnt") != 0;
    return has;
#else
    return false;
#endif
}

} // namespace orb
