// The AVX2 sampling rounds a rotated coordinate t + f (f the point) of a far
// point as the integer part of t + (f + 1/2), one addition instead of the
// addition of the point and the rounding of halves away from zero, and those
// of near points with one addition of a signed constant. Checked here: both
// identities, the first at every place where either side can change, and the
// sampling against the plain build for steerings that put a pattern point one
// float step below, on and above a half, in the row-offset forms it picks by
// the image's height and stride.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "algo/regis/orb/OrbDescriptor.h"
#include "algo/regis/orb/OrbExtractBase.h"
#include "algo/regis/orb/OrbPattern.h"

namespace {

// Short and general rounding of the exact sum s (a double that holds it).
int32_t ShortRounding(double s) { return static_cast<int32_t>(static_cast<float>(s + 0.5)); }
int32_t GeneralRounding(double s) { return orb::RoundHalfAway(static_cast<float>(s)); }

// Both sides are non-decreasing step functions of the exact sum: the general
// one steps to n where fl(s) reaches n - 1/2, at the rounding boundary below
// n - 1/2; the short one where fl(s + 1/2) reaches n, at the boundary below n,
// less a half. Each n in [1, 2^22) is checked just below, on and just above
// both boundaries (for sums whose float is at least 0.5: the sampling's
// precondition).
TEST(OrbDescriptorRounding, ShortRoundingStepsWhereTheGeneralOneDoes)
{
    int64_t checked = 0;
    for (int32_t n = 1; n < (1 << 22); n++) {
        const float half = static_cast<float>(n) - 0.5f, whole = static_cast<float>(n);
        const double below[2] = {
            (static_cast<double>(std::nextafter(half, 0.0f)) + half) / 2,
            (static_cast<double>(std::nextafter(whole, 0.0f)) + whole) / 2 - 0.5,
        };
        // A step far smaller than the float spacing there, still exact in a
        // double next to the boundary.
        const double eps = std::ldexp(1.0, std::ilogb(static_cast<double>(n)) - 30);
        for (double b : below) {
            for (double s : {b - eps, b, b + eps}) {
                if (static_cast<float>(s) < 0.5f) {
                    continue;
                }
                ASSERT_EQ(ShortRounding(s), GeneralRounding(s)) << "n " << n << " sum " << s;
                checked++;
            }
        }
    }
    EXPECT_GT(checked, 6 * ((1 << 22) - 2));
}

#if defined(__x86_64__)
// Near the border the AVX2 sampling rounds halves away from zero by adding
// the largest float below one half, with the value's sign, and truncating:
// every float from 1/8 to 2^24 (below 1/8 the sum stays below one half; from
// 2^24 on floats are even integers), positive ones all, negative ones every
// third.
TEST(OrbDescriptorRounding, LargestFloatBelowAHalfRoundsHalvesAwayFromZero)
{
    const float justBelowHalf = 0.49999997f;
    ASSERT_EQ(justBelowHalf, std::nextafter(0.5f, 0.0f));
    uint32_t lo, hi;
    const float from = 0.125f, to = 16777216.0f;
    std::memcpy(&lo, &from, 4);
    std::memcpy(&hi, &to, 4);
    for (uint32_t bits = lo; bits <= hi; bits++) {
        for (uint32_t sign : {0u, 0x80000000u}) {
            if (sign != 0 && bits % 3 != 0) {
                continue;
            }
            const uint32_t b = bits | sign;
            float v;
            std::memcpy(&v, &b, 4);
            const int32_t got = static_cast<int32_t>(v + std::copysign(justBelowHalf, v));
            if (got != orb::RoundHalfAway(v)) {
                FAIL() << "value " << v << " rounds to " << got << ", not " << orb::RoundHalfAway(v);
            }
        }
    }
}

struct Steering {
    float c, s;
};

// Steerings that put rotated coordinate `axis` (0: column, 1: row) of pattern
// point i of the point (fx, fy) exactly on a half, and one float step of the
// stepped coefficient to either side.
std::vector<Steering> AroundAHalf(int i, int axis, float fx, float fy, double angle)
{
    const double x = kOrbPattern[i][0], y = kOrbPattern[i][1];
    double c = std::cos(angle), s = std::sin(angle);
    const double f = axis == 0 ? fx : fy;
    const double value = axis == 0 ? c * x - s * y + f : s * x + c * y + f;
    const double target = std::floor(value) + 0.5;
    std::vector<Steering> out;
    // Solve for s (column: c·x - s·y; row: s·x + c·y) and walk the float
    // steps of s around it until the plain rounding changes.
    const double coef = axis == 0 ? -y : x;
    if (coef == 0) {
        return out;
    }
    s = (target - f - (axis == 0 ? c * x : c * y)) / coef;
    const float cf = static_cast<float>(c);
    float sf = static_cast<float>(s);
    for (int k = 0; k < 8; k++) {
        sf = std::nextafter(sf, -2.0f);
    }
    for (int k = 0; k < 17; k++) {
        out.push_back({cf, sf});
        sf = std::nextafter(sf, 2.0f);
    }
    return out;
}

struct Geometry {
    int w, h, stride;
    const char *what;
};

// 16-bit row products (rows and stride below 2^15), a stride and a height
// past them (32-bit products), and a wide image where float steps are large.
const Geometry kGeometries[] = {
    {641, 479, 672, "the engine's size plus one column"},
    {200, 190, 40000, "stride past 2^15"},
    {170, 32769, 170, "height past 2^15"},
    {70001, 170, 70001, "wide: coarser float steps"},
};

TEST(OrbDescriptorRounding, SamplingAroundHalvesGivesTheReferenceBytes)
{
    if (!orb::DescribeAvx2Available()) {
        GTEST_SKIP() << "no AVX2 on this CPU: only the reference runs";
    }
    std::vector<float> px(kOrbPatternPoints), py(kOrbPatternPoints);
    for (int i = 0; i < kOrbPatternPoints; i++) {
        px[i] = static_cast<float>(kOrbPattern[i][0]);
        py[i] = static_cast<float>(kOrbPattern[i][1]);
    }
    uint64_t state = 0x2545F4914F6CDD1Dull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    };
    const int reach = 79;
    for (const Geometry &g : kGeometries) {
        std::vector<uint8_t> img(static_cast<size_t>(g.stride) * (g.h - 1) + g.w);
        for (uint8_t &b : img) {
            b = static_cast<uint8_t>(next());
        }
        // Far points, points near each border and outside, and a point that
        // is not on a whole pixel (the general rounding then applies).
        struct P {
            float x, y;
        };
        const P points[] = {{static_cast<float>(g.w / 2), static_cast<float>(g.h / 2)},
                            {static_cast<float>(g.w - 1 - reach), static_cast<float>(reach)},
                            {3, static_cast<float>(g.h / 2)},
                            {static_cast<float>(g.w / 2), static_cast<float>(g.h - 4)},
                            {-30, 40},
                            {static_cast<float>(g.w / 2) + 0.25f, static_cast<float>(g.h / 2)}};
        for (const P &p : points) {
            const bool whole = p.x == std::floor(p.x) && p.y == std::floor(p.y);
            const bool far = whole && p.x >= reach && p.y >= reach && p.x + reach < g.w && p.y + reach < g.h;
            for (int trial = 0; trial < 24; trial++) {
                const int i = static_cast<int>(next() % kOrbPatternPoints);
                const double angle = (next() % 100000) / 100000.0 * 2 * M_PI;
                for (const Steering st : AroundAHalf(i, trial % 2, p.x, p.y, angle)) {
                    alignas(32) int32_t cols[kOrbPatternPoints], rows[kOrbPatternPoints];
                    uint8_t want[64], got[64];
                    orb::DescribeRef(px.data(), py.data(), st.c, st.s, p.x, p.y, false, g.w, g.h, g.stride,
                                     img.data(), cols, rows, want);
                    for (bool asFar : {false, true}) {
                        if (asFar && !far) {
                            continue;
                        }
                        std::memset(got, 0xA5, sizeof(got));
                        orb::DescribeAvx2(px.data(), py.data(), st.c, st.s, p.x, p.y, asFar, g.w, g.h, g.stride,
                                          img.data(), cols, rows, got);
                        ASSERT_EQ(std::memcmp(want, got, 64), 0)
                            << g.what << " point " << p.x << "," << p.y << " pattern point " << i << " c=" << st.c
                            << " s=" << st.s << (asFar ? " far" : "");
                    }
                }
            }
        }
    }
}

#endif

} // namespace
