#pragma once

// The two passes of the histogram equalisation: the grey-level histogram and
// the mapping of every pixel through the 256-entry table. The plain build,
// the AVX2 build of the mapping (chosen at run time on x86-64) and the NEON
// build (aarch64) give the same bytes.

#include <cstddef>
#include <cstdint>

namespace orb {

// count[v] = number of bytes equal to v among img[0 .. n) (modulo 2^32).
// On x86-64 a frame of at least kPairHistogramMinPixels is counted by
// Histogram256Pairs when its table is there, anything else by
// Histogram256Bytes; both give the same counts.
void Histogram256(const uint8_t *img, size_t n, uint32_t count[256]);

// One increment per pixel, spread over four tables so that runs of one grey
// level do not wait on the previous increment of the same counter.
void Histogram256Bytes(const uint8_t *img, size_t n, uint32_t count[256]);

// One increment per two pixels: every aligned pair of bytes counted in a
// table of the 65536 pairs, which is folded into the 256 counts (each pair
// adds to the counts of both its bytes). The counting is bound by stores,
// so halving them pays for the fold on frames. The table (256 KiB) belongs
// to the calling thread, is kept zero between calls and is freed when the
// thread ends; false, with count untouched, when it cannot be allocated.
bool Histogram256Pairs(const uint8_t *img, size_t n, uint32_t count[256]);
constexpr size_t kPairHistogramMinPixels = size_t{1} << 17;

// acc[v] += the sum of row v and of column v of the 256 x 256 pair table,
// which is left zero. The AVX2 build is the same loop compiled for AVX2,
// taken when the CPU has it unless the reference is forced (as for the
// table mapping).
using PairFoldFn = void (*)(uint32_t *pairs, uint32_t acc[256]);
void FoldPairTableRef(uint32_t *pairs, uint32_t acc[256]);
#if defined(__x86_64__)
void FoldPairTableAvx2(uint32_t *pairs, uint32_t acc[256]);
#endif
PairFoldFn PairFoldKernel();

// img[i] = lut[img[i]] for i < n, and copy[i] the same when copy is not
// null (a second buffer filled in the same pass).
using ApplyLutFn = void (*)(uint8_t *img, size_t n, const uint8_t lut[256], uint8_t *copy);

void ApplyLutRef(uint8_t *img, size_t n, const uint8_t lut[256], uint8_t *copy);
#if defined(__x86_64__)
void ApplyLutAvx2(uint8_t *img, size_t n, const uint8_t lut[256], uint8_t *copy);
#elif defined(__aarch64__)
void ApplyLutNeon(uint8_t *img, size_t n, const uint8_t lut[256], uint8_t *copy);
#endif

bool ApplyLutAvx2Available();
// AVX2 when the CPU has it (NEON on aarch64), unless QOMOD_FORCE_REFERENCE=1
// or SetApplyLutForceReference(true).
ApplyLutFn ApplyLutKernel();
void SetApplyLutForceReference(bool force);

} // namespace orb
