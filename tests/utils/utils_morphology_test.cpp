/*
 * Tests the 3x3 mask operations on small drawn images and against a direct model. In this API
 * Dilate is the shrinking step, which keeps a pixel when its window sums to more than 8, and Erode
 * is the growing step, which sets a pixel when the sum is at least 1. Morphology is expected to
 * equal Dilate followed by Erode, which is an opening. Border pixels come out as 0, and outputs
 * are often filled with 0xEE beforehand so that an unwritten byte is noticed.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "UtilsTestSupport.h"
#include "utils/Utils.h"

using QOCF::Utils;
using utils_test::LogCapture;

namespace {

using Mask = std::vector<uint8_t>;

// Joins the rows end to end, so they must have equal length, which is the width to pass along with
// the mask.
Mask FromRows(const std::vector<std::string> &rows)
{
    Mask m;
    for (const auto &r : rows) {
        for (char ch : r) {
            m.push_back(ch == '#' ? 1 : 0);
        }
    }
    return m;
}

// The window rule written out directly: 0 on the border, the test inside.
Mask Naive(const Mask &img, int w, int h, bool keepOnlyFull)
{
    // Starting from zeros gives the border its value. With a width or height below 3 the loops do
    // not run and the whole result stays 0.
    Mask out(static_cast<size_t>(w) * h, 0);
    for (int r = 1; r < h - 1; ++r) {
        for (int c = 1; c < w - 1; ++c) {
            int sum = 0;
            for (int dr = -1; dr <= 1; ++dr) {
                for (int dc = -1; dc <= 1; ++dc) {
                    sum += img[(r + dr) * w + c + dc];
                }
            }
            // On a mask of 0 and 1, a sum above 8 means that all nine pixels are set.
            out[r * w + c] = keepOnlyFull ? (sum > 8) : (sum >= 1);
        }
    }
    return out;
}

// Does not stop on an error: a failed call is recorded and the 0xEE fill is returned, so the
// caller's comparison fails too.
Mask Open(const Mask &img, int w, int h)
{
    Mask res(img.size(), 0xEE);
    EXPECT_EQ(Utils::Morphology(img.data(), w, h, res.data()), RC_OK);
    return res;
}

} // namespace

// Each interior pixel has a full window of nine ones, so both rules set it; only the border rule
// shapes the result.
TEST(UtilsMorphology, AllOnesKeepsInteriorUnderBothWindows)
{
    const Mask ones(25, 1);
    const Mask expected = FromRows({".....", ".###.", ".###.", ".###.", "....."});
    Mask shrunk;
    ASSERT_EQ(Utils::Dilate(ones.data(), 5, 5, shrunk), RC_OK);
    EXPECT_EQ(shrunk, expected);
    Mask grown(25, 0xEE);
    ASSERT_EQ(Utils::Erode(ones, 5, 5, grown.data()), RC_OK);
    EXPECT_EQ(grown, expected);
}

TEST(UtilsMorphology, SinglePixelVanishesUnderDilateAndGrowsUnderErode)
{
    const Mask speck = FromRows({".......", ".......", ".......", "...#...", ".......", ".......", "......."});
    Mask shrunk;
    ASSERT_EQ(Utils::Dilate(speck.data(), 7, 7, shrunk), RC_OK);
    EXPECT_EQ(shrunk, Mask(49, 0));

    Mask grown(49, 0xEE);
    ASSERT_EQ(Utils::Erode(speck, 7, 7, grown.data()), RC_OK);
    EXPECT_EQ(grown, FromRows({".......", ".......", "..###..", "..###..", "..###..", ".......", "......."}));

    // Next to the border the grown block is clipped: the border stays 0.
    const Mask corner = FromRows({".....", ".#...", ".....", ".....", "....."});
    ASSERT_EQ(Utils::Erode(corner, 5, 5, grown.data()), RC_OK);
    // The buffer still has the 49 bytes of the 7x7 case, of which the 5x5 result takes the first
    // 25.
    EXPECT_EQ(Mask(grown.begin(), grown.begin() + 25),
              FromRows({".....", ".##..", ".##..", ".....", "....."}));

    EXPECT_EQ(Open(speck, 7, 7), Mask(49, 0));
}

TEST(UtilsMorphology, OpeningKeepsSquareAndRemovesThinLine)
{
    // The 4x4 square shrinks to its inner 2x2 and grows back to 4x4. The bar below is two rows
    // high, so no 3x3 window fits in it and nothing is left to grow back.
    const std::vector<std::string> square = {
        "..........", "..........", "..####....", "..####....", "..####....",
        "..####....", "..........", "..........", "..........", ".........."};
    EXPECT_EQ(Open(FromRows(square), 10, 10), FromRows(square));

    const Mask line = FromRows({"..........", "..........", "..........", ".########.", ".########.",
                                "..........", "..........", "..........", "..........", ".........."});
    EXPECT_EQ(Open(line, 10, 10), Mask(100, 0));
}

TEST(UtilsMorphology, ValuesOf255AreNotAnErosion)
{
    Mask img(36, 0);
    img[2 * 6 + 2] = 255;
    Mask shrunk;
    ASSERT_EQ(Utils::Dilate(img.data(), 6, 6, shrunk), RC_OK);
    // One 255 in the window already exceeds 8: its whole neighbourhood is kept.
    EXPECT_EQ(shrunk, FromRows({"......", ".###..", ".###..", ".###..", "......", "......"}));
}

TEST(UtilsMorphology, ThinImagesAreAllBorder)
{
    struct Size {
        int w, h;
    };
    std::mt19937 rng(7);
    for (const Size s : {Size{1, 1}, Size{1, 7}, Size{7, 1}, Size{2, 9}, Size{9, 2}, Size{2, 2}}) {
        const Mask img = utils_test::RandomBytes(rng, static_cast<size_t>(s.w) * s.h, 1, 1);
        const Mask zeros(img.size(), 0);
        Mask shrunk;
        ASSERT_EQ(Utils::Dilate(img.data(), s.w, s.h, shrunk), RC_OK);
        EXPECT_EQ(shrunk, zeros) << s.w << "x" << s.h;
        Mask grown(img.size(), 0xEE);
        ASSERT_EQ(Utils::Erode(img, s.w, s.h, grown.data()), RC_OK);
        EXPECT_EQ(grown, zeros) << s.w << "x" << s.h;
    }
}

TEST(UtilsMorphology, EmptySizesSucceedWithoutOutput)
{
    const Mask img(4, 1);
    // A zero or negative size counts as an empty image, not as an error: the call returns RC_OK
    // and the 9s in the output stay.
    for (const auto &wh : {std::pair<int, int>{0, 4}, {4, 0}, {-1, 3}, {3, -2}}) {
        Mask shrunk;
        EXPECT_EQ(Utils::Dilate(img.data(), wh.first, wh.second, shrunk), RC_OK);
        EXPECT_TRUE(shrunk.empty());
        uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(Utils::Erode(img, wh.first, wh.second, out), RC_OK);
        EXPECT_EQ(out[0], 9);
        EXPECT_EQ(Utils::Morphology(img.data(), wh.first, wh.second, out), RC_OK);
        EXPECT_EQ(out[0], 9);
    }
}

TEST(UtilsMorphology, RandomMasksFollowTheWindowRule)
{
    std::mt19937 rng(11);
    for (const auto &wh : {std::pair<int, int>{3, 3}, {17, 5}, {33, 31}, {64, 48}, {320, 240}, {321, 7}}) {
        const int w = wh.first, h = wh.second;
        Mask img = utils_test::RandomBytes(rng, static_cast<size_t>(w) * h, 0, 1);
        Mask shrunk;
        ASSERT_EQ(Utils::Dilate(img.data(), w, h, shrunk), RC_OK);
        EXPECT_EQ(shrunk, Naive(img, w, h, true)) << w << "x" << h;
        Mask grown(img.size(), 0xEE);
        ASSERT_EQ(Utils::Erode(img, w, h, grown.data()), RC_OK);
        EXPECT_EQ(grown, Naive(img, w, h, false)) << w << "x" << h;
        // The model is composed in the order shrink, then grow; the opposite order would be a
        // closing and fill small holes.
        EXPECT_EQ(Open(img, w, h), Naive(Naive(img, w, h, true), w, h, false)) << w << "x" << h;
    }
}

TEST(UtilsMorphology, ArgumentErrorsAreLoggedAndLeaveOutputsAlone)
{
    const Mask img(25, 1);
    {
        LogCapture log;
        Mask res;
        EXPECT_EQ(Utils::Dilate(nullptr, 5, 5, res), RC_Error);
        // "(nil)" is how glibc prints a null pointer with %p, so these log checks are tied to that
        // library.
        EXPECT_TRUE(log.Contains("img = (nil)"));
        EXPECT_TRUE(res.empty());
    }
    {
        LogCapture log;
        // Dilate wants an empty result vector. One that already has elements is refused and keeps
        // its contents.
        Mask res = {7, 8};
        EXPECT_EQ(Utils::Dilate(img.data(), 5, 5, res), RC_Error);
        EXPECT_TRUE(log.Contains("Input parameters error."));
        EXPECT_EQ(res, (Mask{7, 8}));
    }
    {
        LogCapture log;
        Mask out(25, 9);
        // 24 pixels do not match 5 * 5 = 25, so the size check must fail before anything is
        // written.
        EXPECT_EQ(Utils::Erode(Mask(24, 1), 5, 5, out.data()), RC_Error);
        EXPECT_TRUE(log.Contains("Inpute parameters error."));
        EXPECT_EQ(out, Mask(25, 9));
    }
    {
        LogCapture log;
        EXPECT_EQ(Utils::Erode(img, 5, 5, nullptr), RC_Error);
        EXPECT_TRUE(log.Contains("res = (nil)"));
    }
    {
        LogCapture log;
        uint8_t out[25];
        EXPECT_EQ(Utils::Morphology(img.data(), 5, 5, nullptr), RC_Error);
        EXPECT_EQ(Utils::Morphology(nullptr, 5, 5, out), RC_Error);
        // The count is 1 because the first call logs a real img address and only the second logs a
        // null one.
        EXPECT_EQ(log.Count("img = (nil), res = "), 1u);
        EXPECT_TRUE(log.Contains(", res = (nil)"));
    }
    {
        LogCapture log;
        Mask res;
        ASSERT_EQ(Utils::Dilate(img.data(), 5, 5, res), RC_OK);
        EXPECT_TRUE(log.Contains("D/Vex.QoMod.Utils"));
        EXPECT_TRUE(log.Contains("Utils::Dilate enter."));
    }
}
