/*
 * Turns motion flow into grey images, halves images by averaging 2x2 blocks, and derives byte
 * differences and 0/1 threshold masks. The methods check their arguments, work out row addresses
 * or integer bounds, and hand the pixel work to the kernel table from kernels::Active(). A
 * downsample whose buffers overlap is the exception and runs a scalar loop here. Image outputs are
 * packed without row padding, while flow and downsample inputs carry a stride.
 */
#include <cstdint>

#include "infra/log/Log.h"
#include "utils/Utils.h"
#include "utils/UtilsKernels.h"

#undef LOG_TAG
#define LOG_TAG "Utils"

namespace QOCF {

namespace {

// Number of leading grey levels v (0, 1, ...) with float(v) < lower.
int32_t LowEnd(float lower)
{
    int32_t v = 0;
    // For lower = 10.5 this stops at 11, so levels 0 to 10 count as below.
    while (v < 256 && static_cast<float>(v) < lower) {
        ++v;
    }
    return v;
}

// Smallest grey level v with float(v) > upper, 256 when there is none.
int32_t HighStart(float upper)
{
    int32_t v = 256;
    // For upper = 10.5 the scan stops at 11, since 10 > 10.5 is false; a negative upper reaches 0
    // and matches every byte.
    while (v > 0 && static_cast<float>(v - 1) > upper) {
        --v;
    }
    return v;
}

// Ranges are half-open, so [0, 8) and [8, 12) touch without overlapping.
bool RangesOverlap(uintptr_t aLo, uintptr_t aHi, uintptr_t bLo, uintptr_t bHi)
{
    return aLo < bHi && bLo < aHi;
}

} // namespace

// The single-vector kernel handles the whole width, so magnitudes from 71.554176 pixels wrap
// instead of saturating. gray must arrive empty and stays empty when a dimension is below 1.
KRetCode Utils::FlowToGray(const MotionObjDetFlow *of, std::vector<uint8_t> &gray)
{
    QLOGD("FlowToGray enter.");
    if (of == nullptr || !gray.empty()) {
        QLOGE("Input param error, of = %p, gray.size = %lld", static_cast<const void *>(of),
              static_cast<long long>(gray.size()));
        return RC_Error;
    }
    if (of->height < 1 || of->width < 1) {
        return RC_OK;
    }
    const int32_t width = of->width;
    gray.resize(static_cast<size_t>(of->height) * static_cast<size_t>(width));
    const auto singleKernel = kernels::Active().flowGraySingle;
    for (int32_t r = 0; r < of->height; ++r) {
        // stride counts vectors of two int16 each, hence the factor 2.
        const int16_t *row = of->flow + static_cast<int64_t>(r) * of->stride * 2;
        const int32_t over = singleKernel(row, gray.data() + static_cast<int64_t>(r) * width, width);
        for (int32_t i = 0; i < over; ++i) {
            QLOGD("grayValue bigger than max gray value");
        }
    }
    return RC_OK;
}

// Blocks clamp at 255 while the tail wraps: the stored vector (1024, 512) becomes 255 in a block
// and 0 in the tail. grayImg must hold width * height bytes.
KRetCode Utils::FlowToGrayNeon(const MotionObjDetFlow *of, uint8_t *grayImg)
{
    if (of == nullptr || grayImg == nullptr) {
        QLOGE("input param is nullptr, of = %p, grayImg = %p", static_cast<const void *>(of),
              static_cast<void *>(grayImg));
        return RC_InvalidArgument;
    }
    const int32_t width = of->width;
    // Blocks of eight start at 0, 8, ... while the start is below width - 8,
    // so at least one column is always left to the single-vector form.
    const int32_t blocks = width >= 9 ? (width - 1) / 8 : 0;
    // Width 16 gives one block and a tail of 8, width 17 two blocks and a tail of 1.
    const int32_t tail = width - blocks * 8;
    const kernels::KernelTable &k = kernels::Active();
    for (int32_t r = 0; r < of->height; ++r) {
        const int16_t *row = of->flow + static_cast<int64_t>(r) * of->stride * 2;
        uint8_t *out = grayImg + static_cast<int64_t>(r) * width;
        if (blocks > 0) {
            k.flowGrayBlocks(row, out, blocks);
        }
        if (tail > 0) {
            // One line per vector above the limit, as the single-vector form logs.
            const int32_t over = k.flowGraySingle(row + 2 * blocks * 8, out + blocks * 8, tail);
            for (int32_t i = 0; i < over; ++i) {
                QLOGD("grayValue bigger than max gray value");
            }
        }
    }
    return RC_OK;
}

// Each output byte is a truncated mean: 1, 2, 3, 4 sum to 10 and give 2. An odd last column or row
// is dropped, so 5x5 yields 2x2.
KRetCode Utils::AvgDownSample2x(const uint8_t *src, uint8_t *dst, int32_t srcW, int32_t srcH, int32_t srcStride,
                                int32_t dstW, int32_t dstH)
{
    if (src == nullptr || dst == nullptr) {
        QLOGE("src : %p, dst : %p", static_cast<const void *>(src), static_cast<void *>(dst));
        return RC_Error;
    }
    if (dstW != srcW / 2 || dstH != srcH / 2) {
        QLOGE("dstH : %d, srcH : %d, dstW : %d, srcW : %d", dstH, srcH, dstW, srcW);
        return RC_Error;
    }
    if (dstW < 1 || dstH < 1) {
        return RC_OK;
    }

    const int64_t stride = srcStride;
    const uintptr_t firstRow = reinterpret_cast<uintptr_t>(src);
    // This is the last row read; a negative stride puts it below src, so the two row addresses are
    // ordered before the range is built.
    const uintptr_t lastRow = reinterpret_cast<uintptr_t>(src + (2 * static_cast<int64_t>(dstH) - 1) * stride);
    const uintptr_t srcLo = firstRow < lastRow ? firstRow : lastRow;
    const uintptr_t srcHi = (firstRow < lastRow ? lastRow : firstRow) + 2 * static_cast<uintptr_t>(dstW);
    const uintptr_t dstLo = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t dstHi = dstLo + static_cast<uintptr_t>(dstW) * static_cast<uintptr_t>(dstH);

    if (RangesOverlap(srcLo, srcHi, dstLo, dstHi)) {
        // In place or overlapping: one pixel at a time in raster order, each
        // block read before its output byte is stored.
        for (int32_t i = 0; i < dstH; ++i) {
            const uint8_t *r0 = src + 2 * i * stride;
            const uint8_t *r1 = r0 + stride;
            uint8_t *out = dst + static_cast<int64_t>(i) * dstW;
            // With dst equal to src and a stride of at least srcW, offset i * dstW + j never
            // passes the block just read, so no later block sees a stored result.
            for (int32_t j = 0; j < dstW; ++j) {
                const uint32_t sum = static_cast<uint32_t>(r0[2 * j]) + r0[2 * j + 1] + r1[2 * j] + r1[2 * j + 1];
                out[j] = static_cast<uint8_t>(sum >> 2);
            }
        }
        return RC_OK;
    }

    const auto row = kernels::Active().downsampleRow;
    for (int32_t i = 0; i < dstH; ++i) {
        const uint8_t *r0 = src + 2 * i * stride;
        row(r0, r0 + stride, dst + static_cast<int64_t>(i) * dstW, dstW);
    }
    return RC_OK;
}

KRetCode Utils::AbsDiff(const uint8_t *a, const uint8_t *b, uint8_t *dst, size_t n)
{
    // Tested before the pointers, so null is accepted when n is 0.
    if (n == 0) {
        return RC_OK;
    }
    if (a == nullptr || b == nullptr || dst == nullptr) {
        QLOGE("a = %p, b = %p, dst = %p", static_cast<const void *>(a), static_cast<const void *>(b),
              static_cast<void *>(dst));
        return RC_InvalidArgument;
    }
    kernels::Active().absDiff(a, b, dst, n);
    return RC_OK;
}

KRetCode Utils::ThresholdOutside(const uint8_t *src, size_t n, float lower, float upper, uint8_t *dst)
{
    if (n == 0) {
        return RC_OK;
    }
    if (src == nullptr || dst == nullptr) {
        QLOGE("src = %p, dst = %p", static_cast<const void *>(src), static_cast<void *>(dst));
        return RC_InvalidArgument;
    }
    // float(v) < lower and float(v) > upper are monotone in v, so over the 256
    // byte values they become one integer bound each (NaN bounds match nothing).
    kernels::Active().threshold(src, dst, n, LowEnd(lower), HighStart(upper));
    return RC_OK;
}

KRetCode Utils::ThresholdAbove(const uint8_t *src, size_t n, float threshold, uint8_t *dst)
{
    if (n == 0) {
        return RC_OK;
    }
    if (src == nullptr || dst == nullptr) {
        QLOGE("src = %p, dst = %p", static_cast<const void *>(src), static_cast<void *>(dst));
        return RC_InvalidArgument;
    }
    // A low bound of 0 switches that side off. A threshold of 20 gives 21 here, so 20 maps to 0
    // and 21 to 1.
    kernels::Active().threshold(src, dst, n, 0, HighStart(threshold));
    return RC_OK;
}

} // namespace QOCF
