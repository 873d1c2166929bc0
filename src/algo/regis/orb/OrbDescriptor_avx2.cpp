// The descriptor sampling built for AVX2. Only the kernel is under the target
// switch: the headers come first, so no shared inline function is emitted
// with AVX2 instructions.

#if defined(__x86_64__)

#include <cstdint>

#include "OrbDescriptor.h"
#include "OrbExtractBase.h"
#include "OrbPattern.h"


namespace orb {

#define DESCRIBE_NAME DescribeAvx2
#include "OrbDescriptorKernel.inc"
#undef DESCRIBE_NAME

} // namespace orb


#endif
