/*
 * Checks the conversion of flow vectors to grey, the halving of an image by 2 by 2 means, and the
 * per-pixel threshold and difference passes. Expected values come from plain scalar models kept
 * next to the tests. The grey conversion has two forms that disagree for long vectors: one wraps
 * past 255, the other saturates. Several tests therefore pin down which columns take which form.
 * Output buffers are prefilled where an unwritten or overrun byte has to show.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "UtilsTestSupport.h"
#include "utils/Utils.h"

using QOCF::Utils;
using utils_test::LogCapture;

namespace {

// Owns the vectors that of.flow points into. A copy would still point at the source object's
// buffer, and resizing data would leave the pointer dangling, so fields are passed by reference.
struct Field {
    std::vector<int16_t> data;
    MotionObjDetFlow of{};

    // The stride counts vectors of two int16_t values, hence the factor 2. The fill covers the
    // padding right of the width as well.
    Field(int h, int w, int stride, int16_t x = 0, int16_t y = 0) : data(static_cast<size_t>(h) * stride * 2)
    {
        for (size_t i = 0; i < data.size(); i += 2) {
            data[i] = x;
            data[i + 1] = y;
        }
        of.flow = data.data();
        of.height = h;
        of.width = w;
        of.stride = stride;
    }
    // There is no range check: r must be below the height and c below the stride.
    void Set(int r, int c, int16_t x, int16_t y)
    {
        data[(static_cast<size_t>(r) * of.stride + c) * 2] = x;
        data[(static_cast<size_t>(r) * of.stride + c) * 2 + 1] = y;
    }
};

// Components are sixteenths of a pixel, so (16, 0) has length 1. The factor 0.0625 is a power of
// two and exact in float.
float Magnitude(int16_t x, int16_t y)
{
    const float fx = static_cast<float>(x) * 0.0625f;
    const float fy = static_cast<float>(y) * 0.0625f;
    return std::sqrt(fx * fx + fy * fy);
}

// Going through int32_t keeps the wrap defined, as a direct cast of an out-of-range float to
// uint8_t is not. (16, 0) gives 3.58 and so 3; (-32768, -32768) is 2896.3 pixels, grey 10362,
// which wraps to 122.
uint8_t SingleForm(int16_t x, int16_t y)
{
    return static_cast<uint8_t>(static_cast<int32_t>(Magnitude(x, y) / 71.554176f * 256.0f));
}

// The factor is 256 / 71.554176 folded into one constant, and the cap at 255 comes before the
// cast. Keep the two formulas apart: a divide followed by a multiply can round differently from a
// single multiply.
uint8_t BlockForm(int16_t x, int16_t y)
{
    return static_cast<uint8_t>(static_cast<int32_t>(std::fmin(Magnitude(x, y) * 3.5777087f, 255.0f)));
}

// The output is packed at height times width, without the stride. The 0xEE fill exposes pixels
// that were never written. EXPECT is needed here because ASSERT returns without a value, which a
// non-void function cannot do.
std::vector<uint8_t> Neon(const Field &f)
{
    std::vector<uint8_t> out(static_cast<size_t>(f.of.height) * f.of.width, 0xEE);
    EXPECT_EQ(Utils::FlowToGrayNeon(&f.of, out.data()), RC_OK);
    return out;
}

// The vector has to start empty, since FlowToGray refuses one that already holds data.
std::vector<uint8_t> Single(const Field &f)
{
    std::vector<uint8_t> out;
    EXPECT_EQ(Utils::FlowToGray(&f.of, out), RC_OK);
    return out;
}

} // namespace

TEST(UtilsFlowGray, KnownVectorsInBothForms)
{
    struct Case {
        int16_t x, y;
        uint8_t single, block;
    };
    // (1024, 512) is 71.554176 pixels, grey 256: wraps to 0 one vector at a
    // time, saturates at 255 in blocks of eight.
    for (const Case c : {Case{16, 0, 3, 3}, Case{0, 0, 0, 0}, Case{0, -16, 3, 3}, Case{1024, 512, 0, 255},
                         Case{-32768, -32768, SingleForm(-32768, -32768), 255}}) {
        // A width of 17 gives two blocks of eight and one leftover column, so a single row shows
        // both forms.
        Field f(1, 17, 17, c.x, c.y);
        const auto block = Neon(f);
        for (int col = 0; col < 16; ++col) {
            EXPECT_EQ(block[col], c.block) << c.x << "," << c.y << " col " << col;
        }
        EXPECT_EQ(block[16], c.single);
        EXPECT_EQ(Single(f), std::vector<uint8_t>(17, c.single)) << c.x << "," << c.y;
    }
}

TEST(UtilsFlowGray, BlockColumnsDependOnWidth)
{
    // With (1024, 512) everywhere a block column reads 255, a single one 0.
    struct Case {
        int width, blockColumns;
    };
    // The last one to eight columns use the single form, even when the width is a multiple of
    // eight: 16 has 8 block columns, not 16, and 320 has 312.
    for (const Case c : {Case{1, 0}, Case{8, 0}, Case{9, 8}, Case{16, 8}, Case{17, 16}, Case{24, 16}, Case{25, 24},
                         Case{320, 312}}) {
        Field f(3, c.width, c.width + 5, 1024, 512);
        const auto out = Neon(f);
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < c.width; ++col) {
                ASSERT_EQ(out[r * c.width + col], col < c.blockColumns ? 255 : 0)
                    << "width " << c.width << " row " << r << " col " << col;
            }
        }
    }
}

TEST(UtilsFlowGray, RandomFieldsFollowEachForm)
{
    std::mt19937 rng(21);
    // Most components stay within 75 pixels, and about one vector in eight draws from the full
    // int16_t range to reach wrapping and saturation.
    std::uniform_int_distribution<int> small(-1200, 1200), any(-32768, 32767);
    for (const int w : {5, 9, 33, 320}) {
        const int h = 7, stride = w + 3;
        Field f(h, w, stride);
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                const bool big = rng() % 8 == 0;
                // Both draws are arguments of one call, so the compiler may pick their order. This
                // does no harm, because the checks read the stored vector back from the field.
                f.Set(r, c, static_cast<int16_t>(big ? any(rng) : small(rng)),
                      static_cast<int16_t>(big ? any(rng) : small(rng)));
            }
        }
        const auto single = Single(f);
        const auto block = Neon(f);
        // Widths 5, 9, 33 and 320 give 0, 8, 32 and 312 block columns.
        const int blockColumns = w >= 9 ? (w - 1) / 8 * 8 : 0;
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                const int16_t x = f.data[(r * stride + c) * 2], y = f.data[(r * stride + c) * 2 + 1];
                ASSERT_EQ(single[r * w + c], SingleForm(x, y));
                ASSERT_EQ(block[r * w + c], c < blockColumns ? BlockForm(x, y) : SingleForm(x, y))
                    << "w " << w << " r " << r << " c " << c;
            }
        }
    }
}

TEST(UtilsFlowGray, LargeMagnitudesAreLoggedOnlyOneVectorAtATime)
{
    Field f(1, 16, 16, 32767, 32767);
    {
        LogCapture log;
        Neon(f);
        EXPECT_EQ(log.Count("grayValue bigger than max gray value"), 8u);  // columns 8..15
    }
    {
        LogCapture log;
        Single(f);
        // All sixteen columns take the single form here, so each logs once.
        EXPECT_EQ(log.Count("grayValue bigger than max gray value"), 16u);
        EXPECT_TRUE(log.Contains("FlowToGray enter."));
    }
    // 255 pixels exactly is not above the limit: 255 * 16 = 4080.
    Field edge(1, 2, 2, 4080, 0);
    // The limit applies to the magnitude and not to the scaled grey, which is already 912 before
    // wrapping for this vector.
    LogCapture log;
    Single(edge);
    EXPECT_FALSE(log.Contains("grayValue bigger than max gray value"));
}

TEST(UtilsFlowGray, ArgumentErrors)
{
    Field f(2, 2, 2);
    {
        LogCapture log;
        // A vector that already holds data is refused and keeps its contents.
        std::vector<uint8_t> gray = {5};
        EXPECT_EQ(Utils::FlowToGray(&f.of, gray), RC_Error);
        EXPECT_EQ(gray, std::vector<uint8_t>{5});
        EXPECT_TRUE(log.Contains(", gray.size = 1"));
    }
    {
        LogCapture log;
        std::vector<uint8_t> gray;
        EXPECT_EQ(Utils::FlowToGray(nullptr, gray), RC_Error);
        EXPECT_TRUE(log.Contains("Input param error, of = (nil), gray.size = 0"));
    }
    {
        LogCapture log;
        // May stay uninitialised, because both calls are refused and nothing reads it.
        uint8_t out[4];
        EXPECT_EQ(Utils::FlowToGrayNeon(nullptr, out), RC_InvalidArgument);
        EXPECT_EQ(Utils::FlowToGrayNeon(&f.of, nullptr), RC_InvalidArgument);
        // The 0x prefix shows that the other pointer was printed as non-null without fixing its
        // address.
        EXPECT_TRUE(log.Contains("input param is nullptr, of = (nil), grayImg = 0x"));
        EXPECT_TRUE(log.Contains(", grayImg = (nil)"));
    }
    // A height of zero is valid input and gives an empty image rather than an error.
    Field empty(0, 5, 5);
    std::vector<uint8_t> gray;
    EXPECT_EQ(Utils::FlowToGray(&empty.of, gray), RC_OK);
    EXPECT_TRUE(gray.empty());
}

namespace {

// Source rows advance by the stride while output rows are packed at dw. The sum is an int, at most
// 1020, and the shift rounds down.
std::vector<uint8_t> NaiveDown(const std::vector<uint8_t> &src, int stride, int dw, int dh)
{
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh);
    for (int i = 0; i < dh; ++i) {
        for (int j = 0; j < dw; ++j) {
            const int s = src[2 * i * stride + 2 * j] + src[2 * i * stride + 2 * j + 1] +
                          src[(2 * i + 1) * stride + 2 * j] + src[(2 * i + 1) * stride + 2 * j + 1];
            out[i * dw + j] = static_cast<uint8_t>(s >> 2);
        }
    }
    return out;
}

} // namespace

TEST(UtilsDownSample, TwoByTwoFloorsTheMean)
{
    // The sum is 101, a mean of 25.25, stored as 25.
    const uint8_t src[4] = {10, 20, 30, 41};
    uint8_t dst = 0;
    ASSERT_EQ(Utils::AvgDownSample2x(src, &dst, 2, 2, 2, 1, 1), RC_OK);
    EXPECT_EQ(dst, 25);
    // The sum of 1020 does not fit in eight bits; keeping it in a byte would spoil the result.
    const uint8_t max[4] = {255, 255, 255, 255};
    ASSERT_EQ(Utils::AvgDownSample2x(max, &dst, 2, 2, 2, 1, 1), RC_OK);
    EXPECT_EQ(dst, 255);
}

TEST(UtilsDownSample, SizesAndStrides)
{
    std::mt19937 rng(9);
    struct Case {
        int srcW, srcH, stride;
    };
    // Besides odd sizes and padded rows, the widths 35 and 66 give 17 and 33 outputs per row, one
    // past a multiple of sixteen, and 2 by 2 gives a single output.
    for (const Case c : {Case{640, 480, 640}, Case{641, 481, 648}, Case{35, 9, 35}, Case{17, 3, 40}, Case{2, 2, 2},
                         Case{66, 4, 66}}) {
        auto src = utils_test::RandomBytes(rng, static_cast<size_t>(c.stride) * c.srcH);
        const int dw = c.srcW / 2, dh = c.srcH / 2;
        // One guard byte follows the image. It is checked and then removed so that the sizes match
        // for the comparison.
        std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh + 1, 0xEE);
        ASSERT_EQ(Utils::AvgDownSample2x(src.data(), dst.data(), c.srcW, c.srcH, c.stride, dw, dh), RC_OK);
        EXPECT_EQ(dst.back(), 0xEE) << "wrote past dstW x dstH";
        dst.pop_back();
        EXPECT_EQ(dst, NaiveDown(src, c.stride, dw, dh)) << c.srcW << "x" << c.srcH;
    }
}

TEST(UtilsDownSample, OddSourceIgnoresLastColumnAndRow)
{
    std::mt19937 rng(4);
    auto src = utils_test::RandomBytes(rng, 41 * 7);
    std::vector<uint8_t> a(20 * 3), b(20 * 3);
    ASSERT_EQ(Utils::AvgDownSample2x(src.data(), a.data(), 41, 7, 41, 20, 3), RC_OK);
    // The 20 by 3 blocks cover columns 0 to 39 and rows 0 to 5, so changes to column 40 and row 6
    // must not alter the output.
    for (int r = 0; r < 7; ++r) src[r * 41 + 40] = static_cast<uint8_t>(~src[r * 41 + 40]);
    for (int c = 0; c < 41; ++c) src[6 * 41 + c] = static_cast<uint8_t>(~src[6 * 41 + c]);
    ASSERT_EQ(Utils::AvgDownSample2x(src.data(), b.data(), 41, 7, 41, 20, 3), RC_OK);
    EXPECT_EQ(a, b);
}

TEST(UtilsDownSample, InPlaceAndOverlappingBuffersGiveTheRasterResult)
{
    std::mt19937 rng(12);
    const int w = 96, h = 10;
    const auto original = utils_test::RandomBytes(rng, w * h);
    const auto expected = NaiveDown(original, w, w / 2, h / 2);
    // dst == src: every output lies at or before the block it comes from.
    auto buf = original;
    ASSERT_EQ(Utils::AvgDownSample2x(buf.data(), buf.data(), w, h, w, w / 2, h / 2), RC_OK);
    // Just the first 48 * 5 = 240 bytes are output; the rest of the buffer still holds source
    // pixels.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + expected.size()), expected);

    // dst a few bytes after src: a raster pass reads some outputs it wrote.
    std::vector<uint8_t> big(w * h + 64);
    std::copy(original.begin(), original.end(), big.begin());
    std::vector<uint8_t> model = big;
    uint8_t *dst = model.data() + 3;
    // Works byte by byte in raster order so that later reads see earlier writes. The first output
    // goes to byte 3, and the second output then reads bytes 2 and 3, the latter already replaced.
    for (int i = 0; i < h / 2; ++i) {
        for (int j = 0; j < w / 2; ++j) {
            const uint8_t *s = model.data() + 2 * i * w + 2 * j;
            dst[i * (w / 2) + j] = static_cast<uint8_t>((s[0] + s[1] + s[w] + s[w + 1]) >> 2);
        }
    }
    ASSERT_EQ(Utils::AvgDownSample2x(big.data(), big.data() + 3, w, h, w, w / 2, h / 2), RC_OK);
    // Comparing the whole buffer also shows that nothing outside the output area changed.
    EXPECT_EQ(big, model);
}

TEST(UtilsDownSample, ArgumentErrors)
{
    std::vector<uint8_t> src(640 * 480), dst(320 * 240, 0xEE);
    {
        LogCapture log;
        // 480 rows halve to 240, so a dstH of 239 is inconsistent and refused.
        EXPECT_EQ(Utils::AvgDownSample2x(src.data(), dst.data(), 640, 480, 640, 320, 239), RC_Error);
        EXPECT_TRUE(log.Contains("dstH : 239, srcH : 480, dstW : 320, srcW : 640"));
    }
    {
        LogCapture log;
        EXPECT_EQ(Utils::AvgDownSample2x(nullptr, dst.data(), 640, 480, 640, 320, 240), RC_Error);
        EXPECT_TRUE(log.Contains("src : (nil), dst : 0x"));
    }
    // -3 / 2 is -1 (truncation), so dstW -1 is consistent and nothing is written.
    EXPECT_EQ(Utils::AvgDownSample2x(src.data(), dst.data(), -3, 480, 640, -1, 240), RC_OK);
    EXPECT_EQ(Utils::AvgDownSample2x(src.data(), dst.data(), 1, 480, 640, 0, 240), RC_OK);
    // None of the four calls above, refused or accepted, may have touched the output.
    EXPECT_EQ(dst, std::vector<uint8_t>(320 * 240, 0xEE));
}

TEST(UtilsPixelPasses, ThresholdsMatchTheFloatRules)
{
    // Holds each byte value once, so index and pixel value are the same number in the checks
    // below.
    std::vector<uint8_t> all(256);
    for (int v = 0; v < 256; ++v) all[v] = static_cast<uint8_t>(v);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float bounds[] = {-inf, -1.0f, -0.5f, 0.0f, 0.25f, 10.0f, 10.5f, 44.999f, 127.0f,
                            254.5f, 255.0f, 255.5f, 300.0f, inf, nan};
    std::vector<uint8_t> out(256);
    for (const float lower : bounds) {
        for (const float upper : bounds) {
            ASSERT_EQ(Utils::ThresholdOutside(all.data(), 256, lower, upper, out.data()), RC_OK);
            for (int v = 0; v < 256; ++v) {
                const float f = static_cast<float>(v);
                // Both bounds are themselves inside: with 10 and 127, the values 10 and 127 give 0
                // while 9 and 128 give 1. A NaN bound compares false and flags nothing, and a
                // lower bound above the upper one flags every value.
                ASSERT_EQ(out[v], (f < lower || f > upper) ? 1 : 0) << lower << " " << upper << " v " << v;
            }
        }
        ASSERT_EQ(Utils::ThresholdAbove(all.data(), 256, lower, out.data()), RC_OK);
        for (int v = 0; v < 256; ++v) {
            // The comparison is strict, so with 10 the value 10 gives 0 and 11 gives 1. A bound of
            // 10.5 gives the same result.
            ASSERT_EQ(out[v], static_cast<float>(v) > lower ? 1 : 0) << lower << " v " << v;
        }
    }
}

TEST(UtilsPixelPasses, AbsDiffInPlaceAndArguments)
{
    std::vector<uint8_t> a = {0, 255, 10, 200, 7}, b = {255, 0, 20, 100, 7};
    // The output is the first input itself. The pair 10 and 20 needs a true absolute value, as a
    // wrapping byte subtraction would give 246.
    ASSERT_EQ(Utils::AbsDiff(a.data(), b.data(), a.data(), a.size()), RC_OK);
    EXPECT_EQ(a, (std::vector<uint8_t>{255, 255, 10, 100, 0}));

    LogCapture log;
    EXPECT_EQ(Utils::AbsDiff(nullptr, b.data(), a.data(), 5), RC_InvalidArgument);
    EXPECT_EQ(Utils::ThresholdAbove(nullptr, 5, 1.0f, a.data()), RC_InvalidArgument);
    EXPECT_EQ(Utils::ThresholdOutside(b.data(), 5, 1.0f, 2.0f, nullptr), RC_InvalidArgument);
    EXPECT_TRUE(log.Contains("a = (nil), b = 0x"));
    EXPECT_TRUE(log.Contains("src = (nil), dst = 0x"));
    EXPECT_TRUE(log.Contains(", dst = (nil)"));
    // With a length of zero there is nothing to read or write, so null pointers are accepted.
    EXPECT_EQ(Utils::AbsDiff(nullptr, nullptr, nullptr, 0), RC_OK);
}
