// The corner detector's row kernels built for AVX2, chosen at run time when
// the CPU has AVX2. The target switch covers only the kernels: the standard
// library is included (and its templates defined) before it, so no shared
// inline function is ever emitted with AVX2 instructions.

#if defined(__x86_64__)

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fpx_detector.h"


namespace eva {

#define FPX_KERNEL_NS fpx_avx2
#include "fpx_kernels.inc"
#undef FPX_KERNEL_NS

} // namespace eva


#endif
