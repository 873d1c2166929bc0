/*
 * Checks the grey histogram in its two forms, a sorted map and a flat table of level counts, along
 * with the sort and running sum that work on such data. The map is built first and then sorted to
 * find the most populated range; the table gets the same range without a sort, so the two paths
 * are compared on the same images. An entry exists for each level between the darkest and
 * brightest pixel, and bins sets the width of the ranges, not their number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "UtilsTestSupport.h"
#include "utils/Utils.h"

using QOCF::GrayHistogram;
using QOCF::HistogramBin;
using QOCF::Utils;
using utils_test::LogCapture;

// The width is (20 - 10) / 4 = 2.5, yet entries start one level apart, so neighbouring ranges
// overlap. A count belongs to the lower level alone, not to all levels in the range, and the empty
// levels 11 to 19 still have entries.
TEST(UtilsHistogram, TwoLevelsGiveOneEntryPerLevelBetweenThem)
{
    std::vector<uint8_t> img = {10, 20, 20, 10, 10, 20, 10};
    GrayHistogram hist;
    ASSERT_EQ(Utils::CalcGrayHistogram(img.data(), static_cast<int32_t>(img.size()), hist, 4), RC_OK);
    ASSERT_EQ(hist.size(), 11u);
    // The map is ordered by its key, so walking it meets the levels in rising order.
    int v = 10;
    for (const auto &entry : hist) {
        EXPECT_EQ(entry.first.first, static_cast<float>(v));
        EXPECT_EQ(entry.first.second, static_cast<float>(v) + 2.5f);
        EXPECT_EQ(entry.second, v == 10 ? 4 : (v == 20 ? 3 : 0)) << v;
        ++v;
    }
}

// The counting pass splits the image into groups of eight bytes: every length
// around a group, an odd start address, a run of one level and the extreme
// levels must give the plain per-byte counts.
TEST(UtilsHistogram, LevelCountsMatchPlainCountingForEveryLengthAndStart)
{
    std::mt19937 rng(7);
    // The extra byte lets the longest length also be read from offset 1.
    std::vector<uint8_t> buf(1 + 4099);
    for (uint8_t &b : buf) {
        b = static_cast<uint8_t>(rng());
    }
    std::fill(buf.begin() + 100, buf.begin() + 3000, uint8_t{0});  // a long run of one level
    // The extreme levels sit near the start so that very short lengths meet them from either
    // offset.
    buf[1] = 255;
    buf[2] = 0;
    for (int offset : {0, 1}) {
        for (int32_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 4097, 4099}) {
            const uint8_t *p = buf.data() + offset;
            int32_t want[256] = {};
            for (int32_t i = 0; i < n; ++i) {
                ++want[p[i]];
            }
            int32_t got[256];
            // The counts must be overwritten and not added to. With n = 0 all 256 slots still have
            // to change from -7 to 0.
            std::fill(got, got + 256, -7);
            Utils::CountGrayLevels(p, n, got);
            for (int v = 0; v < 256; ++v) {
                ASSERT_EQ(got[v], want[v]) << "offset " << offset << " n " << n << " level " << v;
            }
        }
    }
}

// The table holds exactly the map's entries, and the most populated range is
// the first entry of the sorted map, ties at the top included (then the sort
// decides, as it does for the map).
TEST(UtilsHistogram, LevelTableAndMostPopulatedRangeMatchTheSortedMap)
{
    struct Case {
        std::vector<uint8_t> img;
        int32_t bins;
    };
    std::mt19937 rng(5);
    std::vector<uint8_t> noise(5000);
    for (uint8_t &b : noise) {
        b = static_cast<uint8_t>(rng() % 60 + 20);
    }
    std::vector<uint8_t> tiedTop;  // levels 3, 9 and 40 four times each, 41 once
    for (uint8_t v : {3, 9, 40}) {
        tiedTop.insert(tiedTop.end(), 4, v);
    }
    tiedTop.push_back(41);
    std::vector<uint8_t> allTied;  // every level of 0 .. 30 twice: the top spans the whole map
    for (int v = 0; v <= 30; ++v) {
        allTied.insert(allTied.end(), 2, static_cast<uint8_t>(v));
    }
    // The negative and single bins settings change the range width, not which level wins. The
    // image of 0 and 255 fills all 256 levels of the table.
    const Case cases[] = {{noise, 10}, {noise, 256}, {tiedTop, 10}, {allTied, 3}, {{0, 255, 255}, -4}, {{7, 8}, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.img.size() << " pixels, bins " << c.bins);
        const int32_t n = static_cast<int32_t>(c.img.size());
        GrayHistogram hist;
        ASSERT_EQ(Utils::CalcGrayHistogram(c.img.data(), n, hist, c.bins), RC_OK);
        QOCF::GrayLevelTable table;
        ASSERT_EQ(Utils::CalcGrayLevelTable(c.img.data(), n, table, c.bins), RC_OK);
        // Levels without pixels are counted too, so the size depends on the two ends alone.
        ASSERT_EQ(hist.size(), static_cast<size_t>(table.maxVal - table.minVal + 1));
        int32_t v = table.minVal;
        for (const auto &entry : hist) {
            EXPECT_EQ(entry.first.first, static_cast<float>(v));
            EXPECT_EQ(entry.first.second, static_cast<float>(v) + table.width);
            // The table is indexed by the grey level itself, not by its distance from minVal.
            EXPECT_EQ(entry.second, table.counts[v]);
            ++v;
        }
        std::vector<HistogramBin> sorted;
        ASSERT_EQ(Utils::SortHistogram(hist, sorted), RC_OK);
        // Starts at values no range here can begin or end with, so an output left unset shows up.
        // A negative bins can put an upper end below zero, but not at -1 in these cases.
        float lower = -1.0f, upper = -1.0f;
        ASSERT_EQ(Utils::MostPopulatedRange(table, lower, upper), RC_OK);
        // Among equal counts the choice is whatever the sort leaves in front, so the table version
        // has to reproduce that choice and not simply take the lowest level.
        EXPECT_EQ(lower, sorted[0].lower);
        EXPECT_EQ(upper, sorted[0].upper);
    }
    // The failures of the map version.
    QOCF::GrayLevelTable table;
    // One single level makes the range between darkest and brightest zero, which leaves no width
    // to divide into bins.
    const uint8_t flat[3] = {9, 9, 9};
    EXPECT_EQ(Utils::CalcGrayLevelTable(flat, 3, table, 10), RC_Error);
    EXPECT_EQ(Utils::CalcGrayLevelTable(flat, 0, table, 10), RC_Error);
    EXPECT_EQ(Utils::CalcGrayLevelTable(nullptr, 3, table, 10), RC_Error);
    EXPECT_EQ(Utils::CalcGrayLevelTable(noise.data(), 3, table, 0), RC_Error);
}

// Levels 0 and 255 at the very ends of the image bound the map.
TEST(UtilsHistogram, ExtremeLevelsAtTheEndsBoundTheEntries)
{
    std::vector<uint8_t> img(13, 128);
    img.front() = 255;
    img.back() = 0;
    GrayHistogram hist;
    ASSERT_EQ(Utils::CalcGrayHistogram(img.data(), 13, hist, 5), RC_OK);
    ASSERT_EQ(hist.size(), 256u);
    EXPECT_EQ(hist.begin()->first, std::make_pair(0.0f, 51.0f));
    EXPECT_EQ(hist.begin()->second, 1);
    EXPECT_EQ(hist.rbegin()->second, 1);
    // The width is 255 / 5 = 51, so level 128 has the key (128, 179). It holds the 13 pixels less
    // the two at the ends, and at() throws if the key is absent.
    EXPECT_EQ(hist.at(std::make_pair(128.0f, 179.0f)), 11);
}

TEST(UtilsHistogram, RangeWidthFollowsBins)
{
    const std::vector<uint8_t> img = {3, 7, 13, 13};
    struct Case {
        int32_t bins;
        float width;
    };
    // (max - min) / bins in single precision; a negative bins is accepted.
    for (const Case c : {Case{1, 10.0f}, Case{3, 10.0f / 3.0f}, Case{-2, -5.0f}, Case{1000, 0.01f}}) {
        GrayHistogram hist;
        ASSERT_EQ(Utils::CalcGrayHistogram(img.data(), 4, hist, c.bins), RC_OK) << c.bins;
        // Levels 3 to 13 give eleven entries whatever bins is.
        ASSERT_EQ(hist.size(), 11u);
        for (const auto &entry : hist) {
            // Exact float equality holds because the expected value repeats the same
            // single-precision addition. With bins -2 the upper end lies below the lower one:
            // level 3 pairs with -2.
            EXPECT_EQ(entry.first.second, entry.first.first + c.width) << c.bins;
        }
        EXPECT_EQ(hist.begin()->second, 1);
        EXPECT_EQ(hist.rbegin()->second, 2);
    }
}

TEST(UtilsHistogram, CountsOnlyTheFirstPixelCountBytes)
{
    const std::vector<uint8_t> img = {0, 200, 5, 5, 255, 255};
    GrayHistogram hist;
    ASSERT_EQ(Utils::CalcGrayHistogram(img.data(), 4, hist, 10), RC_OK);
    // The count of 4 stops before the two 255 pixels, so the entries run from 0 to 200.
    EXPECT_EQ(hist.size(), 201u);
    EXPECT_EQ(hist.rbegin()->first.first, 200.0f);
    int32_t total = 0;
    for (const auto &entry : hist) {
        total += entry.second;
    }
    EXPECT_EQ(total, 4);
}

TEST(UtilsHistogram, SingleLevelOrNoPixelsFails)
{
    const std::vector<uint8_t> flat(50, 77);
    // A zero or negative count reads no pixels and ends in the same failure as a flat image.
    for (const int32_t count : {50, 0, -3}) {
        LogCapture log;
        GrayHistogram hist;
        EXPECT_EQ(Utils::CalcGrayHistogram(flat.data(), count, hist, 10), RC_Error) << count;
        EXPECT_TRUE(log.Contains("MINVAL == MAXVAL")) << count;
        EXPECT_TRUE(hist.empty());
    }
    LogCapture log;
    GrayHistogram hist;
    EXPECT_EQ(Utils::CalcGrayHistogram(flat.data(), 0, hist, 10), RC_Error);
    // Without a pixel to look at, the minimum stays at 255 and the maximum at 0.
    EXPECT_TRUE(log.Contains("CalcGrayHistogram minVal : 255, maxVal : 0"));
}

TEST(UtilsHistogram, ArgumentErrors)
{
    const uint8_t img[2] = {1, 2};
    GrayHistogram hist;
    {
        LogCapture log;
        EXPECT_EQ(Utils::CalcGrayHistogram(nullptr, 2, hist, 10), RC_Error);
        EXPECT_TRUE(log.Contains("gray : (nil)"));
    }
    {
        LogCapture log;
        // The range of levels is divided by bins, so zero has to be refused beforehand.
        EXPECT_EQ(Utils::CalcGrayHistogram(img, 2, hist, 0), RC_Error);
        EXPECT_TRUE(log.Contains("bins should bigger than zero."));
    }
    EXPECT_TRUE(hist.empty());
}

TEST(UtilsHistogram, SortPutsMostPopulatedFirst)
{
    // The map order gives counts 5, 9, 2, so the sort has to move entries, and each range must
    // travel with its count.
    GrayHistogram hist;
    hist[{1.0f, 2.0f}] = 5;
    hist[{2.0f, 3.0f}] = 9;
    hist[{3.0f, 4.0f}] = 2;
    std::vector<HistogramBin> sorted;
    ASSERT_EQ(Utils::SortHistogram(hist, sorted), RC_OK);
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].count, 9);
    EXPECT_EQ(sorted[0].lower, 2.0f);
    EXPECT_EQ(sorted[0].upper, 3.0f);
    EXPECT_EQ(sorted[1].count, 5);
    EXPECT_EQ(sorted[1].lower, 1.0f);
    EXPECT_EQ(sorted[2].count, 2);
    EXPECT_EQ(sorted[2].upper, 4.0f);

    std::vector<HistogramBin> none;
    // An empty histogram sorts without error, unlike an empty image, which cannot be counted.
    EXPECT_EQ(Utils::SortHistogram(GrayHistogram{}, none), RC_OK);
    EXPECT_TRUE(none.empty());
}

TEST(UtilsHistogram, SortAppendsAndSortsTheWholeArray)
{
    GrayHistogram hist;
    hist[{4.0f, 5.0f}] = 3;
    // Old entries are kept and sorted together with the new one, giving 7, 3, 1. A caller that
    // reuses the vector must clear it first to see one histogram alone.
    std::vector<HistogramBin> sorted = {HistogramBin{1, 0.0f, 1.0f}, HistogramBin{7, 9.0f, 10.0f}};
    ASSERT_EQ(Utils::SortHistogram(hist, sorted), RC_OK);
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].count, 7);
    EXPECT_EQ(sorted[1].count, 3);
    EXPECT_EQ(sorted[2].count, 1);
}

TEST(UtilsHistogram, CumsumAddsInIndexOrder)
{
    struct Case {
        std::vector<float> src, expected;
    };
    // 1e8 + 1 is lost in single precision, then the later -1e8 cancels: the
    // order of the additions shows in the result.
    for (const Case &c : {Case{{1, 2, 3}, {1, 3, 6}}, Case{{4.5f}, {4.5f}},
                          Case{{1e8f, 1.0f, -1e8f}, {1e8f, 1e8f, 0.0f}}}) {
        std::vector<float> dst;
        // The destination has to be empty on entry, hence a new vector for each case. For the last
        // case, sums kept in double would end in 1 instead of 0.
        ASSERT_EQ(Utils::Cumsum(c.src, dst), RC_OK);
        EXPECT_EQ(dst, c.expected);
    }
}

TEST(UtilsHistogram, CumsumRejectsEmptySourceAndFilledDestination)
{
    {
        LogCapture log;
        std::vector<float> dst = {9};
        // The destination is filled as well, but the log must name the empty source, and the old
        // value must survive.
        EXPECT_EQ(Utils::Cumsum({}, dst), RC_Error);
        EXPECT_TRUE(log.Contains("src size = 0"));
        EXPECT_EQ(dst, std::vector<float>{9});
    }
    {
        LogCapture log;
        std::vector<float> dst = {9, 8};
        // Here the source is valid, so the filled destination alone causes the refusal. Unlike
        // SortHistogram, Cumsum does not append.
        EXPECT_EQ(Utils::Cumsum({1, 2}, dst), RC_Error);
        EXPECT_TRUE(log.Contains("dst size = 2"));
        EXPECT_EQ(dst, (std::vector<float>{9, 8}));
    }
}

TEST(UtilsLifecycle, ConstructorAndDestructorLog)
{
    LogCapture log;
    {
        // The inner scope ends the object's life before the log is checked, so the destructor's
        // message is already there.
        QOCF::Utils utils;
    }
    EXPECT_TRUE(log.Contains("Enter Utils."));
    EXPECT_TRUE(log.Contains("Enter ~Utils."));
}
