// The image kernels of the engine (grey-level histogram, equalisation table
// mapping, warp row offsets, RANSAC scoring errors): every vector build
// against the plain build, byte for byte, on odd lengths, misaligned
// pointers and extreme inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OrbKernelVariants.h"
#include "algo/regis/orb/OrbDispatch.h"
#include "algo/regis/orb/OrbEqualize.h"
#include "algo/regis/orb/OrbRansacScore.h"
#include "algo/regis/orb/OrbWarp.h"
#include "qomod_platform/fault.h"

namespace {

using orb::OrbPoint;

template <typename Fn>
using Build = orbtest::KernelBuild<Fn>;

// The builds this machine can run, the plain one first.
std::vector<Build<orb::ApplyLutFn>> LutBuilds()
{
    std::vector<Build<orb::ApplyLutFn>> out = {{"reference", &orb::ApplyLutRef}};
#if defined(__x86_64__)
    if (orb::ApplyLutAvx2Available()) {
        out.push_back({"avx2", &orb::ApplyLutAvx2});
    }
#elif defined(__aarch64__)
    out.push_back({"neon", &orb::ApplyLutNeon});
#endif
    return out;
}

std::vector<Build<orb::WarpRowFn>> WarpBuilds()
{
    std::vector<Build<orb::WarpRowFn>> out = {{"reference", &orb::WarpRowRef}};
#if defined(__x86_64__)
    if (orb::WarpAvx2Available()) {
        out.push_back({"avx2", &orb::WarpRowAvx2});
    }
#elif defined(__aarch64__)
    out.push_back({"neon", &orb::WarpRowNeon});
#endif
    return out;
}

std::vector<Build<orb::SampleErrorsFn>> ErrorBuilds()
{
    std::vector<Build<orb::SampleErrorsFn>> out = {{"reference", &orb::SampleErrorsRef}};
#if defined(__x86_64__)
    if (orb::CpuHasAvx2()) {
        out.push_back({"avx2", &orb::SampleErrorsAvx2});
    }
#elif defined(__aarch64__)
    out.push_back({"neon", &orb::SampleErrorsNeon});
#endif
    return out;
}

// Names, once per run, the vector builds compared with the plain ones below
// and the build the dispatch selects (the aarch64 run must list neon).
class VariantReport : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::vector<std::string> names;
        auto add = [&names](const auto &builds) {
            for (const auto &b : builds) {
                if (std::strcmp(b.name, "reference") != 0) {
                    names.emplace_back(b.name);
                }
            }
        };
        add(LutBuilds());
        add(WarpBuilds());
        add(ErrorBuilds());
        const std::string lut = orbtest::BuildName(LutBuilds(), orb::ApplyLutKernel(), &orb::ApplyLutRef);
        const std::string warp = orbtest::BuildName(WarpBuilds(), orb::WarpRowKernel(), &orb::WarpRowRef);
        const std::string err = orbtest::BuildName(ErrorBuilds(), orb::SampleErrorsKernel(), &orb::SampleErrorsRef);
        const std::string selected = lut == warp && warp == err
                                         ? lut
                                         : "table " + lut + ", warp " + warp + ", errors " + err;
        orbtest::PrintVariantLine("image kernel", names, selected);
    }
};
::testing::Environment *const kVariantReport = ::testing::AddGlobalTestEnvironment(new VariantReport);

// ---- histogram -------------------------------------------------------------------

enum class Fill { Random, Zero, Max, Ramp, Alternate, Runs };

std::vector<uint8_t> Filled(Fill kind, size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i++) {
        switch (kind) {
        case Fill::Random: v[i] = static_cast<uint8_t>(rng()); break;
        case Fill::Zero: v[i] = 0; break;
        case Fill::Max: v[i] = 255; break;
        case Fill::Ramp: v[i] = static_cast<uint8_t>(i); break;
        case Fill::Alternate: v[i] = (i & 1) != 0 ? 255 : 0; break;
        case Fill::Runs: v[i] = i == 0 || rng() % 16 == 0 ? static_cast<uint8_t>(rng()) : v[i - 1]; break;
        }
    }
    return v;
}

std::array<uint32_t, 256> PlainCount(const uint8_t *img, size_t n)
{
    std::array<uint32_t, 256> c{};
    for (size_t i = 0; i < n; i++) {
        c[img[i]]++;
    }
    return c;
}

// Both ways of counting, and the choice between them, against a plain count:
// every start offset within a word, lengths around the unrolled steps (odd
// ones leave a byte without a pair), and the bytes around the range not
// counted. One pair table serves every call of the thread, so each case also
// finds what the fold of the one before left.
TEST(OrbImageKernels, HistogramCountsEveryByteOnce)
{
    const Fill fills[] = {Fill::Random, Fill::Zero, Fill::Max, Fill::Ramp, Fill::Alternate, Fill::Runs};
    const size_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 1000, 4099};
    for (Fill f : fills) {
        for (size_t n : lengths) {
            for (size_t start = 0; start < 8; start++) {
                // Guard bytes before and after hold a level the range may lack.
                std::vector<uint8_t> buf = Filled(f, n + 16, static_cast<uint32_t>(n * 8 + start));
                for (size_t i = 0; i < start; i++) {
                    buf[i] = 0x5A;
                }
                for (size_t i = start + n; i < buf.size(); i++) {
                    buf[i] = 0x5A;
                }
                const uint8_t *img = buf.data() + start;
                const std::array<uint32_t, 256> want = PlainCount(img, n);
                std::array<uint32_t, 256> got{}, bytes{}, pairs{};
                orb::Histogram256(img, n, got.data());
                orb::Histogram256Bytes(img, n, bytes.data());
                ASSERT_TRUE(orb::Histogram256Pairs(img, n, pairs.data()));
                ASSERT_EQ(want, got) << "fill " << static_cast<int>(f) << " length " << n << " start " << start;
                ASSERT_EQ(want, bytes) << "fill " << static_cast<int>(f) << " length " << n << " start " << start;
                ASSERT_EQ(want, pairs) << "fill " << static_cast<int>(f) << " length " << n << " start " << start;
            }
        }
    }
    // Frames (the pair table's share on x86-64), one of them of a single
    // level: counts past 65535, and one pair entry taking every pair.
    for (Fill f : {Fill::Zero, Fill::Max, Fill::Alternate, Fill::Runs, Fill::Random}) {
        for (size_t n : {orb::kPairHistogramMinPixels - 1, orb::kPairHistogramMinPixels, size_t{640 * 480},
                         size_t{1920 * 1080 + 5}}) {
            const std::vector<uint8_t> img = Filled(f, n, 9);
            const std::array<uint32_t, 256> want = PlainCount(img.data(), n);
            std::array<uint32_t, 256> got{}, bytes{}, pairs{};
            orb::Histogram256(img.data(), n, got.data());
            orb::Histogram256Bytes(img.data(), n, bytes.data());
            ASSERT_TRUE(orb::Histogram256Pairs(img.data(), n, pairs.data()));
            ASSERT_EQ(want, got) << "fill " << static_cast<int>(f) << " length " << n;
            ASSERT_EQ(want, bytes) << "fill " << static_cast<int>(f) << " length " << n;
            ASSERT_EQ(want, pairs) << "fill " << static_cast<int>(f) << " length " << n;
        }
    }
}

// Every build of the pair table's fold against a plain row and column sum,
// on tables of small counts, of counts that wrap the 32-bit sums, and of a
// single entry; each leaves the table zero and adds to what acc holds.
TEST(OrbImageKernels, PairTableFoldsMatchThePlainSums)
{
    std::vector<Build<orb::PairFoldFn>> folds = {{"reference", &orb::FoldPairTableRef}};
#if defined(__x86_64__)
    if (orb::CpuHasAvx2()) {
        folds.push_back({"avx2", &orb::FoldPairTableAvx2});
    }
#endif
    std::mt19937 rng(23);
    for (int kind = 0; kind < 3; kind++) {
        std::vector<uint32_t> table(65536, 0);
        for (size_t i = 0; i < table.size(); i++) {
            table[i] = kind == 0 ? rng() % 7 : kind == 1 ? 0xFFFFFF00u + rng() % 256 : 0;
        }
        if (kind == 2) {
            table[0x12 | 0x34 << 8] = 5;  // row 0x34, column 0x12
        }
        std::array<uint32_t, 256> want{};
        for (int v = 0; v < 256; v++) {
            want[v] = 1000u + static_cast<uint32_t>(v);
            for (int k = 0; k < 256; k++) {
                want[v] += table[static_cast<size_t>(v) * 256 + k] + table[static_cast<size_t>(k) * 256 + v];
            }
        }
        if (kind == 2) {
            ASSERT_EQ(want[0x12], 1000u + 0x12 + 5);
            ASSERT_EQ(want[0x34], 1000u + 0x34 + 5);
        }
        for (const auto &f : folds) {
            std::vector<uint32_t> t = table;
            std::array<uint32_t, 256> acc{};
            for (int v = 0; v < 256; v++) {
                acc[v] = 1000u + static_cast<uint32_t>(v);
            }
            f.fn(t.data(), acc.data());
            EXPECT_EQ(acc, want) << f.name << " kind " << kind;
            EXPECT_EQ(std::count(t.begin(), t.end(), 0u), 65536) << f.name << " kind " << kind;
        }
    }
}

#if defined(QOMOD_HOST_FAULTS)
// Without its table (the allocation failed) the pair count reports false and
// leaves the counts alone, the histogram of a frame still comes out right,
// and the next call allocates the table. Run on a thread of its own: the
// table of this one may exist already.
TEST(OrbImageKernels, HistogramWithoutPairTable)
{
    const std::vector<uint8_t> img = Filled(Fill::Runs, 640 * 480, 4);
    const std::array<uint32_t, 256> want = PlainCount(img.data(), img.size());
#if defined(__x86_64__)
    // The frame's histogram asks for the table too: its allocation fails as well.
    qomod_fault_configure("malloc.histogramPairs:1,malloc.histogramPairs:2");
    const int wantReached = 3;
#else
    qomod_fault_configure("malloc.histogramPairs:1");
    const int wantReached = 2;
#endif
    std::array<uint32_t, 256> failed{}, fallback{}, later{};
    failed.fill(0xABCDu);
    bool firstOk = true, laterOk = false;
    std::thread t([&] {
        firstOk = orb::Histogram256Pairs(img.data(), img.size(), failed.data());
        orb::Histogram256(img.data(), img.size(), fallback.data());
        laterOk = orb::Histogram256Pairs(img.data(), img.size(), later.data());
    });
    t.join();
    const int reached = qomod_fault_count("malloc.histogramPairs");
    qomod_fault_configure("");
    EXPECT_FALSE(firstOk);
    for (uint32_t c : failed) {
        ASSERT_EQ(c, 0xABCDu);
    }
    EXPECT_EQ(want, fallback);
    EXPECT_TRUE(laterOk);
    EXPECT_EQ(want, later);
    EXPECT_EQ(reached, wantReached);
}
#endif

// Threads counting different frames at once each get their own counts (each
// thread has its own pair table).
TEST(OrbImageKernels, HistogramsOnSeveralThreads)
{
    const int kThreads = 4;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::array<uint32_t, 256>> want;
    for (int k = 0; k < kThreads; k++) {
        frames.push_back(Filled(k % 2 == 0 ? Fill::Runs : Fill::Random, 640 * 480, 100 + k));
        want.push_back(PlainCount(frames.back().data(), frames.back().size()));
    }
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; k++) {
        threads.emplace_back([&, k] {
            for (int rep = 0; rep < 10; rep++) {
                std::array<uint32_t, 256> got{};
                orb::Histogram256(frames[k].data(), frames[k].size(), got.data());
                wrong[k] += got != want[k] ? 1 : 0;
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (int k = 0; k < kThreads; k++) {
        EXPECT_EQ(wrong[k], 0) << "thread " << k;
    }
}

// ---- table mapping -----------------------------------------------------------------

// Tables of every kind the lookup must get right: random, identity, reversed,
// constant 0 and 255, and one whose entries around the 16- and 64-entry
// boundaries of the vector lookups differ from their neighbours.
std::vector<std::array<uint8_t, 256>> Tables()
{
    std::vector<std::array<uint8_t, 256>> out(6);
    std::mt19937 rng(5);
    for (int v = 0; v < 256; v++) {
        out[0][v] = static_cast<uint8_t>(rng());
        out[1][v] = static_cast<uint8_t>(v);
        out[2][v] = static_cast<uint8_t>(255 - v);
        out[3][v] = 0;
        out[4][v] = 255;
        out[5][v] = static_cast<uint8_t>(v % 16 == 15 || v % 16 == 0 ? 255 - v / 16 : v / 4);
    }
    return out;
}

TEST(OrbImageKernels, TableMappingMatchesThePlainBuild)
{
    const auto builds = LutBuilds();
    const auto tables = Tables();
    const Fill fills[] = {Fill::Ramp, Fill::Random, Fill::Zero, Fill::Max, Fill::Alternate};
    const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 127, 128, 129, 200, 640 * 3 + 7};
    for (size_t t = 0; t < tables.size(); t++) {
        const uint8_t *lut = tables[t].data();
        for (Fill f : fills) {
            for (size_t n : lengths) {
                // +1: the image and the copy start off any vector alignment;
                // one guard byte on each side of both.
                std::vector<uint8_t> src = Filled(f, n + 2, static_cast<uint32_t>(n + t));
                src.front() = src.back() = 0x77;
                std::vector<uint8_t> want = src, wantCopy(n + 2, 0xEE);
                for (size_t i = 1; i <= n; i++) {
                    want[i] = wantCopy[i] = lut[src[i]];
                }
                for (const auto &b : builds) {
                    SCOPED_TRACE(testing::Message() << b.name << " table " << t << " fill " << static_cast<int>(f)
                                                    << " length " << n);
                    std::vector<uint8_t> img = src;
                    b.fn(img.data() + 1, n, lut, nullptr);
                    ASSERT_EQ(img, want);
                    img = src;
                    std::vector<uint8_t> copy(n + 2, 0xEE);
                    b.fn(img.data() + 1, n, lut, copy.data() + 1);
                    ASSERT_EQ(img, want);
                    ASSERT_EQ(copy, wantCopy);
                }
            }
        }
    }
}

// ---- warp row offsets ------------------------------------------------------------

// The offsets of every vector build equal the plain build's: widths around the
// 4- and 8-column steps, padded rows, a misaligned output with a guard after
// it, and matrices that put rows partly or entirely outside, land exactly on
// halves and on the edges, or give zero, infinite or NaN denominators.
TEST(OrbImageKernels, WarpRowsMatchThePlainBuild)
{
    const auto builds = WarpBuilds();
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::array<float, 9>> mats = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},
        // Shifts onto halves, just inside and just outside the edges.
        {1, 0, 0.5f, 0, 1, -0.5f, 0, 0, 1},
        {1, 0, -0.5f, 0, 1, 0.5f, 0, 0, 1},
        {1, 0, -0.3f, 0, 1, -0.7f, 0, 0, 1},
        {1, 0, -1, 0, 1, -1, 0, 0, 1},
        {1, 0, 0.49999997f, 0, 1, -0.49999997f, 0, 0, 1},
        {1, 0, -0.50000006f, 0, 1, 0.50000006f, 0, 0, 1},
        // Rows partly outside on the left, the right, and every row above or
        // below the image.
        {1, 0, -9.5f, 0, 1, 0, 0, 0, 1},
        {1, 0, 9.5f, 0, 1, 0, 0, 0, 1},
        {1, 0, 0, 0, 1, -100, 0, 0, 1},
        {1, 0, 0, 0, 1, 100, 0, 0, 1},
        {-1, 0, 7, 0, -1, 20, 0, 0, 1},
        // Denominator 1 - x/16 is zero at column 16 (infinite, then negative
        // w past it), and one that is zero at x = 4 with a zero numerator
        // (0 * inf = NaN).
        {1, 0, 0, 0, 1, 0, -1.0f / 16, 0, 1},
        {1, 0, -4, 0, 1, 0, -0.25f, 0, 1},
        {1, 0, 0, 0, 1, 0, 0, -0.125f, 1},
        // Non-finite entries, and magnitudes beyond 32-bit integers.
        {1, 0, nan, 0, 1, 0, 0, 0, 1},
        {1, 0, 0, 0, 1, nan, 0, 0, 1},
        {1, 0, inf, 0, 1, 0, 0, 0, 1},
        {1, 0, -inf, 0, 1, 0, 0, 0, 1},
        {1, 0, 0, 0, 1, 0, inf, 0, 1},
        {1, 0, 0, 0, 1, 0, nan, 0, 1},
        {1, 0, 0, 0, 1, 0, 0, -inf, 1},
        {1, 0, -3e9f, 0, 1, 3e9f, 0, 0, 1},
        {1e30f, 0, 0, 0, -1e30f, 0, 0, 0, 1},
        {0.999f, -0.05f, 7.3f, 0.05f, 0.999f, -4.1f, 1e-4f, -2e-4f, 1},
        {1.5f, 0.2f, -30, -0.1f, 0.7f, 12, 1e-3f, 3e-3f, 1},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> small(-0.003f, 0.003f), lin(-0.3f, 0.3f), shift(-60.0f, 60.0f);
    for (int i = 0; i < 30; i++) {
        mats.push_back({1 + lin(rng), lin(rng), shift(rng), lin(rng), 1 + lin(rng), shift(rng), small(rng),
                        small(rng), 1});
    }
    const uint32_t widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 16, 17, 33, 333};
    const uint32_t height = 37;
    for (size_t m = 0; m < mats.size(); m++) {
        for (uint32_t w : widths) {
            for (int32_t pad : {0, 5}) {
                const int32_t rowStep = static_cast<int32_t>(w) + pad;
                for (uint32_t y : {0u, 1u, 18u, 36u}) {
                    std::vector<int32_t> want(w + 2, 0x5A5A5A5A);
                    orb::WarpRowRef(mats[m].data(), static_cast<float>(y), w, height, rowStep, want.data() + 1);
                    for (uint32_t x = 1; x <= w; x++) {
                        ASSERT_TRUE(want[x] == -1 ||
                                    (want[x] >= 0 && want[x] % rowStep < static_cast<int32_t>(w) &&
                                     want[x] / rowStep < static_cast<int32_t>(height)))
                            << "matrix " << m << " width " << w << " x " << x - 1 << " offset " << want[x];
                    }
                    for (const auto &b : builds) {
                        std::vector<int32_t> got(w + 2, 0x5A5A5A5A);
                        b.fn(mats[m].data(), static_cast<float>(y), w, height, rowStep, got.data() + 1);
                        ASSERT_EQ(want, got) << b.name << " matrix " << m << " width " << w << " step " << rowStep
                                             << " row " << y;
                    }
                }
            }
        }
    }
}

// The identity maps every pixel onto itself and a whole-pixel shift moves
// the offsets by the shift (columns past the edge read as outside): the
// plain build itself is right, not merely the builds alike.
TEST(OrbImageKernels, WarpRowOffsetsOfSimpleMotions)
{
    const uint32_t w = 19, h = 6;
    const int32_t step = 24;
    for (const auto &b : WarpBuilds()) {
        for (int32_t dx : {0, 3, -2}) {
            const float m[9] = {1, 0, static_cast<float>(dx), 0, 1, 1, 0, 0, 1};
            for (uint32_t y = 0; y < h; y++) {
                std::vector<int32_t> off(w);
                b.fn(m, static_cast<float>(y), w, h, step, off.data());
                for (int32_t x = 0; x < static_cast<int32_t>(w); x++) {
                    const int32_t u = x + dx, v = static_cast<int32_t>(y) + 1;
                    const bool inside = u >= 0 && u < static_cast<int32_t>(w) && v < static_cast<int32_t>(h);
                    ASSERT_EQ(off[x], inside ? v * step + u : -1) << b.name << " dx " << dx << " x " << x << " y " << y;
                }
            }
        }
    }
}

// ---- scoring errors ----------------------------------------------------------------

bool SameBitsOrBothNan(const float *x, const float *y, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (std::memcmp(&x[i], &y[i], sizeof(float)) != 0 && !(std::isnan(x[i]) && std::isnan(y[i]))) {
            return false;
        }
    }
    return true;
}

// Errors of every vector build equal the plain loop in every bit (any NaN for
// a NaN): lengths around the 4- and 8-pair steps, points and errors one
// element past alignment with a guard after them, coordinates up to
// 2^32 - 1, w zero, infinite or NaN, and pairs whose error lies exactly on a
// threshold value or a few units of the float either side of it.
TEST(OrbImageKernels, ScoringErrorsMatchThePlainLoop)
{
    const auto builds = ErrorBuilds();
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float matrices[][9] = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},
        {0.99f, -0.06f, 25.0f, 0.06f, 0.99f, -18.0f, 1e-5f, -2e-5f, 1.0f},
        {1, 0, 0, 0, 1, 0, -1.0f / 320.0f, 0, 1},  // w = 0 at x = 320
        {3e10f, -7e9f, 1e30f, 2e-30f, 5e12f, -3.0f, 1e-3f, 1e-3f, 1.0f},
        {1, 0, nan, 0, 1, 0, 0, 0, 1},
        {1, 0, 0, 0, 1, 0, nan, 0, 1},
        {1, 0, inf, 0, 1, -inf, 0, 0, 1},
        {1, 0, 0, 0, 1, 0, 0, inf, 1},
        {-1, 0, 640, 0, -1, 480, 0, 0, 1},
        {1, 0, std::nextafter(2.0f, 0.0f), 0, 1, 0, 0, 0, 1},
        {1, 0, std::nextafter(2.0f, 3.0f), 0, 1, 0, 0, 0, 1},
    };
    std::mt19937 rng(17);
    std::uniform_int_distribution<uint32_t> px(0, 639), any(0, 0xFFFFFFFFu);
    const size_t kPoints = 80;
    std::vector<OrbPoint> a(kPoints + 1), b(kPoints + 1);
    for (int rep = 0; rep < 12; rep++) {
        for (size_t i = 0; i < a.size(); i++) {
            const bool wide = rep % 3 == 2;
            a[i] = wide ? OrbPoint{any(rng), any(rng)} : OrbPoint{px(rng), px(rng)};
            b[i] = wide ? OrbPoint{any(rng), any(rng)} : OrbPoint{px(rng), px(rng)};
        }
        a[6] = {320, 100};  // on the line w = 0 of the third matrix
        a[9] = {0xFFFFFFFFu, 0};
        b[10] = {0, 0xFFFFFFFFu};
        // Under the identity, errors of exactly 4 and 2^2 + 1^2 = 5 (values a
        // caller's threshold may take); under the shifts by the floats next
        // to 2, pairs with b = a = 0 give errors a few units either side of 4.
        a[2] = {100, 100};
        b[2] = {102, 100};
        a[3] = {7, 9};
        b[3] = {9, 10};
        a[4] = b[4] = {0, 0};
        for (size_t m = 0; m < sizeof(matrices) / sizeof(matrices[0]); m++) {
            for (int32_t len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 80}) {
                std::vector<float> want(kPoints + 2, -7.0f);
                orb::SampleErrorsRef(a.data() + 1, b.data() + 1, len, matrices[m], want.data() + 1);
                if (m == 0 && len >= 3) {
                    ASSERT_EQ(want[2], 4.0f);
                    ASSERT_EQ(want[3], 5.0f);
                }
                if (m >= 9 && len >= 4) {
                    // Within a few units of 4, on the side of the shift.
                    ASSERT_TRUE(m == 9 ? want[4] < 4.0f && want[4] > 3.9999f : want[4] > 4.0f && want[4] < 4.0001f)
                        << want[4];
                }
                for (const auto &bld : builds) {
                    std::vector<float> got(kPoints + 2, -7.0f);
                    bld.fn(a.data() + 1, b.data() + 1, len, matrices[m], got.data() + 1);
                    ASSERT_TRUE(SameBitsOrBothNan(want.data(), got.data(), want.size()))
                        << bld.name << " rep " << rep << " matrix " << m << " length " << len;
                }
            }
        }
    }
}

// ---- dispatch ------------------------------------------------------------------------

TEST(OrbImageKernels, VectorBuildsAreTheDefaultUnlessForced)
{
    const bool forced = orb::EnvForcesReference();
#if defined(__x86_64__)
    const bool avx2 = !forced && orb::CpuHasAvx2();
    EXPECT_EQ(orb::ApplyLutKernel(), avx2 ? &orb::ApplyLutAvx2 : &orb::ApplyLutRef);
    EXPECT_EQ(orb::WarpRowKernel(), avx2 ? &orb::WarpRowAvx2 : &orb::WarpRowRef);
    EXPECT_EQ(orb::SampleErrorsKernel(), avx2 ? &orb::SampleErrorsAvx2 : &orb::SampleErrorsRef);
    EXPECT_EQ(orb::PairFoldKernel(), avx2 ? &orb::FoldPairTableAvx2 : &orb::FoldPairTableRef);
#elif defined(__aarch64__)
    EXPECT_EQ(orb::ApplyLutKernel(), forced ? &orb::ApplyLutRef : &orb::ApplyLutNeon);
    EXPECT_EQ(orb::WarpRowKernel(), forced ? &orb::WarpRowRef : &orb::WarpRowNeon);
    EXPECT_EQ(orb::SampleErrorsKernel(), forced ? &orb::SampleErrorsRef : &orb::SampleErrorsNeon);
#else
    (void)forced;
    EXPECT_EQ(orb::ApplyLutKernel(), &orb::ApplyLutRef);
    EXPECT_EQ(orb::WarpRowKernel(), &orb::WarpRowRef);
    EXPECT_EQ(orb::SampleErrorsKernel(), &orb::SampleErrorsRef);
#endif
    orb::SetApplyLutForceReference(true);
    orb::SetWarpForceReference(true);
    orb::SetSampleErrorsForceReference(true);
    EXPECT_EQ(orb::ApplyLutKernel(), &orb::ApplyLutRef);
    EXPECT_EQ(orb::WarpRowKernel(), &orb::WarpRowRef);
    EXPECT_EQ(orb::SampleErrorsKernel(), &orb::SampleErrorsRef);
    EXPECT_EQ(orb::PairFoldKernel(), &orb::FoldPairTableRef);
    orb::SetApplyLutForceReference(false);
    orb::SetWarpForceReference(false);
    orb::SetSampleErrorsForceReference(false);
}

} // namespace
