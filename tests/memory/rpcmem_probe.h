#pragma once

// Reaches the host shared-memory library the way the FastRPC allocator does:
// by the path the embedding service gives (here QOMOD_RPCMEM_LIB, set by ctest).

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "rpcmem.h"

namespace qomod_test {

inline std::string RpcmemLibPath() { const char *p = std::getenv("QOMOD_RPCMEM_LIB"); return p != nullptr ? p : ""; }
inline std::string RpcmemNoRegisterLibPath()
{
    const char *p = std::getenv("QOMOD_RPCMEM_NOREG_LIB");
    return p != nullptr ? p : "";
}

inline qomod_rpcmem_stats RpcmemStats()
{
    static void *handle = dlopen(RpcmemLibPath().c_str(), RTLD_NOW);
    qomod_rpcmem_stats stats{};
    if (handle != nullptr) {
        auto get = reinterpret_cast<void (*)(qomod_rpcmem_stats *)>(dlsym(handle, "qomod_rpcmem_get_stats"));
        if (get != nullptr) {
            get(&stats);
        }
    }
    return stats;
}

} // namespace qomod_test
