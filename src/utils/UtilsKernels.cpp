#include "utils/UtilsKernels.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

namespace QOCF {
namespace kernels {

void DownsampleRow_C(const uint8_t *r0, const uint8_t *r1, uint8_t *dst, int32_t dstW)
{
    for (int32_t j = 0; j < dstW; ++j) {
        const uint32_t sum = static_cast<uint32_t>(r0[2 * j]) + r0[2 * j + 1] + r1[2 * j] + r1[2 * j + 1];
        dst[j] = static_cast<uint8_t>(sum >> 2);
    }
}

uint8_t FlowGrayBlockValue(int16_t x, int16_t y)
{
    // 0.0625: flow is stored in sixteenths of a pixel. 3.5777087 = 256 / 71.554176,
    // the grey of a one-pixel magnitude. Multiplying by a power of two and the
    // int16 -> float conversion are exact, so every SIMD variant performing
    // the same IEEE operations (two products, one sum, a correctly rounded
    // square root, a product, a clamp, a truncation) gives these bytes.
    const float fx = static_cast<float>(x) * 0.0625f;
    const float fy = static_cast<float>(y) * 0.0625f;
    const float m = std::sqrt(fx * fx + fy * fy);
    float g = m * 3.5777087f;
    g = g < 255.0f ? g : 255.0f;
    return static_cast<uint8_t>(static_cast<int32_t>(g));
}

void FlowGrayBlocks_C(const int16_t *flow, uint8_t *gray, int32_t blocks)
{
    const int32_t n = blocks * 8;
    for (int32_t i = 0; i < n; ++i) {
        gray[i] = FlowGrayBlockValue(flow[2 * i], flow[2 * i + 1]);
    }
}

float FlowMagnitude(int16_t x, int16_t y)
{
    // 0.0625: flow is stored in sixteenths of a pixel.
    const float fx = static_cast<float>(x) * 0.0625f;
    const float fy = static_cast<float>(y) * 0.0625f;
    return std::sqrt(fx * fx + fy * fy);
}

uint8_t FlowGraySingleValue(float magnitude)
{
    // 71.554176: length of the vector (64, 32) pixels, which maps to grey 256.
    // Only the low byte of the truncated value is kept. The largest int16
    // magnitude (2896.3 pixels) gives 10362, well inside int32.
    return static_cast<uint8_t>(static_cast<int32_t>(magnitude / 71.554176f * 256.0f));
}

int32_t FlowGraySingle_C(const int16_t *flow, uint8_t *gray, int32_t n)
{
    int32_t over = 0;
    for (int32_t i = 0; i < n; ++i) {
        const float m = FlowMagnitude(flow[2 * i], flow[2 * i + 1]);
        over += m > 255.0f ? 1 : 0;
        gray[i] = FlowGraySingleValue(m);
    }
    return over;
}

void AbsDiff_C(const uint8_t *a, const uint8_t *b, uint8_t *dst, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        dst[i] = static_cast<uint8_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    }
}

void Threshold_C(const uint8_t *src, uint8_t *dst, size_t n, int32_t lowEnd, int32_t highStart)
{
    for (size_t i = 0; i < n; ++i) {
        const int32_t v = src[i];
        dst[i] = (v < lowEnd || v >= highStart) ? 1 : 0;
    }
}

void Window3x3Row_C(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, uint8_t *out, int32_t width,
                    int32_t thr)
{
    for (int32_t c = 1; c < width - 1; ++c) {
        const int32_t sum = r0[c - 1] + r0[c] + r0[c + 1] + r1[c - 1] + r1[c] + r1[c + 1] + r2[c - 1] + r2[c] +
                            r2[c + 1];
        out[c] = sum > thr ? 1 : 0;
    }
}

namespace {

const KernelTable kReference = {
    "reference", 0, DownsampleRow_C, FlowGrayBlocks_C, FlowGraySingle_C, AbsDiff_C, Threshold_C,
    Window3x3Row_C,
};

#if defined(QOMOD_UTILS_HAVE_SSE2)
const KernelTable kSse2 = {
    "sse2", kCpuSse2, DownsampleRow_SSE2, FlowGrayBlocks_SSE2, FlowGraySingle_SSE2, AbsDiff_SSE2, Threshold_SSE2,
    Window3x3Row_SSE2,
};
#endif
#if defined(QOMOD_UTILS_HAVE_AVX2)
// AVX2 implies SSE2, whose single-vector kernel serves.
const KernelTable kAvx2 = {
    "avx2", kCpuAvx2, DownsampleRow_AVX2, FlowGrayBlocks_AVX2, FlowGraySingle_SSE2, AbsDiff_AVX2, Threshold_AVX2,
    Window3x3Row_AVX2,
};
#endif
#if defined(QOMOD_UTILS_HAVE_NEON)
const KernelTable kNeon = {
    "neon", kCpuNeon, DownsampleRow_NEON, FlowGrayBlocks_NEON, FlowGraySingle_NEON, AbsDiff_NEON, Threshold_NEON,
    Window3x3Row_NEON,
};
#endif

// In increasing order of preference.
const KernelTable *const kTables[] = {
    &kReference,
#if defined(QOMOD_UTILS_HAVE_SSE2)
    &kSse2,
#endif
#if defined(QOMOD_UTILS_HAVE_AVX2)
    &kAvx2,
#endif
#if defined(QOMOD_UTILS_HAVE_NEON)
    &kNeon,
#endif
};

uint32_t Detect()
{
    uint32_t features = 0;
#if defined(__x86_64__)
    // libgcc also checks that the OS saves the YMM state before reporting AVX2.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) {
        features |= kCpuSse2;
    }
    if (__builtin_cpu_supports("avx2")) {
        features |= kCpuAvx2;
    }
#elif defined(__aarch64__)
    // Advanced SIMD is part of the base AArch64 architecture.
    features |= kCpuNeon;
#endif
    return features;
}

bool ForceReference()
{
    static const bool force = [] {
        const char *value = std::getenv("QOMOD_FORCE_REFERENCE");
        return value != nullptr && value[0] == '1';
    }();
    return force;
}

std::atomic<uint32_t> gFeatureMask{~0u};
std::atomic<const KernelTable *> gActive{nullptr};

const KernelTable *Select()
{
    const uint32_t features = CpuFeatures();
    const KernelTable *best = &kReference;
    for (const KernelTable *table : kTables) {
        if ((table->features & features) == table->features) {
            best = table;
        }
    }
    return best;
}

} // namespace

uint32_t DetectedCpuFeatures()
{
    static const uint32_t features = Detect();
    return features;
}

uint32_t CpuFeatures()
{
    if (ForceReference()) {
        return 0;
    }
    return DetectedCpuFeatures() & gFeatureMask.load(std::memory_order_relaxed);
}

void MaskCpuFeatures(uint32_t mask)
{
    gFeatureMask.store(mask, std::memory_order_relaxed);
    gActive.store(Select(), std::memory_order_release);
}

const KernelTable &Active()
{
    const KernelTable *table = gActive.load(std::memory_order_acquire);
    if (table == nullptr) {
        // Racing first callers compute the same choice.
        table = Select();
        gActive.store(table, std::memory_order_release);
    }
    return *table;
}

const KernelTable &Reference()
{
    return kReference;
}

size_t TableCount()
{
    return sizeof(kTables) / sizeof(kTables[0]);
}

const KernelTable &TableAt(size_t index)
{
    return *kTables[index < TableCount() ? index : 0];
}

} // namespace kernels
} // namespace QOCF
