#pragma once

// Harris-type corner detector of the host feature-point extractor.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace eva {

struct FpxParams {
    int32_t gradX[3] = {1, 2, 1};  // smoothing taps across the x difference
    int32_t gradY[3] = {1, 2, 1};
    uint32_t gradShift = 0;
    int32_t lpf[3] = {1, 4, 6};  // window taps a b c b a
    uint32_t threshold = 1025000;
    uint32_t xOffset = 0;
    // A corner is dropped when a strictly stronger one lies within this
    // Chebyshev distance (dropped or not): only the one peak of a structure is
    // reported, the same one in two views of it.
    uint32_t suppressRadius = 6;
    bool preSmooth = true;    // smooth the frame by the window before the gradients
    uint32_t zonesX = 2;
    uint32_t zonesY = 2;
};

// Checks taps, shift and zones; false when the arithmetic of the detector
// could overflow 32 bits or a value has no meaning.
bool FpxParamsValid(const FpxParams &p);

// Buffers of the row kernels, carved from FpxScratch::work by the caller (the
// kernels allocate nothing).
struct FpxWorkspace {
    int32_t *rows;           // products, windowed rings and tensor rows: 21 × width
    uint32_t *scoreRows;     // 5 × width
    uint32_t *maxRows;       // 5 × width
    int16_t *gradients;      // 2 × width
    uint8_t *flags;          // (width + 8) × 4 bytes: flags or packed columns of a row
    uint16_t *smoothRing16;  // 5 × width (default window)
    int32_t *smoothRing32;   // 5 × width (other windows)
    uint8_t *smoothed;       // width × height
    // Rows of the vector scan, each padded to paddedStride elements so that
    // whole vectors may run past the last column: 40 × paddedStride words.
    uint32_t paddedStride;   // FpxPaddedStride(width)
    uint32_t *padded;
};

// Row length of FpxWorkspace::padded for a frame width: room for a vector of
// 16 past the last pair of columns, a multiple of 16.
inline uint32_t FpxPaddedStride(uint32_t width) { return (width + 40 + 15) / 16 * 16; }

// Scratch kept between frames of one extractor.
struct FpxScratch {
    std::vector<uint64_t> work;        // backing store of FpxWorkspace
    std::vector<uint64_t> candidates;  // local maxima above the threshold
    std::vector<uint64_t> sorted;
    std::vector<uint32_t> histogram;
    std::vector<int32_t> grid;  // first key of each suppression cell
    std::vector<int32_t> chain;  // next key of the same cell
    std::vector<uint32_t> zoneCount;
    // Suppression cell and zone of each column and row, for the geometry in
    // lookupFor (a division per key cost more than the rest of the selection):
    // width, height, cell size, zones across, zones down.
    std::vector<uint16_t> cellX, cellY, zoneX, zoneY;
    uint32_t lookupFor[5] = {0, 0, 0, 0, 0};
};

// Score of one pixel from its windowed structure tensor (normalised sums of
// gx², gy², gx·gy): det − (5/128)·trace², negative as 0, compressed above 2^31
// so that strong corners keep their order within 32 bits.
uint32_t FpxScore(int64_t mxx, int64_t myy, int64_t mxy);

// Test hooks: the AVX2 row kernels run when the CPU has AVX2 unless forced
// off here or by QOMOD_FORCE_REFERENCE=1; both give the same bytes.
void FpxSetForceReference(bool force);
bool FpxAvx2Available();

// Selection from local maxima keys (score << 32 | ~(y << 16 | x)) sorted
// strongest first, raster order among equal scores: suppression within
// p.suppressRadius, then at most capacity / zones in each zone and capacity in
// all. Writes entries (x + xOffset | y << 16 | score << 32); returns their
// number.
uint32_t FpxSelect(const uint64_t *keys, size_t count, uint32_t width, uint32_t height, const FpxParams &p,
                   FpxScratch &scratch, uint64_t *out, uint32_t capacity);

// Detects corners of an 8-bit image (rows of stride bytes) and writes at most
// capacity entries (x | y << 16 | score << 32), strongest first, at most
// capacity / zones in each zone. Returns the number written.
uint32_t FpxDetect(const uint8_t *img, uint32_t width, uint32_t height, uint32_t stride, const FpxParams &p,
                   FpxScratch &scratch, uint64_t *out, uint32_t capacity);

} // namespace eva
