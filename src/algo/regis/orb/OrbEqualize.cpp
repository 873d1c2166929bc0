#include "OrbEqualize.h"

#include "OrbDispatch.h"
#include "qomod_platform/fault.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orb {
namespace {

std::atomic<bool> gForceReference{false};

constexpr size_t kPairEntries = size_t{1} << 16;

struct PairTable {
    uint32_t *entries = nullptr;
    ~PairTable() { std::free(entries); }
};
thread_local PairTable tPairTable;

} // namespace

void Histogram256(const uint8_t *img, size_t n, uint32_t count[256])
{
#if defined(__x86_64__)
    // Taken on x86-64 only, where it was timed: it relies on back-to-back
    // increments of one counter being cheap (all four pairs of a flat 8-byte
    // word hit the same entry).
    if (n >= kPairHistogramMinPixels && Histogram256Pairs(img, n, count)) {
        return;
    }
#endif
    Histogram256Bytes(img, n, count);
}

void Histogram256Bytes(const uint8_t *img, size_t n, uint32_t count[256])
{
    uint32_t c[4][256];
    std::memset(c, 0, sizeof(c));
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, img + i, sizeof(v));
        c[0][v & 0xFF]++;
        c[1][(v >> 8) & 0xFF]++;
        c[2][(v >> 16) & 0xFF]++;
        c[3][(v >> 24) & 0xFF]++;
        c[0][(v >> 32) & 0xFF]++;
        c[1][(v >> 40) & 0xFF]++;
        c[2][(v >> 48) & 0xFF]++;
        c[3][v >> 56]++;
    }
    for (; i < n; i++) {
        c[0][img[i]]++;
    }
    for (int k = 0; k < 256; k++) {
        count[k] = c[0][k] + c[1][k] + c[2][k] + c[3][k];
    }
}

void FoldPairTableRef(uint32_t *pairs, uint32_t acc[256])
#include "OrbEqualizePairFold.inc"

PairFoldFn PairFoldKernel()
{
#if defined(__x86_64__)
    if (CpuHasAvx2() && !EnvForcesReference() && !gForceReference.load()) {
        return FoldPairTableAvx2;
    }
#endif
    return FoldPairTableRef;
}

bool Histogram256Pairs(const uint8_t *img, size_t n, uint32_t count[256])
{
    uint32_t *pairs = tPairTable.entries;
    if (pairs == nullptr) {
        if (QOMOD_FAULT("malloc.histogramPairs")) {
            return false;
        }
        pairs = static_cast<uint32_t *>(std::calloc(kPairEntries, sizeof(uint32_t)));
        if (pairs == nullptr) {
            return false;
        }
        tPairTable.entries = pairs;
    }
    // A 16-bit load of two bytes is the pair's index whatever the byte
    // order: the fold adds each entry to both the row and the column count.
    // Last word first: the mapping that follows runs from the first pixel,
    // and those pixels are then the ones most recently read, still in the
    // cache after the fold (a 640 x 480 frame and the table together do not
    // fit a 512 KiB second-level cache).
    const size_t words = n / 8;
    for (size_t w = words; w-- > 0;) {
        uint64_t v;
        std::memcpy(&v, img + 8 * w, sizeof(v));
        pairs[v & 0xFFFF]++;
        pairs[(v >> 16) & 0xFFFF]++;
        pairs[(v >> 32) & 0xFFFF]++;
        pairs[v >> 48]++;
    }
    uint32_t acc[256] = {0};
    for (size_t i = 8 * words; i < n; i++) {
        acc[img[i]]++;
    }
    PairFoldKernel()(pairs, acc);
    std::memcpy(count, acc, sizeof(acc));
    return true;
}

void ApplyLutRef(uint8_t *img, size_t n, const uint8_t lut[256], uint8_t *copy)
{
    for (size_t i = 0; i < n; i++) {
        img[i] = lut[img[i]];
    }
    if (copy != nullptr && n != 0) {
        std::memcpy(copy, img, n);
    }
}

bool ApplyLutAvx2Available() { return CpuHasAvx2(); }

void SetApplyLutForceReference(bool force) { gForceReference.store(force); }

ApplyLutFn ApplyLutKernel()
{
#if defined(__x86_64__)
    if (ApplyLutAvx2Available() && !EnvForcesReference() && !gForceReference.load()) {
        return ApplyLutAvx2;
    }
#elif defined(__aarch64__)
    // NEON is part of the aarch64 base instruction set.
    if (!EnvForcesReference() && !gForceReference.load()) {
        return ApplyLutNeon;
    }
#endif
    return ApplyLutRef;
}

} // namespace orb
