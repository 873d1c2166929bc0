#pragma once

// 3 x 3 opening of a binary mask, the service's mask cleaning.
//
// Pass 1 keeps a pixel when the sum of its 3 x 3 window exceeds 8 (with a 0/1
// mask: all nine set), pass 2 sets a pixel when any value of its window in the
// pass-1 result is set. Border rows and columns are 0 in both passes. Rows of
// src, tmp and dst are `stride` bytes apart; bytes beyond `width` in a row are
// not touched. Output values are 0 or 1 whatever the input bytes are.
//
// Variants: a plain reference (always built), SSE2 and AVX2 on x86-64, NEON on
// aarch64, all giving the same bytes. MorphOpen3x3 runs the best one the CPU
// offers; QOMOD_FORCE_REFERENCE=1 in the environment forces the reference.

#include <stdint.h>

namespace mojdsp {

using MorphOpenFn = void (*)(const uint8_t *src, uint8_t *tmp, uint8_t *dst, int width, int height, int stride);

void MorphOpen3x3Ref(const uint8_t *src, uint8_t *tmp, uint8_t *dst, int width, int height, int stride);
#if defined(__x86_64__)
void MorphOpen3x3Sse2(const uint8_t *src, uint8_t *tmp, uint8_t *dst, int width, int height, int stride);
void MorphOpen3x3Avx2(const uint8_t *src, uint8_t *tmp, uint8_t *dst, int width, int height, int stride);
#endif
#if defined(__aarch64__)
void MorphOpen3x3Neon(const uint8_t *src, uint8_t *tmp, uint8_t *dst, int width, int height, int stride);
#endif

// The reference's rows, used by the SIMD variants to finish each row from the
// last whole vector: pixels [x0, width - 1) of interior row r, and the row's
// first and last pixel (border, 0). Every variant ends each interior row of
// both passes with them.
void MorphErodeRowRef(const uint8_t *src, uint8_t *dst, int width, int stride, int r, int x0);
void MorphDilateRowRef(const uint8_t *src, uint8_t *dst, int width, int stride, int r, int x0);
// Zeroes the first and the last row of one mask (the border columns of the
// rows between are written by the row functions above).
void MorphClearBorderRows(uint8_t *img, int width, int height, int stride);

enum CpuFeature : uint32_t {
    kCpuSse2 = 1u << 0,
    kCpuAvx2 = 1u << 1,
    kCpuNeon = 1u << 2,
};

// Features of this CPU, detected once.
uint32_t CpuFeatures();
// Test hook: only features inside the mask are used from now on (~0u: all).
void MaskCpuFeatures(uint32_t mask);
// The variant chosen for a feature word.
MorphOpenFn SelectMorphOpen(uint32_t features);

void MorphOpen3x3(const uint8_t *src, uint8_t *tmp, uint8_t *dst, int width, int height, int stride);

} // namespace mojdsp
