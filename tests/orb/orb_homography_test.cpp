// Homography estimation: the sample generator, sample selection, the DLT
// solver, the RANSAC loop and its iteration bound, and the match call that
// drives them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "OrbLogCapture.h"
#include "OrbTestSupport.h"
#include "algo/regis/orb/ORBExtractMatchHandle.h"
#include "algo/regis/orb/OrbDispatch.h"
#include "algo/regis/orb/OrbHypot.h"
#include "algo/regis/orb/OrbJacobi.h"

namespace {

using orb::OrbPoint;
using orbtest::Engine;
using orbtest::Frame;
using orbtest::LogCapture;

// Projects (x, y) through a row-major 3 x 3 homography in double precision. The tests below judge
// matrices from the solver, the RANSAC loop and the match call by where they send points, with
// this as the yardstick. There is no check of w, so a point on the line where w is 0 gives
// infinities or NaN.
void Map(const float h[9], double x, double y, double &u, double &v)
{
    double w = h[6] * x + h[7] * y + h[8];
    u = (h[0] * x + h[1] * y + h[2]) / w;
    v = (h[3] * x + h[4] * y + h[5]) / w;
}

// Rounding to whole pixels puts an error of up to half a pixel on each axis into the scenes built
// with this, which is why fits to them are compared with a tolerance. The result is unsigned, so h
// must keep the point at non-negative coordinates: -1 would wrap to a huge value.
OrbPoint MapPoint(const float h[9], OrbPoint p)
{
    double u, v;
    Map(h, p.x, p.y, u, v);
    return OrbPoint{static_cast<uint32_t>(std::lround(u)), static_cast<uint32_t>(std::lround(v))};
}

// Gives the difference of two homographies in pixels: the largest distance between the images of
// the four frame corners. Comparing entries would say little, since a change of 0.001 in h[2]
// moves a point by 0.001 pixels, while the same change in h[0] moves x = 640 by 0.64.
double MaxCornerError(const float a[9], const float b[9], double w, double h)
{
    double worst = 0;
    const double corners[4][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    for (const auto &c : corners) {
        double u1, v1, u2, v2;
        Map(a, c[0], c[1], u1, v1);
        Map(b, c[0], c[1], u2, v2);
        worst = std::max(worst, std::hypot(u1 - u2, v1 - v2));
    }
    return worst;
}

TEST(OrbRandom, FirstDrawsFromAllOnes)
{
    // NextRandom advances the state through its reference, so the second value also checks the
    // state left by the first draw. The selection tests start from this same state and depend on
    // the exact sequence.
    uint64_t s = ~0ull;
    EXPECT_EQ(orb::NextRandom(s), 130063605u);
    EXPECT_EQ(orb::NextRandom(s), 3133359004u);
}

TEST(OrbSelection, CollinearTriplesAreRejected)
{
    // Three points are on a line when the cross product of two sides is zero. For P0, P1, P3 in
    // the third set that is 100 * 0 - 0 * 200 = 0; moving P3 up by one pixel makes it 100 * 1 - 0
    // * 200 = 100, and the sample is accepted.
    const OrbPoint good[4] = {{0, 0}, {300, 0}, {0, 300}, {300, 300}};
    EXPECT_TRUE(orb::SampleNotCollinear(good));
    const OrbPoint line[4] = {{0, 0}, {100, 100}, {200, 200}, {0, 300}};  // P0, P1, P2 on a line
    EXPECT_FALSE(orb::SampleNotCollinear(line));
    const OrbPoint third[4] = {{0, 0}, {100, 0}, {0, 300}, {200, 0}};  // P3 on P0-P1
    EXPECT_FALSE(orb::SampleNotCollinear(third));
    const OrbPoint offByOne[4] = {{0, 0}, {100, 0}, {0, 300}, {200, 1}};  // tolerance is far below a pixel
    EXPECT_TRUE(orb::SampleNotCollinear(offByOne));
    const OrbPoint last[4] = {{0, 0}, {300, 0}, {0, 300}, {150, 150}};  // P3 on P1-P2
    EXPECT_FALSE(orb::SampleNotCollinear(last));
}

// Generator draws consumed by a selection, replayed by hand.
TEST(OrbSelection, FollowsTheGeneratorAndItsTests)
{
    std::vector<OrbPoint> a(8), b(8);
    for (int i = 0; i < 8; i++) {
        // Points 0 to 3 lie on one line, starting (100, 100), (400, 137), (700, 174), and 4 to 7
        // on a parallel one, so the collinearity test has samples to refuse. Different points are
        // far enough apart that a single draw is refused here only when it repeats an index.
        a[i] = OrbPoint{static_cast<uint32_t>(100 + 300 * (i % 4)), static_cast<uint32_t>(100 + 400 * (i / 4) + 37 * i)};
        b[i] = OrbPoint{a[i].x + 5, a[i].y + 3};
    }
    orb::PairSet set{a.data(), b.data(), 8};
    uint64_t state = ~0ull;
    OrbPoint sa[4], sb[4];
    ASSERT_EQ(orb::GetSelectionSet(sa, sb, set, state), RC_OK);
    // Replay: the first attempt whose four indices are distinct and far apart.
    uint64_t s = ~0ull;
    for (int attempt = 0; attempt < 100; attempt++) {
        uint32_t idx[4];
        int got = 0;
        bool ok = true;
        // A refused draw ends the attempt at once and the remaining indices are not drawn. This
        // has to match the selection draw for draw, or the two generator states drift apart.
        for (int k = 0; k < 4 && ok; k++) {
            uint32_t i = orb::NextRandom(s) % 8;
            for (int j = 0; j < got; j++) {
                // The distance runs from the A point of an earlier pair to the B point of the new
                // one, not between two A points. The limit of 20000 is a squared length, about 141
                // pixels.
                int dx = static_cast<int>(a[idx[j]].x) - static_cast<int>(b[i].x);
                int dy = static_cast<int>(a[idx[j]].y) - static_cast<int>(b[i].y);
                if (i == idx[j] || dx * dx + dy * dy < 20000) {
                    ok = false;
                }
            }
            if (ok) {
                idx[got++] = i;
            }
        }
        // The next attempt goes on from the current state; the generator is not rewound.
        if (!ok) {
            continue;
        }
        OrbPoint pa[4], pb[4];
        for (int k = 0; k < 4; k++) {
            pa[k] = a[idx[k]];
            pb[k] = b[idx[k]];
        }
        // Both sides must pass, since four good points in one image can still fall on a line in
        // the other.
        if (!orb::SampleNotCollinear(pa) || !orb::SampleNotCollinear(pb)) {
            continue;
        }
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(sa[k].x, pa[k].x);
            EXPECT_EQ(sa[k].y, pa[k].y);
            EXPECT_EQ(sb[k].x, pb[k].x);
        }
        // Equal states show that the selection used exactly as many draws as the replay, which
        // equal points alone would not prove.
        EXPECT_EQ(state, s);
        return;
    }
    FAIL() << "no sample in the replay";
}

TEST(OrbSelection, PointsTooCloseNeverFormASample)
{
    // Every A point is within 141 pixels of every other pair's B point.
    std::vector<OrbPoint> a = {{100, 100}, {150, 120}, {120, 160}, {170, 170}, {130, 130}};
    // With b equal to a the widest gap is from (100, 100) to (170, 170), 70 * 70 + 70 * 70 = 9800,
    // well below 20000. No second index can be accepted, so the selection has to give up with an
    // error and not loop forever.
    std::vector<OrbPoint> b = a;
    orb::PairSet set{a.data(), b.data(), 5};
    uint64_t state = ~0ull;
    OrbPoint sa[4], sb[4];
    LogCapture &log = LogCapture::Get();
    log.Clear();
    EXPECT_EQ(orb::GetSelectionSet(sa, sb, set, state), RC_Error);
    EXPECT_TRUE(log.Has("Ransac GetSelectionSet failed"));
}

TEST(OrbDlt, RecoversAKnownHomography)
{
    const float truth[9] = {1.02f, 0.05f, 12.0f, -0.04f, 0.98f, -7.0f, 1e-5f, -2e-5f, 1.0f};
    std::vector<OrbPoint> src, dst;
    for (uint32_t y = 50; y < 500; y += 90) {
        for (uint32_t x = 40; x < 640; x += 110) {
            src.push_back({x, y});
            dst.push_back(MapPoint(truth, {x, y}));
        }
    }
    float h[9] = {0};
    // The solver works in caller memory, sized here at 80 bytes per pair. These 30 pairs give 2400
    // bytes, so the four-pair call below can reuse the buffer.
    std::vector<uint8_t> ws(src.size() * 80, 0);
    ASSERT_EQ(orb::Homest2d(src.data(), dst.data(), static_cast<int32_t>(src.size()), h, 30, ws.data()), RC_OK);
    // An exact comparison is right here because the matrix comes back scaled to a last entry of 1.
    EXPECT_EQ(h[8], 1.0f);
    // The targets were rounded to whole pixels, so the true matrix can only be recovered
    // approximately.
    EXPECT_LT(MaxCornerError(h, truth, 640, 480), 1.0);
    // Four points are fitted exactly (up to single precision).
    const OrbPoint s4[4] = {{10, 10}, {600, 30}, {40, 450}, {620, 470}};
    const OrbPoint d4[4] = {{20, 15}, {590, 20}, {60, 440}, {630, 480}};
    ASSERT_EQ(orb::Homest2d(s4, d4, 4, h, 2, ws.data()), RC_OK);
    // Four pairs give eight equations for the eight free entries, so the matrix has to reproduce
    // its own targets. The 0.05 leaves room for single precision only.
    for (int i = 0; i < 4; i++) {
        double u, v;
        Map(h, s4[i].x, s4[i].y, u, v);
        EXPECT_NEAR(u, d4[i].x, 0.05);
        EXPECT_NEAR(v, d4[i].y, 0.05);
    }
}

TEST(OrbDlt, NoSpreadLeavesTheMatrixUntouched)
{
    const OrbPoint s[4] = {{10, 10}, {10, 200}, {10, 300}, {10, 400}};  // no spread in x
    const OrbPoint d[4] = {{20, 15}, {590, 20}, {60, 440}, {630, 480}};
    // The value 3 marks the matrix as unwritten. RC_OK therefore does not promise a result: a
    // caller must put something usable into h beforehand or detect this case itself.
    float h[9] = {3, 3, 3, 3, 3, 3, 3, 3, 3};
    uint8_t ws[512] = {0};
    EXPECT_EQ(orb::Homest2d(s, d, 4, h, 2, ws), RC_OK);
    // Swapping the arguments puts the flat point set on the destination side, which must be caught
    // as well.
    EXPECT_EQ(orb::Homest2d(d, s, 4, h, 2, ws), RC_OK);
    for (float v : h) {
        EXPECT_EQ(v, 3.0f);
    }
}

TEST(OrbJacobi, DecomposesASymmetricMatrix)
{
    std::mt19937 rng(3);
    float a[81], orig[81];
    for (int i = 0; i < 9; i++) {
        for (int j = i; j < 9; j++) {
            float v = static_cast<float>(static_cast<int>(rng() % 200) - 100) / 10.0f;
            // One value goes to both mirrored places, so the matrix is exactly symmetric. The seed
            // is fixed, so every run decomposes the same matrix.
            a[i * 9 + j] = a[j * 9 + i] = v;
        }
    }
    // The check below needs the matrix as it went in, so it is saved before the writable a is
    // handed over.
    std::memcpy(orig, a, sizeof(a));
    float w[9], v[81];
    uint8_t ws[256];
    orb::JacobiEigen(a, 9, w, v, 30, ws);
    for (int k = 0; k < 9; k++) {
        if (k > 0) {
            // Eigenvalues must come in descending order, so the vector of the smallest one is the
            // last row.
            EXPECT_GE(w[k - 1], w[k]);
        }
        // A v_k = w_k v_k for the eigenvector stored as row k.
        for (int i = 0; i < 9; i++) {
            double s = 0;
            for (int j = 0; j < 9; j++) {
                s += orig[i * 9 + j] * v[k * 9 + j];
            }
            EXPECT_NEAR(s, w[k] * v[k * 9 + i], 1e-3) << "eigenpair " << k;
        }
    }
}

// The rotation lengths of the Jacobi steps equal the correctly rounded
// double length rounded to float (HypotDoubleRounded, checked on its own in
// orb_hypot_test): lengths of every magnitude, exponent gaps where the
// squares no longer add exactly, lengths next to float rounding boundaries
// (the cases handed to the exact computation), Pythagorean lengths that are
// exact boundaries, and the special values.
class OrbHypot : public testing::TestWithParam<float (*)(float, float)> {};

TEST_P(OrbHypot, RotationLengthIsTheRoundedHypot)
{
    float (*const hypotF)(float, float) = GetParam();
    auto want = [](float a, float b) { return orb::HypotDoubleRounded(a, b); };
    // Comparing bytes is stricter than ==: it tells -0 from +0, and it accepts a NaN only if the
    // bits agree.
    auto same = [](float x, float y) { return std::memcmp(&x, &y, sizeof(x)) == 0; };
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> expo(-60, 60), gap(0, 30);
    for (int i = 0; i < 400000; i++) {
        const float a = std::ldexp(unit(rng), expo(rng));
        // Dividing the exponent by 4 and subtracting a gap of 0 to 30 gives b exponents from -45
        // to 15, against -60 to 60 for a. That yields both close magnitudes and pairs where one
        // value hardly matters.
        const float b = std::ldexp(unit(rng), expo(rng) / 4 - gap(rng));
        ASSERT_TRUE(same(hypotF(a, b), want(a, b))) << a << " " << b;
        ASSERT_TRUE(same(hypotF(b, a), want(b, a))) << b << " " << a;
    }
    // sqrt(1 + y^2) sweeps past the boundary 1 + 2^-24 between 1 and its
    // successor: y near 2^-11.5.
    float y = 0x1.6a09e6p-12f;
    for (int i = 0; i < 200000; i++) {
        // One step to the next float at a time. A step is 2^-35 in this range, so 200000 of them
        // move y only from about 3.45e-4 to 3.51e-4, close around the boundary.
        y = std::nextafter(y, 1.0f);
        ASSERT_TRUE(same(hypotF(1.0f, y), want(1.0f, y))) << y;
        ASSERT_TRUE(same(hypotF(-3.0f, 3.0f * y), want(-3.0f, 3.0f * y))) << y;
    }
    // 20k, 21k, 29k with 29k odd between 2^24 and 2^25: the length is exactly
    // halfway between two floats.
    for (uint32_t k = 578525; k < 578525 + 2000; k += 2) {
        // 20^2 + 21^2 = 841 = 29^2. The first k gives 29k = 16777225, just above 2^24, where
        // floats hold only even integers, so an odd length is a tie. The step of 2 keeps k odd.
        // Both inputs stay below 2^24 and convert to float exactly.
        const float a = static_cast<float>(20 * k), b = static_cast<float>(21 * k);
        ASSERT_TRUE(same(hypotF(a, b), want(a, b))) << k;
    }
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The list holds both zeros, subnormals, the smallest normal and the largest finite float, so
    // pairs of it cover underflow and overflow as well as infinities.
    const float specials[] = {0.0f, -0.0f, 1e-45f, 1e-40f, 1.17549435e-38f, 3.4028235e38f, inf, -inf, 1.0f, -2.5f};
    for (float a : specials) {
        for (float b : specials) {
            ASSERT_TRUE(same(hypotF(a, b), want(a, b))) << a << " " << b;
        }
        // The hypotenuse of an infinity and a NaN is infinity under the C standard, so a NaN
        // result is demanded only for finite a.
        EXPECT_TRUE(std::isnan(hypotF(a, nan)) || std::isinf(a));
    }
}
// Runs the whole test once for each of the two functions, so both are held to the same bits.
INSTANTIATE_TEST_SUITE_P(Builds, OrbHypot, testing::Values(&orb::HypotF, &orb::HypotFFast));

// The arguments are the sample size, the current limit, the wanted confidence and the share of
// outliers. With half the pairs wrong, a sample of four is clean with chance 0.5^4 = 1/16, which
// leads to the 118 below.
TEST(OrbRansac, IterationBound)
{
    EXPECT_EQ(orb::RansacUpdateIterations(4, 150, 0.9995f, 0.0f), 0);   // every pair an inlier
    EXPECT_EQ(orb::RansacUpdateIterations(4, 150, 0.9995f, 1.0f), 150);  // no information
    const int32_t half = orb::RansacUpdateIterations(4, 150, 0.9995f, 0.5f);
    // ln(0.0005) / ln(1 - 0.5^4) = 117.8
    EXPECT_EQ(half, 118);
    // The formula would ask for 118 rounds again, but the limit passed in is 50 and may only
    // shrink.
    EXPECT_EQ(orb::RansacUpdateIterations(4, 50, 0.9995f, 0.5f), 50);  // never raised
    EXPECT_EQ(orb::RansacUpdateIterations(4, 150, 2.0f, -1.0f), 0);    // clamped
}

// a[i] and b[i] form a pair, so both vectors must keep the same length and order.
struct Scene {
    std::vector<OrbPoint> a, b;
};

// Inliers of `truth` on a grid plus outliers shifted far away.
Scene MakeScene(const float truth[9], int outliers, uint32_t seed)
{
    Scene s;
    std::mt19937 rng(seed);
    for (uint32_t y = 40; y < 470; y += 45) {
        for (uint32_t x = 30; x < 620; x += 55) {
            // Ten rows of eleven points, 110 pairs. The random offset of 0 to 6 pixels breaks up
            // the exact lines of the grid, which would otherwise make many samples collinear.
            OrbPoint p{x + static_cast<uint32_t>(rng() % 7), y + static_cast<uint32_t>(rng() % 7)};
            s.a.push_back(p);
            s.b.push_back(MapPoint(truth, p));
        }
    }
    for (int i = 0; i < outliers; i++) {
        // The same pair can be drawn twice, so outliers is an upper bound on the pairs that are
        // spoiled. Tests may count on at least size - outliers good pairs, not on an exact number.
        size_t k = rng() % s.a.size();
        // The remainder keeps the point inside 640 x 480. For a point that was inside, one shift
        // of 100 to 399 still moves x by at least 100 pixels after wrapping, since 399 - 640 =
        // -241.
        s.b[k].x = (s.b[k].x + 100 + rng() % 300) % 640;
        s.b[k].y = (s.b[k].y + 100 + rng() % 200) % 480;
    }
    return s;
}

// ---- the fast Jacobi build against the plain one ----------------------------

// Selects a build for the length of a scope.
struct ForceJacobiReference {
    explicit ForceJacobiReference(bool force) { orb::SetJacobiForceReference(force); }
    // The destructor switches forcing off and does not restore an earlier value, so two of these
    // must not be nested. Being a destructor, it also runs when a fatal assertion leaves the scope
    // early.
    ~ForceJacobiReference() { orb::SetJacobiForceReference(false); }
};

// n counts floats, not bytes. Equality is bit for bit, so -0 and +0 count as different.
bool SameBytes(const float *x, const float *y, size_t n) { return std::memcmp(x, y, n * sizeof(float)) == 0; }

TEST(OrbJacobiBuilds, FastIsTheDefaultUnlessForced)
{
    // The environment can force the plain build for the whole process, so the expected default is
    // read from it and the test holds either way.
    const bool forced = orb::EnvForcesReference();
    EXPECT_EQ(orb::JacobiKernel(), forced ? &orb::JacobiEigenRef : &orb::JacobiEigenFast);
    {
        ForceJacobiReference ref(true);
        EXPECT_EQ(orb::JacobiKernel(), &orb::JacobiEigenRef);
    }
}

// Symmetric 9 x 9 matrices of several kinds: eigenvalues and eigenvectors of
// both builds agree in every bit. Small integers give ties between maxima and
// equal diagonal entries (a zero half-difference); the diagonal and zero
// matrices stop before the first rotation.
TEST(OrbJacobiBuilds, SameEigenpairsOnSymmetricMatrices)
{
    enum Kind { kSmallInts, kWideMagnitudes, kGaussian, kDiagonal, kZero, kRankTwo };
    std::mt19937 rng(11);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_int_distribution<int> small(-3, 3), expo(-30, 30);
    for (Kind kind : {kSmallInts, kWideMagnitudes, kGaussian, kDiagonal, kZero, kRankTwo}) {
        for (int rep = 0; rep < 300; rep++) {
            float a[81] = {0};
            float u[9], z[9];
            for (int i = 0; i < 9; i++) {
                // u and z are drawn for every kind, though only the rank-two matrices u u^T + z
                // z^T use them.
                u[i] = gauss(rng);
                z[i] = gauss(rng);
            }
            for (int i = 0; i < 9; i++) {
                for (int j = i; j < 9; j++) {
                    float val = 0.0f;
                    switch (kind) {
                    case kSmallInts: val = static_cast<float>(small(rng)); break;
                    case kWideMagnitudes: val = std::ldexp(gauss(rng), expo(rng)); break;
                    case kGaussian: val = gauss(rng); break;
                    case kDiagonal: val = i == j ? gauss(rng) : 0.0f; break;
                    case kZero: break;
                    case kRankTwo: val = u[i] * u[j] + z[i] * z[j]; break;
                    }
                    a[i * 9 + j] = a[j * 9 + i] = val;
                }
            }
            // These are the two values the tests pass to the solver: 2 for samples of four pairs
            // and 30 for fits over a whole set.
            for (int32_t factor : {2, 30}) {
                float a1[81], a2[81], w1[9], w2[9], v1[81], v2[81];
                uint8_t ws[256] = {0};
                // Each build gets its own copy, so nothing the first one writes into its matrix
                // can reach the second.
                std::memcpy(a1, a, sizeof(a));
                std::memcpy(a2, a, sizeof(a));
                orb::JacobiEigenRef(a1, 9, w1, v1, factor, ws);
                orb::JacobiEigenFast(a2, 9, w2, v2, factor, ws);
                ASSERT_TRUE(SameBytes(w1, w2, 9)) << "kind " << kind << " rep " << rep << " factor " << factor;
                ASSERT_TRUE(SameBytes(v1, v2, 81)) << "kind " << kind << " rep " << rep << " factor " << factor;
            }
        }
    }
}

// Other sizes go to the plain build unchanged.
TEST(OrbJacobiBuilds, OtherSizesTakeThePlainBuild)
{
    std::mt19937 rng(5);
    for (int32_t n : {2, 5, 12}) {
        std::vector<float> a(n * n), a1, a2;
        for (int32_t i = 0; i < n; i++) {
            for (int32_t j = i; j < n; j++) {
                a[i * n + j] = a[j * n + i] = static_cast<float>(static_cast<int>(rng() % 41) - 20) / 4.0f;
            }
        }
        a1 = a2 = a;
        std::vector<float> w1(n), w2(n), v1(n * n), v2(n * n);
        // The scratch need grows with n: 16 * 12 + 8 = 200 bytes for the largest size here.
        std::vector<uint8_t> ws(16 * n + 8, 0);
        orb::JacobiEigenRef(a1.data(), n, w1.data(), v1.data(), 30, ws.data());
        orb::JacobiEigenFast(a2.data(), n, w2.data(), v2.data(), 30, ws.data());
        EXPECT_TRUE(SameBytes(w1.data(), w2.data(), n)) << n;
        EXPECT_TRUE(SameBytes(v1.data(), v2.data(), n * n)) << n;
    }
}

// Scenes for the solver: inliers of a homography with outliers, and pairs
// scattered at random over the frame.
struct PairScene {
    const char *name;
    std::vector<OrbPoint> a, b;
};

// Builds ten scenes: two homographies with three outlier counts, then four sets of 150 unrelated
// pairs. The seeds are fixed, so both builds and every run see the same data.
std::vector<PairScene> SolverScenes()
{
    std::vector<PairScene> out;
    const float turn[9] = {0.99f, -0.06f, 25.0f, 0.06f, 0.99f, -18.0f, 0, 0, 1};
    const float persp[9] = {1.02f, 0.05f, 12.0f, -0.04f, 0.98f, -7.0f, 1e-5f, -2e-5f, 1.0f};
    int seed = 1;
    for (const float *truth : {turn, persp}) {
        for (int outliers : {0, 20, 60}) {
            Scene s = MakeScene(truth, outliers, static_cast<uint32_t>(seed++));
            out.push_back({"homography with outliers", s.a, s.b});
        }
    }
    std::mt19937 rng(77);
    for (int rep = 0; rep < 4; rep++) {
        PairScene s{"random pairs", {}, {}};
        for (int i = 0; i < 150; i++) {
            s.a.push_back({static_cast<uint32_t>(rng() % 640), static_cast<uint32_t>(rng() % 480)});
            s.b.push_back({static_cast<uint32_t>(rng() % 640), static_cast<uint32_t>(rng() % 480)});
        }
        out.push_back(s);
    }
    return out;
}

// Every sample the generator draws from the scenes, and the refinement over
// whole scenes, give the same matrix bits with either build.
TEST(OrbJacobiBuilds, SameMatrixForEverySampleAndRefinement)
{
    int compared = 0;
    for (const PairScene &sc : SolverScenes()) {
        // PairSet holds writable pointers, hence the casts. Here the set is only sampled and
        // fitted; the estimation reorders its pairs, so the test after this one gives it copies.
        orb::PairSet set{const_cast<OrbPoint *>(sc.a.data()), const_cast<OrbPoint *>(sc.b.data()),
                         static_cast<int32_t>(sc.a.size())};
        std::vector<uint8_t> ws(sc.a.size() * 80, 0);
        uint64_t state = ~0ull;
        // The state lives outside the loop, so each round continues the sequence and draws a new
        // sample.
        for (int it = 0; it < 300; it++) {
            OrbPoint sa[4], sb[4];
            if (orb::GetSelectionSet(sa, sb, set, state) != RC_OK) {
                break;
            }
            float h1[9] = {0}, h2[9] = {0};
            {
                // The inner scope ends before the second solve, which then runs with the default
                // build. If the environment forces the plain build, both solves use it and the
                // comparison shows nothing.
                ForceJacobiReference ref(true);
                orb::Homest2d(sa, sb, 4, h1, 2, ws.data());
            }
            orb::Homest2d(sa, sb, 4, h2, 2, ws.data());
            ASSERT_TRUE(SameBytes(h1, h2, 9)) << sc.name << " sample " << it;
            compared++;
        }
        float h1[9] = {0}, h2[9] = {0};
        {
            ForceJacobiReference ref(true);
            orb::Homest2d(sc.a.data(), sc.b.data(), set.n, h1, 30, ws.data());
        }
        orb::Homest2d(sc.a.data(), sc.b.data(), set.n, h2, 30, ws.data());
        EXPECT_TRUE(SameBytes(h1, h2, 9)) << sc.name << " refinement";
    }
    // Ten scenes with 300 rounds allow at most 3000 samples. The bound keeps the test from passing
    // on early breaks alone.
    EXPECT_GT(compared, 2000);  // the scenes did yield samples
}

// The whole estimation: same matrix, same inliers in the same order.
TEST(OrbJacobiBuilds, SameRansacResult)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    for (const PairScene &sc : SolverScenes()) {
        for (float threshold : {16.0f, 255.0f}) {
            // The estimation moves the inliers to the front of the arrays and shrinks set.n, so
            // each build needs its own copy of the pairs.
            std::vector<OrbPoint> a[2] = {sc.a, sc.a}, b[2] = {sc.b, sc.b};
            float h[2][9];
            int32_t n[2];
            KRetCode rc[2];
            for (int build = 0; build < 2; build++) {
                ForceJacobiReference ref(build == 0);
                std::vector<uint8_t> scratch(sc.a.size() * 80, 0);
                orb::PairSet set{a[build].data(), b[build].data(), static_cast<int32_t>(sc.a.size())};
                std::fill(h[build], h[build] + 9, 0.0f);
                // The three parameters are the iteration limit, the inlier threshold and the
                // confidence. The threshold is a squared pixel distance, so 16 allows 4 pixels and
                // 255 just under 16.
                rc[build] = e.handle->RansacEstimationFov(set, h[build], {150, threshold, 0.9995f}, scratch.data());
                // The refinement uses the set as the estimation left it, so it fits the inliers
                // only.
                if (rc[build] == RC_OK) {
                    e.handle->RefineHomography(set, h[build], scratch.data());
                }
                n[build] = set.n;
            }
            ASSERT_EQ(rc[0], rc[1]) << sc.name;
            ASSERT_EQ(n[0], n[1]) << sc.name;
            EXPECT_TRUE(SameBytes(h[0], h[1], 9)) << sc.name << " threshold " << threshold;
            // Only the first n entries are the result; the order counts because it decides the
            // order of the sums in the refinement.
            EXPECT_EQ(std::memcmp(a[0].data(), a[1].data(), n[0] * sizeof(OrbPoint)), 0) << sc.name;
            EXPECT_EQ(std::memcmp(b[0].data(), b[1].data(), n[0] * sizeof(OrbPoint)), 0) << sc.name;
        }
    }
}

TEST(OrbRansac, FindsTheInliersDespiteOutliers)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    const float truth[9] = {0.99f, -0.06f, 25.0f, 0.06f, 0.99f, -18.0f, 0, 0, 1};
    for (int outliers : {0, 20, 60}) {
        Scene s = MakeScene(truth, outliers, 5 + outliers);
        std::vector<uint8_t> scratch(s.a.size() * 80, 0);
        orb::PairSet set{s.a.data(), s.b.data(), static_cast<int32_t>(s.a.size())};
        float h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        ASSERT_EQ(e.handle->RansacEstimationFov(set, h, {150, 255.0f, 0.9995f}, scratch.data()), RC_OK);
        const int32_t inliers = set.n;
        // With 110 pairs and 20 outliers at least 90 must survive. More is fine, since an index
        // may have been spoiled twice.
        EXPECT_GE(inliers, static_cast<int32_t>(s.a.size()) - outliers) << outliers;
        EXPECT_LE(inliers, static_cast<int32_t>(s.a.size()));
        for (int32_t i = 0; i < inliers; i++) {
            double u, v;
            Map(h, set.a[i].x, set.a[i].y, u, v);
            // The returned h has to be the matrix the inliers were chosen with, so each kept pair
            // must meet the threshold under it.
            EXPECT_LE((u - set.b[i].x) * (u - set.b[i].x) + (v - set.b[i].y) * (v - set.b[i].y), 255.0);
        }
        ASSERT_EQ(e.handle->RefineHomography(set, h, scratch.data()), RC_OK);
        // The winning matrix fits only four rounded points. Refitting over the whole inlier set
        // averages the rounding out, so the tight bound is checked after this step and not before.
        EXPECT_LT(MaxCornerError(h, truth, 640, 480), 1.0) << outliers;
    }
}

TEST(OrbRansac, SameInputSameMatrix)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    const float truth[9] = {1.01f, 0.02f, -9.0f, -0.02f, 1.0f, 14.0f, 0, 0, 1};
    float first[9];
    for (int run = 0; run < 2; run++) {
        // The scene is rebuilt from its seed because the first run reordered the pairs. The handle
        // is the same in both runs, so no generator state may carry over between calls.
        Scene s = MakeScene(truth, 30, 9);
        std::vector<uint8_t> scratch(s.a.size() * 80, 0);
        orb::PairSet set{s.a.data(), s.b.data(), static_cast<int32_t>(s.a.size())};
        float h[9] = {0};
        ASSERT_EQ(e.handle->RansacEstimationFov(set, h, {150, 255.0f, 0.9995f}, scratch.data()), RC_OK);
        if (run == 0) {
            std::memcpy(first, h, sizeof(h));
        } else {
            EXPECT_EQ(std::memcmp(first, h, sizeof(h)), 0);
        }
    }
}

TEST(OrbRansac, FourPairsNeverWinAndStayInPlace)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    std::vector<OrbPoint> a = {{10, 10}, {600, 30}, {40, 450}, {620, 470}};
    std::vector<OrbPoint> b = {{20, 15}, {590, 20}, {60, 440}, {630, 480}};
    std::vector<uint8_t> scratch(4 * 80, 0);
    orb::PairSet set{a.data(), b.data(), 4};
    float h[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    // A set of just four pairs produces no winner. The call still returns RC_OK, keeps the four
    // pairs and leaves h unwritten, so the matrix must come from the refinement that follows.
    ASSERT_EQ(e.handle->RansacEstimationFov(set, h, {150, 255.0f, 0.9995f}, scratch.data()), RC_OK);
    EXPECT_EQ(set.n, 4);
    EXPECT_EQ(h[0], 7.0f);  // never written
    EXPECT_EQ(a[1].x, 600u);
    ASSERT_EQ(e.handle->RefineHomography(set, h, scratch.data()), RC_OK);
    for (int i = 0; i < 4; i++) {
        double u, v;
        Map(h, a[i].x, a[i].y, u, v);
        EXPECT_NEAR(u, b[i].x, 0.05);
        EXPECT_NEAR(v, b[i].y, 0.05);
    }
}

// ---- through the match call --------------------------------------------------

void Descriptor(uint8_t *d, uint32_t seed, int flips)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < 64; i++) {
        d[i] = static_cast<uint8_t>(rng());
    }
    // Flips the lowest bits in order: 9 flips invert byte 0 and bit 0 of byte 1. Two descriptors
    // from one seed, one of them unflipped, therefore differ in exactly flips bits, while
    // different seeds differ in about half of the 512.
    for (int b = 0; b < flips; b++) {
        d[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
    }
}

TEST(OrbMatchHomography, ReturnsTheRefinedMatrixAndTheInliers)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    const float truth[9] = {1.0f, 0.0f, 30.0f, 0.0f, 1.0f, -20.0f, 0, 0, 1};
    Frame t, f;
    uint32_t n = 0;
    for (uint32_t y = 40; y < 440; y += 50) {
        for (uint32_t x = 40; x < 600; x += 60) {
            // The 20 added to y makes up for the shift of -20 in truth, so the mapped points stay
            // inside the frame: (40, 60) goes to (70, 40).
            t.points[n] = FeaturePointInfo{x, y + 20, 2000000, {}};
            OrbPoint m = MapPoint(truth, {x, y + 20});
            f.points[n] = FeaturePointInfo{m.x, m.y, 2000000, {}};
            Descriptor(&t.desc[n * 64], 1000 + n, 0);
            Descriptor(&f.desc[n * 64], 1000 + n, static_cast<int>(n % 9));
            n++;
        }
    }
    // Three wrong pairs: descriptors that agree but positions that do not
    // (still inside the search window, so each keeps its partner).
    for (uint32_t k : {3u, 17u, 40u}) {
        f.points[k].x += 100;
    }
    t.num = f.num = n;
    std::vector<MatchResult> results;
    ORBMatchProcessParam p = orbtest::MatchParam(t, f, results);
    ASSERT_EQ(ORBMatchAlgoProcess(e.handle, &p, sizeof(p)), RC_OK);
    // The grid has 8 rows of 10 points, 80 pairs, and the three moved by 100 pixels must be
    // dropped, which leaves 77.
    EXPECT_EQ(p.matchResultNum, n - 3);
    // The shift is a whole number of pixels, so the points carry no rounding error and the bound
    // can be far tighter than in the scenes above.
    EXPECT_LT(MaxCornerError(p.hMatrix, truth, 640, 480), 0.01);
    for (uint64_t i = 0; i < p.matchResultNum; i++) {
        const MatchResult &r = results[i];
        EXPECT_EQ(r.fixedFeaturePointInfo.x, r.targetFeaturePointInfo.x + 30);
        // The 20 is added on the fixed side because the coordinates are unsigned and a negative
        // difference would wrap.
        EXPECT_EQ(r.fixedFeaturePointInfo.y + 20, r.targetFeaturePointInfo.y);
    }
}

// With no winning sample the four best candidates go to the refinement; when
// those four are degenerate the refinement writes nothing, and the caller must
// then receive the identity rather than an unwritten matrix.
TEST(OrbMatchHomography, RegressionNoWinnerAndDegenerateRefinementGiveIdentity)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    Frame t, f;
    // Best four candidates (fewest flipped bits): target points on one
    // vertical line, so the refinement over them has no spread in x.
    const uint32_t tx[8] = {300, 300, 300, 300, 40, 620, 80, 560};
    const uint32_t ty[8] = {20, 160, 300, 440, 60, 90, 400, 380};
    const uint32_t fx[8] = {420, 180, 470, 150, 200, 450, 250, 400};
    const uint32_t fy[8] = {130, 40, 420, 310, 200, 230, 230, 220};
    for (uint32_t i = 0; i < 8; i++) {
        t.points[i] = FeaturePointInfo{tx[i], ty[i], 2000000, {}};
        f.points[i] = FeaturePointInfo{fx[i], fy[i], 2000000, {}};
        Descriptor(&t.desc[i * 64], 500 + i, 0);
        // Pair i differs in exactly i bits, which ranks the candidates 0 to 7. The first four,
        // with target x = 300, are therefore the best four.
        Descriptor(&f.desc[i * 64], 500 + i, static_cast<int>(i));
    }
    t.num = f.num = 8;
    std::vector<MatchResult> results;
    ORBMatchProcessParam p = orbtest::MatchParam(t, f, results);
    for (float &v : p.hMatrix) {
        // Filled with a value that is neither zero nor part of the identity, so a matrix that was
        // never written cannot pass the check below.
        v = -3.0f;
    }
    ASSERT_EQ(ORBMatchAlgoProcess(e.handle, &p, sizeof(p)), RC_OK);
    // Four results mean that no sample won and the fallback was taken. Without this check, changed
    // points or a changed generator could make the test pass through a different path.
    ASSERT_EQ(p.matchResultNum, 4u) << "a sample won: the scene no longer shows the case";
    const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(p.hMatrix[i], id[i]) << i;
    }
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(results[i].targetFeaturePointInfo.x, 300u);
        EXPECT_EQ(results[i].fixedFeaturePointInfo.x, fx[i]);
    }
}

TEST(OrbMatchHomography, SelectionFailureIsAnError)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    Frame t, f;
    for (uint32_t i = 0; i < 6; i++) {
        // The points are packed closely: the widest gap, from target 0 to fixed point 5, is 52^2 +
        // 36^2 = 4000, below the 20000 a sample needs. The matches are found, but no sample can be
        // drawn.
        t.points[i] = FeaturePointInfo{100 + 10 * i, 100 + 7 * i, 2000000, {}};
        f.points[i] = FeaturePointInfo{102 + 10 * i, 101 + 7 * i, 2000000, {}};
        Descriptor(&t.desc[i * 64], 700 + i, 0);
        Descriptor(&f.desc[i * 64], 700 + i, 1);
    }
    t.num = f.num = 6;
    std::vector<MatchResult> results;
    ORBMatchProcessParam p = orbtest::MatchParam(t, f, results);
    // Both outputs start with marker values, because a failed call must hand back neither a matrix
    // nor a count.
    p.hMatrix[0] = 8.0f;
    p.matchResultNum = 3;
    LogCapture &log = LogCapture::Get();
    log.Clear();
    EXPECT_EQ(ORBMatchAlgoProcess(e.handle, &p, sizeof(p)), RC_Error);
    EXPECT_TRUE(log.Has("RansacEstimationFov failed"));
    EXPECT_EQ(p.hMatrix[0], 8.0f);
    EXPECT_EQ(p.matchResultNum, 3u);
}

TEST(OrbMatchHomography, NullResultsAreRefusedBeforeWriting)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    Frame t, f;
    for (uint32_t i = 0; i < 6; i++) {
        // These points lie on one line, so reaching the sample selection would end in RC_Error.
        // Getting RC_InvalidArgument instead shows that the missing result array is noticed before
        // that.
        t.points[i] = FeaturePointInfo{50 + 100 * i, 50 + 80 * i, 2000000, {}};
        f.points[i] = FeaturePointInfo{55 + 100 * i, 52 + 80 * i, 2000000, {}};
        Descriptor(&t.desc[i * 64], 900 + i, 0);
        Descriptor(&f.desc[i * 64], 900 + i, 1);
    }
    t.num = f.num = 6;
    std::vector<MatchResult> results;
    ORBMatchProcessParam p = orbtest::MatchParam(t, f, results);
    p.matchResults = nullptr;
    p.hMatrix[0] = 8.0f;
    EXPECT_EQ(ORBMatchAlgoProcess(e.handle, &p, sizeof(p)), RC_InvalidArgument);
    EXPECT_EQ(p.hMatrix[0], 8.0f);
}

} // namespace
