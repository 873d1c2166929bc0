// The corner detector's row kernels built for AVX2 (this file alone is
// compiled with -mavx2), chosen at run time when the CPU has AVX2. The kernels
// have internal linkage and call no standard-library template, so no inline
// function shared with the baseline code is emitted here with AVX2
// instructions.

#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "fpx_detector.h"

namespace eva {

#define FPX_KERNEL_NS fpx_avx2
#include "fpx_kernels.inc"
#undef FPX_KERNEL_NS

} // namespace eva

#endif
