#include "OrbDescriptor.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "OrbExtractBase.h"
#include "OrbPattern.h"

namespace orb {

#define DESCRIBE_NAME DescribeRef
#include "OrbDescriptorKernel.inc"
#undef DESCRIBE_NAME

namespace {

std::atomic<bool> gForceReference{false};

bool EnvForcesReference()
{
    static const bool force = [] {
        const char *v = std::getenv("QOMOD_FORCE_REFERENCE");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return force;
}

} // namespace

bool DescribeAvx2Available()
{
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
#else
    return false;
#endif
}

void SetDescribeForceReference(bool force) { gForceReference.store(force); }

DescribeFn DescribeKernel()
{
#if defined(__x86_64__)
    if (DescribeAvx2Available() && !EnvForcesReference() && !gForceReference.load()) {
        return DescribeAvx2;
    }
#else
    (void)EnvForcesReference;
#endif
    return DescribeRef;
}

} // namespace orb
