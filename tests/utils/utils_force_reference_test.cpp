#include <gtest/gtest.h>

#include "utils/UtilsKernels.h"

// Run with QOMOD_FORCE_REFERENCE=1: the dispatch must ignore every CPU feature.
TEST(ForceReference, EnvironmentSelectsTheReference)
{
    using namespace QOCF::kernels;
    EXPECT_EQ(CpuFeatures(), 0u);
    EXPECT_EQ(&Active(), &Reference());
    MaskCpuFeatures(~0u);
    EXPECT_EQ(&Active(), &Reference());
}
