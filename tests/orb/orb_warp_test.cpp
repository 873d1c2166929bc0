// Homography warp: nearest-neighbour sampling, rounding, outside pixels,
// degenerate matrices and sizes, argument checks.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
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

} // namespace
