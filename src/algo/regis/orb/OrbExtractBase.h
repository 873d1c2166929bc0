#pragma once

// Free functions of the ORB engine: pre-filters, sample selection and the
// normalised DLT solver.

#include <cstdint>

#include "ORBExtractMatch.h"
#include "qomod/QoMod.h"

namespace orb {

struct OrbPoint {
    uint32_t x;
    uint32_t y;
};

// Point pairs a[i] -> b[i]; n is rewritten by the RANSAC compaction.
struct PairSet {
    OrbPoint *a;
    OrbPoint *b;
    int32_t n;
};

struct RansacSettings {
    int32_t maxIterations;
    float threshold;  // on the squared reprojection error, pixels²
    float confidence;
};

constexpr uint32_t kScratchBytesPerPair = 80;

// Mirror index across the border without repeating the edge sample, kept
// inside [0, n - 1] even for indices more than one image away (n > 0).
inline int32_t Reflect(int32_t i, int32_t n)
{
    if (i >= n) {
        i = 2 * n - 1 - i;
    }
    if (i < 0) {
        i = -i - 1;
    }
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// Round to nearest with halves away from zero, exact for every float that
// fits in 32 bits.
inline int32_t RoundHalfAway(float v)
{
    int32_t i = static_cast<int32_t>(v);
    float frac = v - static_cast<float>(i);
    if (frac >= 0.5f) {
        i++;
    } else if (frac <= -0.5f) {
        i--;
    }
    return i;
}

// Histogram equalisation of height rows of width bytes, in place; the result
// also goes to copy (width × height bytes) when it is not null.
void EqualizeHist(uint8_t *img, uint32_t width, uint32_t height, uint8_t *copy = nullptr);

// Corners above this score are real; the rest are flat or edge pixels.
constexpr uint32_t kCornerScoreThreshold = 1000000;

// Sorts the extractor's entries (x | y << 16 | score << 32) by score, highest
// first, and appends {x, y, score} of those above the threshold among the
// first min(n, need) to out. Returns the number appended.
uint32_t SelectCorners(uint64_t *entries, uint32_t n, uint32_t need, FeaturePointInfo *out);

// Gaussian kernel of radius 5 (eleven weights, normalised to sum 1).
void BuildGaussKernel(float sigma, float kernel[11]);

// Separable Gaussian blur in place (rows of width bytes).
KRetCode GaussBlur(uint8_t *img, uint32_t width, uint32_t height, const float kernel[11]);

// Draws of the sample generator: s = (s mod 2^32) · 4164903690 + s / 2^32.
inline uint32_t NextRandom(uint64_t &state)
{
    state = static_cast<uint64_t>(static_cast<uint32_t>(state)) * 4164903690ull + (state >> 32);
    return static_cast<uint32_t>(state);
}

// Four pairs for one RANSAC sample (at most 100 attempts).
KRetCode GetSelectionSet(OrbPoint sa[4], OrbPoint sb[4], const PairSet &pairs, uint64_t &state);
// The draws of GetSelectionSet without its failure message: false after 100
// failed attempts (the state advanced as GetSelectionSet advances it).
bool DrawSelectionSet(OrbPoint sa[4], OrbPoint sb[4], const PairSet &pairs, uint64_t &state);
// The message GetSelectionSet logs when it fails.
void LogSelectionSetFailure();

// True when no three of the four points are (nearly) on one line.
bool SampleNotCollinear(const OrbPoint p[4]);

// Centroids and inverse spreads of the DLT's two point sets.
struct DltNormalization {
    float cMx, cMy, cmx, cmy;
    float sMx, sMy, smx, smy;
};

// The symmetric 9 x 9 matrix LtL of the normalised DLT and its normalisation;
// false (nothing written) when count <= 0 or either set has no spread along
// an axis.
bool DltNormalMatrix(const OrbPoint *src, const OrbPoint *dst, int32_t count, float ltl[81], DltNormalization &norm);
// h from h0, the eigenvector of LtL's smallest eigenvalue (row-major 3 x 3):
// denormalised and scaled to h[8] = 1.
void DltFinish(const float h0[9], const DltNormalization &norm, float h[9]);

// Homography mapping src onto dst by the normalised DLT. Leaves h untouched
// when either set has no spread along an axis. Always returns 0.
KRetCode Homest2d(const OrbPoint *src, const OrbPoint *dst, int32_t count, float h[9], int32_t rotationFactor,
                  uint8_t *workspace);

// HypotDoubleRounded(a, b) (OrbHypot.h), without its integer work in nearly
// every case: the root of the exact sum of squares, taken in double, is
// within 2^-52 of the true length, as is the correctly rounded double; when
// the double value lies more than 2^-45 of itself away from every float
// rounding boundary, both round to the same float. Closer cases, zeros,
// subnormals and non-finite values take the exact computation.
float HypotF(float a, float b);

// Jacobi eigen-decomposition of the symmetric n × n matrix a (destroyed);
// eigenvalues w in decreasing order, eigenvectors as the rows of v. Runs the
// build JacobiKernel() chooses (OrbJacobi.h); both give the same w and v.
void JacobiEigen(float *a, int32_t n, float *w, float *v, int32_t rotationFactor, uint8_t *workspace);

// RANSAC iteration bound for the observed outlier ratio.
int32_t RansacUpdateIterations(int32_t modelPoints, int32_t iterations, float confidence, float outlierRatio);

} // namespace orb
