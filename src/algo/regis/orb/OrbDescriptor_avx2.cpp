// The descriptor sampling built for AVX2: eight pattern points per step are
// rotated, rounded (halves away from zero) and mirrored in registers with the
// same single-precision operations as the plain build; the pixel pairs are
// then compared from the offsets. (32-bit gathers of the pixels were no faster
// here than the byte loads: about 18 cycles per gather of eight.)
//
// The rotation of a group runs on the vector units while the scalar units
// compare the pairs of a group computed kLead groups earlier, so the two
// overlap instead of following one another.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "OrbDescriptor.h"
#include "OrbPattern.h"

namespace orb {
namespace {

// RoundHalfAway in lanes: truncate, then step by one where the remainder
// reaches a half.
inline __m256i RoundLanes(__m256 v)
{
    const __m256i i = _mm256_cvttps_epi32(v);
    const __m256 frac = _mm256_sub_ps(v, _mm256_cvtepi32_ps(i));
    const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
    const __m256i down = _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(-0.5f), _CMP_LE_OQ));
    // Masks are -1 where true: subtracting steps up, adding steps down.
    return _mm256_add_epi32(_mm256_sub_epi32(i, up), down);
}

// Image sides and point coordinates up to which the short rounding below is
// exact.
constexpr int32_t kExactHalfLimit = 1 << 22;

// Reflect in lanes (n > 0).
inline __m256i ReflectLanes(__m256i i, __m256i twoNm1, __m256i nm1)
{
    i = _mm256_blendv_epi8(i, _mm256_sub_epi32(twoNm1, i), _mm256_cmpgt_epi32(i, nm1));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i neg = _mm256_cmpgt_epi32(zero, i);
    i = _mm256_blendv_epi8(i, _mm256_sub_epi32(_mm256_set1_epi32(-1), i), neg);
    return _mm256_min_epi32(_mm256_max_epi32(i, zero), nm1);
}

constexpr int kGroups = kOrbPatternPoints / 8;
// Groups rotated ahead of the comparisons that read them: near enough for
// the two to overlap in the out-of-order window, far enough that the stored
// offsets have left the store queue (2 and 4 were slower than 8 to 16).
constexpr int kLead = 16;
static_assert(kLead >= 1 && kLead <= 16, "only the last word checks the lead against the end");

// The four pairs of one group. Each comparison enters the word at the top
// (compare, then rotate right through the carry), so after the 64 of a word
// pair b sits at bit b: the groups are compared in the order they are rotated.
__attribute__((always_inline)) inline void CompareGroup(const int32_t *o, const uint8_t *img, uint64_t &word)
{
#pragma GCC unroll 4
    for (int q = 0; q < 4; q++) {
        uint64_t pair;
        std::memcpy(&pair, o + 2 * q, sizeof(pair));
        const uint32_t first = img[static_cast<uint32_t>(pair)];
        __asm__("cmpb %[second], %b[first]\n\trcrq $1, %[word]"
                : [word] "+r"(word)
                : [first] "q"(first), [second] "m"(img[pair >> 32])
                : "cc");
    }
}

// rotate(g) writes the offsets of pattern points 8g .. 8g + 7 to cols.
template <typename Rotate>
__attribute__((always_inline)) inline void Sample(Rotate rotate, const int32_t *cols, const uint8_t *img,
                                                  uint8_t *out)
{
    for (int g = 0; g < kLead; g++) {
        rotate(g);
    }
    for (int j = 0; j < 7; j++) {
        uint64_t word = 0;
        for (int k = 0; k < 16; k++) {
            const int g = 16 * j + k;
            rotate(g + kLead);
            CompareGroup(cols + 8 * g, img, word);
        }
        std::memcpy(out + 8 * j, &word, sizeof(word));
    }
    uint64_t word = 0;
    for (int k = 0; k < 16; k++) {
        const int g = 112 + k;
        if (g + kLead < kGroups) {
            rotate(g + kLead);
        }
        CompareGroup(cols + 8 * g, img, word);
    }
    std::memcpy(out + 56, &word, sizeof(word));
}

// The pattern points of group g, each loaded once (a load folded into each of
// the four products costs the load ports two more loads per group).
__attribute__((always_inline)) inline void LoadGroup(const float *px, const float *py, int g, __m256 &x, __m256 &y)
{
    x = _mm256_loadu_ps(px + 8 * g);
    y = _mm256_loadu_ps(py + 8 * g);
    __asm__("" : "+x"(x), "+x"(y));
}

// row * stride + col; with rows and strides below 2^15 one 16-bit multiply-add
// of the low halves (the high halves are 0) gives the product.
template <bool kShortRows>
__attribute__((always_inline)) inline __m256i Offsets(__m256i col, __m256i row, __m256i stride)
{
    return _mm256_add_epi32(col, kShortRows ? _mm256_madd_epi16(row, stride) : _mm256_mullo_epi32(row, stride));
}

struct Steer {
    const float *px, *py;
    __m256 c, s;
    __m256 fx, fy;    // the point
    __m256 fx5, fy5;  // the point plus one half
    __m256i stride;
    int32_t *cols;
};

// The rotated coordinates without the point: c·x - s·y and s·x + c·y,
// rounded after each product as in the plain build.
__attribute__((always_inline)) inline void Rotated(const Steer &k, int g, __m256 &tc, __m256 &tr)
{
    __m256 x, y;
    LoadGroup(k.px, k.py, g, x, y);
    tc = _mm256_sub_ps(_mm256_mul_ps(k.c, x), _mm256_mul_ps(k.s, y));
    tr = _mm256_add_ps(_mm256_mul_ps(k.s, x), _mm256_mul_ps(k.c, y));
}

// For an exact sum S = t + f with fl(S) >= 0.5 and S below 2^22 - 1, the
// integer part of fl(t + (f + 1/2)) is the rounding of fl(t + f) with halves
// away from zero: both step at the same sums (the rounding boundary below
// n - 1/2 and the one below n lie the same distance under them, since n - 1/2
// and n share their float spacing from n = 2 on, and both are even multiples
// of it, so ties go up alike; n = 1 is reached by every such sum either way).
// One addition of the point plus a half then replaces the addition of the
// point, the addition of the half and the general rounding.
template <bool kShortRows>
__attribute__((always_inline)) inline void RotateFar(const Steer &k, int g)
{
    __m256 tc, tr;
    Rotated(k, g, tc, tr);
    const __m256i col = _mm256_cvttps_epi32(_mm256_add_ps(tc, k.fx5));
    const __m256i row = _mm256_cvttps_epi32(_mm256_add_ps(tr, k.fy5));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(k.cols + 8 * g), Offsets<kShortRows>(col, row, k.stride));
}

struct Bounds {
    __m256i w2, h2, w1, h1;  // 2n - 1 and n - 1 of the mirroring
};

// The general rounding and mirroring, as the plain build does them.
template <bool kShortRows>
__attribute__((always_inline)) inline __m256i GeneralOffsets(const Steer &k, const Bounds &b, bool mirror, __m256 tc,
                                                             __m256 tr)
{
    __m256i col = RoundLanes(_mm256_add_ps(tc, k.fx));
    __m256i row = RoundLanes(_mm256_add_ps(tr, k.fy));
    if (mirror) {
        // Mirroring is the identity inside the image: only groups with a
        // point outside pay for it.
        const __m256i outside =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(col, b.w1), _mm256_cmpgt_epi32(row, b.h1)),
                            _mm256_cmpgt_epi32(_mm256_setzero_si256(), _mm256_or_si256(col, row)));
        if (_mm256_testz_si256(outside, outside) == 0) {
            col = ReflectLanes(col, b.w2, b.w1);
            row = ReflectLanes(row, b.h2, b.h1);
        }
    }
    return Offsets<kShortRows>(col, row, k.stride);
}

// Halves away from zero in four operations: add the largest float below one
// half, with the value's sign, and truncate. (Below a half the sum stays
// below 1; from a half on, the sum rounds up to the next integer exactly
// where the value reaches the half.)
inline __m256i RoundLanesShort(__m256 v)
{
    const __m256 sign = _mm256_and_ps(v, _mm256_set1_ps(-0.0f));
    return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_or_ps(sign, _mm256_set1_ps(0.49999997f))));
}

// Reflect in lanes for |i| and n below 2^29 (2n - 1 - i cannot overflow):
// min(i, 2n - 1 - i) is the first fold, ~i = -i - 1 the second.
inline __m256i ReflectLanesShort(__m256i i, __m256i twoNm1, __m256i nm1)
{
    i = _mm256_min_epi32(i, _mm256_sub_epi32(twoNm1, i));
    i = _mm256_xor_si256(i, _mm256_srai_epi32(i, 31));
    return _mm256_min_epi32(i, nm1);
}

// A point near the border: every group rounds and mirrors in full the axes
// that may leave the image, without branches (whether a group has a point
// outside changes from group to group, and the mispredicted tests cost more
// than the mirroring); an axis that stays inside takes the rounding of far
// points (most points near the border are near one side only).
template <bool kShortRows, bool kMirrorCols, bool kMirrorRows>
__attribute__((always_inline)) inline void RotateNear(const Steer &k, const Bounds &b, int g)
{
    __m256 tc, tr;
    Rotated(k, g, tc, tr);
    const __m256i col = kMirrorCols ? ReflectLanesShort(RoundLanesShort(_mm256_add_ps(tc, k.fx)), b.w2, b.w1)
                                    : _mm256_cvttps_epi32(_mm256_add_ps(tc, k.fx5));
    const __m256i row = kMirrorRows ? ReflectLanesShort(RoundLanesShort(_mm256_add_ps(tr, k.fy)), b.h2, b.h1)
                                    : _mm256_cvttps_epi32(_mm256_add_ps(tr, k.fy5));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(k.cols + 8 * g), Offsets<kShortRows>(col, row, k.stride));
}

// Sides of 2^22 and more: the general rounding everywhere.
template <bool kShortRows>
__attribute__((always_inline)) inline void RotateGeneral(const Steer &k, const Bounds &b, bool mirror, int g)
{
    __m256 tc, tr;
    Rotated(k, g, tc, tr);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(k.cols + 8 * g),
                        GeneralOffsets<kShortRows>(k, b, mirror, tc, tr));
}

template <bool kShortRows>
void DescribeWith(const Steer &k, const Bounds &b, int32_t reach, bool halfExact, const uint8_t *img, uint8_t *out)
{
    const bool far = reach == kReachInside;
    if (far && halfExact) {
        Sample([&](int g) __attribute__((always_inline)) { RotateFar<kShortRows>(k, g); }, k.cols, img, out);
    } else if (halfExact && reach == kReachMirrorRows) {
        Sample([&](int g) __attribute__((always_inline)) { RotateNear<kShortRows, false, true>(k, b, g); }, k.cols,
               img, out);
    } else if (halfExact && reach == kReachMirrorCols) {
        Sample([&](int g) __attribute__((always_inline)) { RotateNear<kShortRows, true, false>(k, b, g); }, k.cols,
               img, out);
    } else if (halfExact) {
        Sample([&](int g) __attribute__((always_inline)) { RotateNear<kShortRows, true, true>(k, b, g); }, k.cols,
               img, out);
    } else {
        Sample([&](int g) __attribute__((always_inline)) { RotateGeneral<kShortRows>(k, b, !far, g); }, k.cols, img,
               out);
    }
}

} // namespace

void MomentsAvx2(const uint8_t *c, ptrdiff_t stride, const MomentWeights &w, int32_t &m10, int32_t &m01)
{
    // Byte products in pairs (at most 2·15·255 each), then widened: exact.
    const __m256i ones = _mm256_set1_epi16(1);
    const uint8_t *row0 = c - 16;
    const __m256i u0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(w.u[0]));
    __m256i acc10 = _mm256_madd_epi16(
        _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row0)), u0), ones);
    __m256i acc01 = _mm256_setzero_si256();
    for (int v = 1; v <= 15; v++) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row0 + v * stride));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row0 - v * stride));
        const __m256i wu = _mm256_load_si256(reinterpret_cast<const __m256i *>(w.u[v]));
        const __m256i win = _mm256_load_si256(reinterpret_cast<const __m256i *>(w.in[v]));
        acc10 = _mm256_add_epi32(
            acc10, _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo, wu), _mm256_maddubs_epi16(hi, wu)), ones));
        acc01 = _mm256_add_epi32(
            acc01, _mm256_madd_epi16(_mm256_sub_epi16(_mm256_maddubs_epi16(lo, win), _mm256_maddubs_epi16(hi, win)),
                                     _mm256_set1_epi16(static_cast<int16_t>(v))));
    }
    // Horizontal sums of the eight lanes.
    const __m256i both = _mm256_hadd_epi32(acc10, acc01);  // per half: 10 10 01 01
    const __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
    m10 = _mm_extract_epi32(sum, 0) + _mm_extract_epi32(sum, 1);
    m01 = _mm_extract_epi32(sum, 2) + _mm_extract_epi32(sum, 3);
}

void DescribeAvx2(const float *px, const float *py, float c, float s, float fx, float fy, int32_t far, int32_t w,
                  int32_t h, int32_t stride, const uint8_t *img, int32_t *cols, int32_t *rows, uint8_t *out)
{
    (void)rows;
    // The short rounding of far points needs the point plus a half exactly:
    // whole coordinates below 2^22 (as the engine's points are); below that
    // the short mirroring of near points cannot overflow either.
    auto whole = [](float v) {
        return v > -static_cast<float>(kExactHalfLimit) && v < static_cast<float>(kExactHalfLimit) &&
               v == static_cast<float>(static_cast<int32_t>(v));
    };
    const bool halfExact = w <= kExactHalfLimit && h <= kExactHalfLimit && whole(fx) && whole(fy);
    const Steer k{px,
                  py,
                  _mm256_set1_ps(c),
                  _mm256_set1_ps(s),
                  _mm256_set1_ps(fx),
                  _mm256_set1_ps(fy),
                  _mm256_set1_ps(fx + 0.5f),
                  _mm256_set1_ps(fy + 0.5f),
                  _mm256_set1_epi32(stride),
                  cols};
    const Bounds b{_mm256_set1_epi32(2 * w - 1), _mm256_set1_epi32(2 * h - 1), _mm256_set1_epi32(w - 1),
                   _mm256_set1_epi32(h - 1)};
    // Rows are below h and at least 0 once rounded and mirrored.
    if (h <= 32768 && stride >= 0 && stride <= 32767) {
        DescribeWith<true>(k, b, far, halfExact, img, out);
    } else {
        DescribeWith<false>(k, b, far, halfExact, img, out);
    }
}

} // namespace orb

#endif
