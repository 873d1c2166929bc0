// Homography warp: nearest-neighbour sampling, rounding, outside pixels,
// degenerate matrices and sizes, argument checks.

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "OrbLogCapture.h"
#include "OrbTestSupport.h"
#include "algo/regis/orb/OrbWarp.h"

namespace {

using orbtest::Engine;
using orbtest::LogCapture;

struct Warp {
    Warp(uint32_t w, uint32_t h, uint32_t ch) : in(static_cast<size_t>(w) * h * ch), out(in.size(), 0xCD)
    {
        std::mt19937 rng(w * 131 + h);
        for (uint8_t &v : in) {
            v = static_cast<uint8_t>(1 + rng() % 255);  // never 0: outside pixels stand out
        }
        std::memset(&p, 0, sizeof(p));
        const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::memcpy(p.hMatrix, id, sizeof(id));
        p.inputImg = in.data();
        p.outputImg = out.data();
        p.width = w;
        p.height = h;
        p.channels = ch;
    }
    std::vector<uint8_t> in, out;
    ORBWarpProcessParam p;
};

TEST(OrbWarp, IdentityCopiesAndTranslationShifts)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    for (uint32_t ch : {1u, 3u}) {
        Warp w(37, 23, ch);  // odd sizes
        ASSERT_EQ(ORBWarpAlgoProcess(e.handle, &w.p, sizeof(w.p)), RC_OK);
        EXPECT_EQ(w.in, w.out);
        w.p.hMatrix[2] = 3.0f;
        ASSERT_EQ(ORBWarpAlgoProcess(e.handle, &w.p, sizeof(w.p)), RC_OK);
        for (uint32_t y = 0; y < 23; y++) {
            for (uint32_t x = 0; x < 37; x++) {
                for (uint32_t c = 0; c < ch; c++) {
                    const uint8_t got = w.out[(y * 37 + x) * ch + c];
                    if (x + 3 < 37) {
                        ASSERT_EQ(got, w.in[(y * 37 + x + 3) * ch + c]) << x << "," << y;
                    } else {
                        ASSERT_EQ(got, 0) << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST(OrbWarp, RoundsHalvesAwayFromZero)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    struct Case {
        float shift;
        int expectedColumn;  // for output column 0; -1: outside
    };
    const Case cases[] = {{-0.5f, -1}, {-0.4f, 0}, {0.4f, 0}, {0.5f, 1}, {1.49f, 1}, {8.5f, 9}, {9.4f, 9},
                          {9.5f, -1}};
    for (const Case &c : cases) {
        Warp w(10, 2, 1);
        w.p.hMatrix[2] = c.shift;
        ASSERT_EQ(ORBWarpAlgoProcess(e.handle, &w.p, sizeof(w.p)), RC_OK);
        const uint8_t expected = c.expectedColumn < 0 ? 0 : w.in[c.expectedColumn];
        EXPECT_EQ(w.out[0], expected) << "shift " << c.shift;
    }
}

TEST(OrbWarp, NonFiniteAndHugeCoordinatesAreOutside)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    Warp w(20, 10, 1);
    // Denominator H[6]·x + 1 vanishes at x = 5 and is negative beyond.
    w.p.hMatrix[6] = -0.2f;
    ASSERT_EQ(ORBWarpAlgoProcess(e.handle, &w.p, sizeof(w.p)), RC_OK);
    for (uint32_t y = 0; y < 10; y++) {
        EXPECT_EQ(w.out[y * 20 + 5], 0) << y;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = 3e9f;
    for (float bad : {nan, big, -big, std::numeric_limits<float>::infinity()}) {
        Warp v(20, 10, 2);
        v.p.hMatrix[2] = bad;
        ASSERT_EQ(ORBWarpAlgoProcess(e.handle, &v.p, sizeof(v.p)), RC_OK);
        for (uint8_t b : v.out) {
            ASSERT_EQ(b, 0) << bad;
        }
    }
}

TEST(OrbWarp, EmptySizesWriteNothing)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    const uint32_t sizes[3][3] = {{0, 10, 1}, {10, 0, 1}, {10, 10, 0}};
    for (const auto &s : sizes) {
        Warp w(10, 10, 1);
        w.p.width = s[0];
        w.p.height = s[1];
        w.p.channels = s[2];
        ASSERT_EQ(ORBWarpAlgoProcess(e.handle, &w.p, sizeof(w.p)), RC_OK);
        for (uint8_t b : w.out) {
            ASSERT_EQ(b, 0xCD);
        }
    }
}

TEST(OrbWarp, ArgumentChecks)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    LogCapture &log = LogCapture::Get();
    Warp w(10, 10, 1);
    log.Clear();
    EXPECT_EQ(ORBWarpAlgoProcess(e.handle, &w.p, 319), RC_InvalidArgument);
    EXPECT_TRUE(log.Has("sizeOfParam = 319, sizeof(ORBWarpProcessParam) = 320"));
    EXPECT_EQ(ORBWarpAlgoProcess(nullptr, &w.p, sizeof(w.p)), RC_InvalidArgument);
    EXPECT_EQ(ORBWarpAlgoProcess(e.handle, nullptr, sizeof(w.p)), RC_InvalidArgument);
    for (int which = 0; which < 2; which++) {
        Warp v(10, 10, 1);
        (which == 0 ? v.p.inputImg : v.p.outputImg) = nullptr;
        log.Clear();
        EXPECT_EQ(ORBWarpAlgoProcess(e.handle, &v.p, sizeof(v.p)), RC_InvalidArgument);
        EXPECT_TRUE(log.Has("input or output image not initialized"));
        EXPECT_TRUE(log.Has("CheckWarpProcessParam failed, ret = RC_InvalidArgument"));
        for (uint8_t b : v.out) {
            ASSERT_EQ(b, 0xCD);
        }
    }
}

// The vector row kernel gives the plain kernel's offsets: odd widths (the
// vector tail), exact halves, a vanishing denominator, non-finite and huge
// matrices, and random perspective ones.
TEST(OrbWarp, RowKernelsGiveTheSameOffsets)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::array<float, 9>> mats = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},          {1, 0, 0.5f, 0, 1, -0.5f, 0, 0, 1},
        {1, 0, -2.5f, 0, 1, 3.5f, 0, 0, 1},   {1, 0, 0, 0, 1, 0, -0.2f, 0, 1},
        {1, 0, 0, 0, 1, 0, 0, -0.25f, 1},     {1, 0, nan, 0, 1, 0, 0, 0, 1},
        {1, 0, inf, 0, 1, 0, 0, 0, 1},        {1, 0, -3e9f, 0, 1, 3e9f, 0, 0, 1},
        {0.999f, -0.05f, 7.3f, 0.05f, 0.999f, -4.1f, 1e-4f, -2e-4f, 1},
        {1.5f, 0.2f, -30, -0.1f, 0.7f, 12, 1e-3f, 3e-3f, 1},
        // Columns inside while every row is above the image; a column exactly
        // on -1 and on the far edge; just short of a half.
        {1, 0, 0, 0, 1, -45, 0, 0, 1},        {1, 0, -1, 0, 1, 0, 0, 0, 1},
        {1, 0, 1, 0, 1, 1, 0, 0, 1},          {1, 0, 0.49999997f, 0, 1, -0.49999997f, 0, 0, 1},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> small(-0.002f, 0.002f), lin(-0.2f, 0.2f), shift(-40.0f, 40.0f);
    for (int i = 0; i < 20; i++) {
        mats.push_back({1 + lin(rng), lin(rng), shift(rng), lin(rng), 1 + lin(rng), shift(rng), small(rng),
                        small(rng), 1});
    }
    const uint32_t widths[] = {1, 7, 8, 9, 17, 320, 333};
    for (const auto &m : mats) {
        for (uint32_t w : widths) {
            const uint32_t h = 41;
            for (uint32_t y = 0; y < h; y += 5) {
                std::vector<int32_t> ref(w + 1, 0x5A5A5A5A), var(w + 1, 0x5A5A5A5A);
                orb::WarpRowRef(m.data(), static_cast<float>(y), w, h, static_cast<int32_t>(w), ref.data());
                for (uint32_t x = 0; x < w; x++) {
                    ASSERT_TRUE(ref[x] == -1 || (ref[x] >= 0 && ref[x] < static_cast<int32_t>(w * h)));
                }
#if defined(__x86_64__)
                if (orb::WarpAvx2Available()) {
                    // +1: a misaligned row; the entry after the row stays untouched.
                    std::vector<int32_t> buf(w + 2, 0x5A5A5A5A);
                    orb::WarpRowAvx2(m.data(), static_cast<float>(y), w, h, static_cast<int32_t>(w), buf.data() + 1);
                    var.assign(buf.begin() + 1, buf.end());
                    ASSERT_EQ(ref, var) << "width " << w << " row " << y << " h0 " << m[0] << " h2 " << m[2];
                }
#endif
            }
        }
    }
    orb::SetWarpForceReference(true);
    EXPECT_EQ(orb::WarpRowKernel(), &orb::WarpRowRef);
    orb::SetWarpForceReference(false);
}

// The vector builds of the one-channel warp this machine runs.
std::vector<std::pair<const char *, orb::WarpGreyFn>> VectorGreyBuilds()
{
    std::vector<std::pair<const char *, orb::WarpGreyFn>> builds;
#if defined(__x86_64__)
    if (orb::WarpAvx2Available()) {
        builds.emplace_back("avx2", &orb::WarpGreyAvx2);
    }
#elif defined(__aarch64__)
    builds.emplace_back("neon", &orb::WarpGreyNeon);
#endif
    return builds;
}

// The whole one-channel warp of every vector build gives the plain build's
// bytes: widths around the eight-column groups, the groups found ahead of
// the copies and the column passes (256 columns on NEON, 512 on AVX2), a
// misaligned output with guard bytes on either side, rows that leave the
// image on either side or lie entirely outside, exact halves, vanishing,
// infinite and NaN denominators, and coordinates beyond 32 bits.
TEST(OrbWarp, GreyKernelsGiveThePlainBytes)
{
    const std::vector<std::pair<const char *, orb::WarpGreyFn>> builds = VectorGreyBuilds();
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::array<float, 9>> mats = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},
        {1, 0, 0.5f, 0, 1, -0.5f, 0, 0, 1},
        {1, 0, -0.5f, 0, 1, 0.5f, 0, 0, 1},
        // u = v = -0.5 + 2^-25 at the origin: u - 0.5 rounds to -1 (outside).
        {1, 0, 0.49999997f, 0, 1, -0.49999997f, 0, 0, 1},
        {1, 0, -0.49999997f, 0, 1, 0.49999997f, 0, 0, 1},
        // -0.5 + 3·2^-26: u - 0.5 rounds above -1 (inside); far edges just
        // short of a half.
        {1, 0, -0.49999994f, 0, 1, -0.49999994f, 0, 0, 1},
        {1, 0, 0.49996948f, 0, 1, 0.49996948f, 0, 0, 1},
        {1, 0, -9.5f, 0, 1, 3, 0, 0, 1},
        {1, 0, 9.5f, 0, 1, -3, 0, 0, 1},
        {1, 0, 0, 0, 1, -100, 0, 0, 1},
        {-1, 0, 300, 0, -1, 20, 0, 0, 1},
        {1, 0, 0, 0, 1, 0, -1.0f / 16, 0, 1},
        {1, 0, -4, 0, 1, 0, -0.25f, 0, 1},
        {1, 0, 0, 0, 1, 0, 0, -0.125f, 1},
        {1, 0, nan, 0, 1, 0, 0, 0, 1},
        {1, 0, 0, 0, 1, 0, nan, 0, 1},
        {1, 0, inf, 0, 1, 0, 0, 0, 1},
        {1, 0, 0, 0, 1, 0, 0, -inf, 1},
        {1, 0, -3e9f, 0, 1, 3e9f, 0, 0, 1},
        {1e30f, 0, 0, 0, -1e30f, 0, 0, 0, 1},
        // Registration-like motions: rotation, scale, perspective.
        {0.999f, -0.035f, 12.3f, 0.035f, 0.999f, -7.1f, 1e-4f, -2e-4f, 1},
        {1.5f, 0.2f, -30, -0.1f, 0.7f, 12, 1e-3f, 3e-3f, 1},
    };
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> small(-0.003f, 0.003f), lin(-0.3f, 0.3f), shift(-60.0f, 60.0f);
    for (int i = 0; i < 12; i++) {
        mats.push_back({1 + lin(rng), lin(rng), shift(rng), lin(rng), 1 + lin(rng), shift(rng), small(rng),
                        small(rng), 1});
    }
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{1, 3},   {7, 5},   {8, 4},   {9, 3},   {17, 6},  {31, 2},   {33, 9},
                          {40, 3},  {255, 2}, {256, 3}, {257, 2}, {263, 3}, {320, 24}, {333, 5},
                          {511, 2}, {512, 2}, {513, 2}, {520, 3}, {1030, 2}};
    for (const Size &sz : sizes) {
        const size_t n = static_cast<size_t>(sz.w) * sz.h;
        std::vector<uint8_t> in(n);
        for (uint8_t &v : in) {
            v = static_cast<uint8_t>(1 + rng() % 255);  // never 0: outside pixels stand out
        }
        for (size_t m = 0; m < mats.size(); m++) {
            std::vector<uint8_t> want(n + 2, 0xCD);
            orb::WarpGreyRef(mats[m].data(), sz.w, sz.h, in.data(), want.data() + 1);
            // The plain warp agrees with the plain offsets, row by row.
            std::vector<int32_t> off(sz.w);
            for (uint32_t y = 0; y < sz.h; y++) {
                orb::WarpRowRef(mats[m].data(), static_cast<float>(y), sz.w, sz.h, static_cast<int32_t>(sz.w),
                                off.data());
                for (uint32_t x = 0; x < sz.w; x++) {
                    ASSERT_EQ(want[1 + y * sz.w + x], off[x] < 0 ? 0 : in[off[x]])
                        << "matrix " << m << " size " << sz.w << "x" << sz.h << " at " << x << "," << y;
                }
            }
            for (const auto &b : builds) {
                std::vector<uint8_t> got(n + 2, 0xCD);
                b.second(mats[m].data(), sz.w, sz.h, in.data(), got.data() + 1);
                ASSERT_EQ(want, got) << b.first << " matrix " << m << " size " << sz.w << "x" << sz.h;
            }
        }
    }
}

// Every float within a few thousand units of the points where the rounding
// or the edge test changes its answer (-1, -0.5, 0, 0.5, the far edge less
// a half, the far edge), and the special values, as the coordinate u = v of
// the first pixel: the vector builds decide inside or outside and pick the
// pixel as the plain build does.
TEST(OrbWarp, GreyKernelsAtRoundingEdges)
{
    const std::vector<std::pair<const char *, orb::WarpGreyFn>> builds = VectorGreyBuilds();
    const uint32_t w = 8, h = 8;  // one group of eight per row
    std::vector<uint8_t> in(w * h);
    for (size_t i = 0; i < in.size(); i++) {
        in[i] = static_cast<uint8_t>(1 + i);
    }
    std::vector<float> coords = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::denorm_min(), 2147483648.0f, -2147483648.0f};
    for (float edge : {-1.0f, -0.5f, 0.5f, w - 0.5f, static_cast<float>(w)}) {
        float up = edge, down = edge;
        for (int i = 0; i < 3000; i++) {
            coords.push_back(up);
            coords.push_back(down);
            up = std::nextafter(up, std::numeric_limits<float>::infinity());
            down = std::nextafter(down, -std::numeric_limits<float>::infinity());
        }
    }
    size_t insideSeen = 0;
    for (float t : coords) {
        const float m[9] = {1, 0, t, 0, 1, t, 0, 0, 1};
        std::vector<uint8_t> want(in.size()), got(in.size());
        orb::WarpGreyRef(m, w, h, in.data(), want.data());
        insideSeen += want[0] != 0;
        for (const auto &b : builds) {
            std::fill(got.begin(), got.end(), 0xCD);
            b.second(m, w, h, in.data(), got.data());
            ASSERT_EQ(want, got) << b.first << " coordinate " << std::hexfloat << t;
        }
    }
    // Both answers occur (the sweep spans the edges).
    EXPECT_GT(insideSeen, 0u);
    EXPECT_LT(insideSeen, coords.size());
}

// ORBWarpAlgoProcess on one channel takes the dispatched whole-image warp:
// the same bytes as the plain one, vector build or forced plain.
TEST(OrbWarp, ProcessGivesThePlainBytesEitherBuild)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    const float m[9] = {0.999f, -0.035f, 12.3f, 0.035f, 0.999f, -7.1f, 1e-4f, -2e-4f, 1};
    Warp w(333, 21, 1);
    std::memcpy(w.p.hMatrix, m, sizeof(m));
    std::vector<uint8_t> want(w.out.size());
    orb::WarpGreyRef(m, 333, 21, w.in.data(), want.data());
    for (bool force : {false, true}) {
        orb::SetWarpForceReference(force);
        if (force) {
            EXPECT_EQ(orb::WarpGreyKernel(), &orb::WarpGreyRef);
        }
        std::fill(w.out.begin(), w.out.end(), 0xCD);
        ASSERT_EQ(ORBWarpAlgoProcess(e.handle, &w.p, sizeof(w.p)), RC_OK);
        EXPECT_EQ(w.out, want) << "forced plain " << force;
    }
    orb::SetWarpForceReference(false);
}

#if defined(__x86_64__)
// Past 2^24 columns the float edge of the plain build, (width - 1) + 1, is
// below the width (and the columns themselves round to even floats), so the
// last columns of width 2^24 + 9 (one of them in the last group of
// eight) read as outside even under the identity;
// the vector builds give the same bytes.
TEST(OrbWarp, WideRowsKeepThePlainEdge)
{
    if (!orb::WarpAvx2Available()) {
        GTEST_SKIP() << "no AVX2";
    }
    const uint32_t w = (1u << 24) + 9;
    const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<uint8_t> in(w, 7), want(w, 0xCD), got(w, 0xCD);
    orb::WarpGreyRef(id, w, 1, in.data(), want.data());
    ASSERT_EQ(want[w - 2], 0);  // column 2^24 + 7 is the float 2^24 + 8
    ASSERT_EQ(want[(1u << 24) - 1], 7);
    orb::WarpGreyAvx2(id, w, 1, in.data(), got.data());
    EXPECT_TRUE(want == got);
    std::vector<int32_t> offWant(w), offGot(w);
    orb::WarpRowRef(id, 0.0f, w, 1, static_cast<int32_t>(w), offWant.data());
    orb::WarpRowAvx2(id, 0.0f, w, 1, static_cast<int32_t>(w), offGot.data());
    EXPECT_EQ(offWant[w - 2], -1);
    EXPECT_TRUE(offWant == offGot);
}
#endif

} // namespace
