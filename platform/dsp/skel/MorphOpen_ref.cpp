#include "MorphOpen.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace mojdsp {

namespace {

// The first and last pixel of an interior row are border pixels. Written with
// the row, they land in lines the row's pass has just brought in; a separate
// pass down the two columns would take a cache miss per row.
inline void ClearRowEnds(uint8_t *out, int width)
{
    out[0] = 0;
    out[width - 1] = 0;
}

} // namespace

// Window sums in 32 bits, the definition. The SIMD variants add with unsigned
// saturation instead; that gives the same decisions because a saturated sum is
// 255, which is above both thresholds just as the true sum is.
void MorphErodeRowRef(const uint8_t *src, uint8_t *dst, int width, int stride, int r, int x0)
{
    const uint8_t *a = src + (r - 1) * stride;
    const uint8_t *b = a + stride;
    const uint8_t *c = b + stride;
    uint8_t *out = dst + r * stride;
    for (int x = x0; x < width - 1; ++x) {
        int sum = a[x - 1] + a[x] + a[x + 1] + b[x - 1] + b[x] + b[x + 1] + c[x - 1] + c[x] + c[x + 1];
        out[x] = sum > 8 ? 1 : 0;
    }
    ClearRowEnds(out, width);
}

void MorphDilateRowRef(const uint8_t *src, uint8_t *dst, int width, int stride, int r, int x0)
{
    const uint8_t *a = src + (r - 1) * stride;
    const uint8_t *b = a + stride;
    const uint8_t *c = b + stride;
    uint8_t *out = dst + r * stride;
    for (int x = x0; x < width - 1; ++x) {
        int sum = a[x - 1] + a[x] + a[x + 1] + b[x - 1] + b[x] + b[x + 1] + c[x - 1] + c[x] + c[x + 1];
        out[x] = sum >= 1 ? 1 : 0;
    }
    ClearRowEnds(out, width);
}

void MorphClearBorderRows(uint8_t *img, int width, int height, int stride)
{
    std::memset(img, 0, static_cast<size_t>(width));
    if (height > 1) {
        std::memset(img + static_cast<size_t>(height - 1) * stride, 0, static_cast<size_t>(width));
    }
}

void MorphOpen3x3Ref(const uint8_t *src, uint8_t *tmp, uint8_t *dst, int width, int height, int stride)
{
    if (width < 1 || height < 1) {
        return;
    }
    MorphClearBorderRows(tmp, width, height, stride);
    MorphClearBorderRows(dst, width, height, stride);
    for (int r = 1; r < height - 1; ++r) {
        MorphErodeRowRef(src, tmp, width, stride, r, 1);
    }
    for (int r = 1; r < height - 1; ++r) {
        MorphDilateRowRef(tmp, dst, width, stride, r, 1);
    }
}

namespace {

uint32_t DetectFeatures()
{
    uint32_t f = 0;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) {
        f |= kCpuSse2;
    }
    if (__builtin_cpu_supports("avx2")) {
        f |= kCpuAvx2;
    }
#elif defined(__aarch64__)
    f |= kCpuNeon;  // Advanced SIMD is part of every aarch64 core
#endif
    const char *force = std::getenv("QOMOD_FORCE_REFERENCE");
    if (force != nullptr && std::strcmp(force, "1") == 0) {
        f = 0;
    }
    return f;
}

std::atomic<uint32_t> gFeatureMask{~0u};
std::atomic<MorphOpenFn> gChosen{nullptr};

} // namespace

uint32_t CpuFeatures()
{
    static const uint32_t features = DetectFeatures();
    return features;
}

void MaskCpuFeatures(uint32_t mask)
{
    gFeatureMask.store(mask);
    gChosen.store(SelectMorphOpen(CpuFeatures() & mask));
}

MorphOpenFn SelectMorphOpen(uint32_t features)
{
#if defined(__x86_64__)
    if ((features & kCpuAvx2) != 0) {
        return MorphOpen3x3Avx2;
    }
    if ((features & kCpuSse2) != 0) {
        return MorphOpen3x3Sse2;
    }
#elif defined(__aarch64__)
    if ((features & kCpuNeon) != 0) {
        return MorphOpen3x3Neon;
    }
#endif
    (void)features;
    return MorphOpen3x3Ref;
}

void MorphOpen3x3(const uint8_t *src, uint8_t *tmp, uint8_t *dst, int width, int height, int stride)
{
    MorphOpenFn fn = gChosen.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = SelectMorphOpen(CpuFeatures() & gFeatureMask.load());
        gChosen.store(fn, std::memory_order_release);
    }
    fn(src, tmp, dst, width, height, stride);
}

} // namespace mojdsp
