#pragma once

// Hot per-pixel kernels of the image utilities, internal to the library.
//
// Every kernel has a plain C++ reference (always compiled) and SIMD variants
// in per-instruction-set files that must give exactly the reference's bytes.
// The variant is chosen once from one cached CPU-feature word; the choice can
// be narrowed by a test hook or forced to the reference with the environment
// variable QOMOD_FORCE_REFERENCE=1 (docs/kernels.md).

#include <cstddef>
#include <cstdint>

namespace QOCF {
namespace kernels {

enum CpuFeature : uint32_t {
    kCpuSse2 = 1u << 0,
    kCpuAvx2 = 1u << 1,
    kCpuNeon = 1u << 2,
};

struct KernelTable {
    const char *name;
    // Required feature bits; 0 for the reference.
    uint32_t features;

    // dst[j] = (r0[2j] + r0[2j+1] + r1[2j] + r1[2j+1]) >> 2 for j < dstW.
    void (*downsampleRow)(const uint8_t *r0, const uint8_t *r1, uint8_t *dst, int32_t dstW);

    // 8 * blocks interleaved (x, y) int16 vectors in sixteenths of a pixel to
    // grey: trunc(min(sqrt((x/16)^2 + (y/16)^2) * 3.5777087f, 255)).
    void (*flowGrayBlocks)(const int16_t *flow, uint8_t *gray, int32_t blocks);

    // n interleaved (x, y) int16 vectors to the single-vector grey: the low
    // byte of trunc(sqrt((x/16)^2 + (y/16)^2) / 71.554176f * 256) (magnitudes
    // of 71.554176 pixels and more wrap around). Returns how many magnitudes
    // exceed 255 pixels, for the caller to log. Reads exactly n vectors.
    int32_t (*flowGraySingle)(const int16_t *flow, uint8_t *gray, int32_t n);

    // dst[i] = |a[i] - b[i]|.
    void (*absDiff)(const uint8_t *a, const uint8_t *b, uint8_t *dst, size_t n);

    // dst[i] = 1 when src[i] < lowEnd or src[i] >= highStart, else 0.
    // lowEnd and highStart lie in [0, 256] (0 and 256 switch a side off / on).
    void (*threshold)(const uint8_t *src, uint8_t *dst, size_t n, int32_t lowEnd, int32_t highStart);

    // For 1 <= c <= width - 2: out[c] = 1 when the sum of the nine bytes
    // r0..r2 [c-1 .. c+1] is greater than thr, else 0. out[0] and
    // out[width-1] are not written. thr lies in [0, 254].
    void (*window3x3Row)(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, uint8_t *out, int32_t width,
                         int32_t thr);
};

// The reference kernels, also used by the SIMD files for their tails.
void DownsampleRow_C(const uint8_t *r0, const uint8_t *r1, uint8_t *dst, int32_t dstW);
void FlowGrayBlocks_C(const int16_t *flow, uint8_t *gray, int32_t blocks);
int32_t FlowGraySingle_C(const int16_t *flow, uint8_t *gray, int32_t n);
void AbsDiff_C(const uint8_t *a, const uint8_t *b, uint8_t *dst, size_t n);
void Threshold_C(const uint8_t *src, uint8_t *dst, size_t n, int32_t lowEnd, int32_t highStart);
void Window3x3Row_C(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, uint8_t *out, int32_t width,
                    int32_t thr);

// The SIMD variants, each in its own instruction-set file and area; only
// those of the target architecture are compiled and linked.
void DownsampleRow_SSE2(const uint8_t *r0, const uint8_t *r1, uint8_t *dst, int32_t dstW);
void FlowGrayBlocks_SSE2(const int16_t *flow, uint8_t *gray, int32_t blocks);
int32_t FlowGraySingle_SSE2(const int16_t *flow, uint8_t *gray, int32_t n);
void AbsDiff_SSE2(const uint8_t *a, const uint8_t *b, uint8_t *dst, size_t n);
void Threshold_SSE2(const uint8_t *src, uint8_t *dst, size_t n, int32_t lowEnd, int32_t highStart);
void Window3x3Row_SSE2(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, uint8_t *out, int32_t width,
                       int32_t thr);

void DownsampleRow_AVX2(const uint8_t *r0, const uint8_t *r1, uint8_t *dst, int32_t dstW);
void FlowGrayBlocks_AVX2(const int16_t *flow, uint8_t *gray, int32_t blocks);
// The AVX2 table uses FlowGraySingle_SSE2 (divisions and square roots of a
// few vectors per row end in the pipeline; the wider form gains little).
void AbsDiff_AVX2(const uint8_t *a, const uint8_t *b, uint8_t *dst, size_t n);
void Threshold_AVX2(const uint8_t *src, uint8_t *dst, size_t n, int32_t lowEnd, int32_t highStart);
void Window3x3Row_AVX2(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, uint8_t *out, int32_t width,
                       int32_t thr);

void DownsampleRow_NEON(const uint8_t *r0, const uint8_t *r1, uint8_t *dst, int32_t dstW);
void FlowGrayBlocks_NEON(const int16_t *flow, uint8_t *gray, int32_t blocks);
int32_t FlowGraySingle_NEON(const int16_t *flow, uint8_t *gray, int32_t n);
void AbsDiff_NEON(const uint8_t *a, const uint8_t *b, uint8_t *dst, size_t n);
void Threshold_NEON(const uint8_t *src, uint8_t *dst, size_t n, int32_t lowEnd, int32_t highStart);
void Window3x3Row_NEON(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, uint8_t *out, int32_t width,
                       int32_t thr);

// The eight-vector grey of one vector (the reference arithmetic).
uint8_t FlowGrayBlockValue(int16_t x, int16_t y);

// The magnitude in pixels of one vector in sixteenths, and its single-vector
// grey (the reference arithmetic).
float FlowMagnitude(int16_t x, int16_t y);
uint8_t FlowGraySingleValue(float magnitude);

// What the CPU offers (kCpu* bits), detected once.
uint32_t DetectedCpuFeatures();

// The feature word the dispatch uses: detected features, cleared entirely by
// QOMOD_FORCE_REFERENCE=1, and-ed with the test mask.
uint32_t CpuFeatures();

// Test hook: keeps only the feature bits in mask (~0u restores everything)
// and re-selects the kernels. Not for use while kernels run on other threads.
void MaskCpuFeatures(uint32_t mask);

// The kernels in use.
const KernelTable &Active();

// The reference table and every table compiled in, reference first; a table
// may only be called when DetectedCpuFeatures() covers its features.
const KernelTable &Reference();
size_t TableCount();
const KernelTable &TableAt(size_t index);

} // namespace kernels
} // namespace QOCF
