/*
 * Checks how regions of touching mask pixels are found, how their point lists are filtered and
 * averaged, and how a motion block map is refined. Small masks are drawn as text and turned into
 * bytes, and the returned points are compared as a set where only membership matters, or in
 * sequence where visiting order is part of the result. A random mask is checked by properties
 * instead of fixed points. Refused calls are checked by return code, by logged text and by output
 * that must stay as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "UtilsTestSupport.h"
#include "utils/Utils.h"

using QOCF::Domain;
using QOCF::DomainList;
using QOCF::DomainPoint;
using QOCF::Utils;
using utils_test::LogCapture;

namespace {

// Rows are joined without padding, so they must have equal length for row * width + col to find a
// pixel. Any character other than '#' becomes background.
std::vector<uint8_t> FromRows(const std::vector<std::string> &rows)
{
    std::vector<uint8_t> m;
    for (const auto &r : rows) {
        for (char ch : r) {
            m.push_back(ch == '#' ? 1 : 0);
        }
    }
    return m;
}

// Drops order and duplicates, so a caller that cares about repeated pixels must compare the
// domain's size as well.
std::set<std::pair<int, int>> AsSet(const Domain &d)
{
    std::set<std::pair<int, int>> s;
    for (const auto &p : d) {
        s.insert({p.row, p.col});
    }
    return s;
}

// Order counts here. The size test comes first because std::equal with three iterators would read
// past the end of a shorter b.
bool Same(const Domain &a, const Domain &b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const DomainPoint &x, const DomainPoint &y) { return x.row == y.row && x.col == y.col; });
}

MotionObj Box(int xmin, int ymin, int xmax, int ymax)
{
    MotionObj b{};
    b.xmin = xmin;
    b.ymin = ymin;
    b.xmax = xmax;
    b.ymax = ymax;
    return b;
}

} // namespace

// A region is found from a foreground pixel off the border, then grows onto the border: (5,2) in
// the last row is reached through (4,2). The lone corner pixels have no interior pixel to start
// from.
TEST(UtilsConnectDomain, SeedsAreInteriorButRegionsReachTheBorder)
{
    const auto mask = FromRows({
        "#.....",  // (0,0): border-only region, never seeded
        "......",
        "..##..",
        "..#...",
        "..#...",
        "..#..#",  // (5,5): border-only region
    });
    DomainList domains;
    ASSERT_EQ(Utils::CalcConnectDomain(mask.data(), 36, 6, 6, domains), RC_OK);
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(AsSet(domains[0]), (std::set<std::pair<int, int>>{{2, 2}, {2, 3}, {3, 2}, {4, 2}, {5, 2}}));
    EXPECT_EQ(domains[0].size(), 5u);  // each pixel once
}

TEST(UtilsConnectDomain, RandomMasksPartitionTheSeededRegions)
{
    std::mt19937 rng(17);
    const int h = 40, w = 53;
    std::vector<uint8_t> mask(h * w);
    // About half the pixels become foreground, with values 1 to 3, so any nonzero byte has to
    // count as set.
    for (auto &v : mask) v = static_cast<uint8_t>((rng() % 100) < 50 ? 1 + rng() % 3 : 0);
    DomainList domains;
    ASSERT_EQ(Utils::CalcConnectDomain(mask.data(), h * w, h, w, domains), RC_OK);
    std::vector<int> owner(h * w, -1);
    for (size_t d = 0; d < domains.size(); ++d) {
        for (const auto &p : domains[d]) {
            const int k = p.row * w + p.col;
            ASSERT_NE(mask[k], 0);
            // Also fails when one domain lists the same pixel twice, since the first visit has
            // already set the owner.
            ASSERT_EQ(owner[k], -1) << "pixel in two domains";
            owner[k] = static_cast<int>(d);
        }
    }
    // Closed under 4-neighbours, and every interior foreground pixel is covered.
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const int k = r * w + c;
            if (mask[k] == 0) continue;
            if (r > 0 && r < h - 1 && c > 0 && c < w - 1) {
                ASSERT_GE(owner[k], 0) << r << "," << c;
            }
            // A foreground pixel on the border may belong to no domain, when its region has no
            // interior pixel.
            if (owner[k] < 0) continue;
            const int nb[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
            for (const auto &n : nb) {
                if (n[0] < 0 || n[0] >= h || n[1] < 0 || n[1] >= w || mask[n[0] * w + n[1]] == 0) continue;
                // Catches a region split over two domains as well as one that stopped growing
                // early, because an unclaimed foreground neighbour still has owner -1.
                ASSERT_EQ(owner[n[0] * w + n[1]], owner[k]);
            }
        }
    }
}

TEST(UtilsConnectDomain, ArgumentErrors)
{
    DomainList domains;
    {
        LogCapture log;
        // Size and grid agree at 9, which leaves the null mask as the sole reason for the refusal.
        EXPECT_EQ(Utils::CalcConnectDomain(nullptr, 9, 3, 3, domains), RC_Error);
        EXPECT_TRUE(log.Contains("Input parameter error."));
    }
    {
        // A grid larger than the mask is refused instead of read past its end.
        const std::vector<uint8_t> mask(9, 1);
        LogCapture log;
        EXPECT_EQ(Utils::CalcConnectDomain(mask.data(), 9, 4, 3, domains), RC_Error);
        EXPECT_TRUE(log.Contains("Input parameter error."));
    }
    EXPECT_TRUE(domains.empty());
}

TEST(UtilsConnectDomain, GridCheckRejectedThinGridsThatAreNeverRead)
{
    // With height or width of 2 or less no pixel is a seed and nothing is
    // read, so a size smaller than the grid is no error: the call succeeds
    // after logging the grid.
    struct Case {
        int size, height, width;
    };
    const std::vector<uint8_t> mask(4, 1);
    // Each size is below its cell count: 4 against 10 twice, 1 against 9, and 0 against 4.
    for (const Case c : {Case{4, 2, 5}, Case{4, 5, 2}, Case{1, 1, 9}, Case{0, 2, 2}}) {
        DomainList domains;
        LogCapture log;
        EXPECT_EQ(Utils::CalcConnectDomain(mask.data(), c.size, c.height, c.width, domains), RC_OK)
            << c.height << "x" << c.width;
        EXPECT_TRUE(domains.empty());
        const std::string grid = "height : " + std::to_string(c.height) + ", width : " + std::to_string(c.width);
        // The closing full stop ends the number, so a width of 5 cannot match a logged 52.
        EXPECT_TRUE(log.Contains(grid + "."));
        EXPECT_FALSE(log.Contains("Input parameter error."));
    }
}

TEST(UtilsDFS, VisitOrderAndClampedNeighbours)
{
    // Seeded in row 0: the clamped "up" neighbour is the seed itself.
    const auto mask = FromRows({"###", ".#.", "..."});
    std::vector<bool> visited(9, false);
    Domain points;
    ASSERT_EQ(Utils::DFS(mask.data(), 9, 3, 3, visited, 0, 1, points), RC_OK);
    // Seed (0,1) pushes left, right and down; (1,1) has nothing pending and
    // pops first, then (0,2), then (0,0), and last the seed.
    EXPECT_TRUE(Same(points, Domain{{1, 1}, {0, 2}, {0, 0}, {0, 1}}));
    // Indices 0, 1 and 2 are the top row and 4 is (1,1). Index 3 is the background pixel (1,0),
    // which is looked at as a neighbour but must not be marked.
    for (int k : {0, 1, 2, 4}) EXPECT_TRUE(visited[k]) << k;
    EXPECT_FALSE(visited[3]);
}

// The seed of the previous case comes out last because it has other neighbours pending too. A set
// comparison would hide this difference in order.
TEST(UtilsDFS, RightNeighbourAloneDoesNotHoldThePixel)
{
    const auto mask = FromRows({"....", ".##.", "...."});
    std::vector<bool> visited(12, false);
    Domain points;
    ASSERT_EQ(Utils::DFS(mask.data(), 12, 3, 4, visited, 1, 1, points), RC_OK);
    // (1,1) has only its right neighbour pending: it is appended before it.
    EXPECT_TRUE(Same(points, Domain{{1, 1}, {1, 2}}));
}

TEST(UtilsDFS, ArgumentErrors)
{
    const std::vector<uint8_t> mask(9, 1);
    Domain points;
    struct Case {
        int size, bits;
    };
    // The cases are a visited array one short of the mask, both empty, and both equal at 8 but too
    // small for the 3 by 3 grid.
    for (const Case c : {Case{9, 8}, Case{0, 0}, Case{8, 8}}) {
        std::vector<bool> visited(c.bits, false);
        LogCapture log;
        EXPECT_EQ(Utils::DFS(mask.data(), c.size, 3, 3, visited, 1, 1, points), RC_Error) << c.size;
        EXPECT_TRUE(log.Contains("Input parameter error\n")) << c.size;
    }
    std::vector<bool> visited(9, false);
    LogCapture log;
    EXPECT_EQ(Utils::DFS(nullptr, 9, 3, 3, visited, 1, 1, points), RC_Error);
    EXPECT_TRUE(log.Contains("mask = (nil)"));
    EXPECT_TRUE(points.empty());
}

TEST(UtilsPointLists, RectIsHalfOpenAndBoxIsInclusive)
{
    // Points on each edge of the rectangle / box (xmin 2, ymin 3, xmax 6, ymax 8).
    const Domain edges = {{3, 4}, {5, 2}, {8, 4}, {5, 6}, {2, 4}, {5, 1}, {9, 5}, {5, 7}};
    DomainList rect;
    // Points are {row, col}, so row is held against ymin and ymax, col against xmin and xmax. A
    // domain without points still gets its own empty entry, which keeps results aligned with the
    // input by index.
    ASSERT_EQ(Utils::ErasePointByRect({edges, Domain{}}, 2, 3, 6, 8, rect), RC_OK);
    ASSERT_EQ(rect.size(), 2u);
    EXPECT_TRUE(Same(rect[0], Domain{{3, 4}, {5, 2}}));  // top and left kept, bottom and right dropped
    EXPECT_TRUE(rect[1].empty());

    DomainList boxed;
    LogCapture log;
    // Box i filters domain i. The second box is inclusive too and so covers the single point
    // (0,0), which is not in the list.
    ASSERT_EQ(Utils::ErasePointByBox({Box(2, 3, 6, 8), Box(0, 0, 0, 0)}, {edges, edges}, boxed), RC_OK);
    ASSERT_EQ(boxed.size(), 2u);
    EXPECT_TRUE(Same(boxed[0], Domain{{3, 4}, {5, 2}, {8, 4}, {5, 6}}));
    EXPECT_TRUE(boxed[1].empty());
    EXPECT_TRUE(log.Contains("domain.SIZE() : 8, resDomain.size() : 4"));

    DomainList none;
    // The number of results follows the boxes, not the domains.
    ASSERT_EQ(Utils::ErasePointByBox({}, {edges}, none), RC_OK);
    EXPECT_TRUE(none.empty());
}

TEST(UtilsPointLists, BoxWithoutDomainGetsAnEmptyResult)
{
    DomainList res;
    ASSERT_EQ(Utils::ErasePointByBox({Box(0, 0, 9, 9), Box(0, 0, 9, 9)}, {Domain{{1, 1}}}, res), RC_OK);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[0].size(), 1u);
    EXPECT_TRUE(res[1].empty());
}

// Regression: the mean of whole pixels rounded down biased every velocity by
// half a pixel (15 sixteenths read 0, -1 read -1).
TEST(UtilsPointLists, VelocityIsTheSubPixelMeanNotTheFlooredOne)
{
    const int stride = 6;
    std::vector<int16_t> flow(4 * stride * 2, 0);
    // Vectors are stored as x, y pairs in sixteenths of a pixel, and the row step is counted in
    // vectors.
    auto set = [&](int r, int c, int16_t x, int16_t y) {
        flow[(r * stride + c) * 2] = x;
        flow[(r * stride + c) * 2 + 1] = y;
    };
    set(1, 2, -1, 32);   // -0.0625, 2
    set(3, 5, -17, 47);  // -1.0625, 2.9375
    set(0, 0, 15, -16);  //  0.9375, -1
    float vx = 7, vy = 7;
    ASSERT_EQ(Utils::CalcPointsVelocity({{1, 2}, {3, 5}, {0, 0}}, flow.data(), stride, vx, vy), RC_OK);
    // The x sum is -1 - 17 + 15 = -3, a mean of -1 sixteenth. The y sum is 32 + 47 - 16 = 63, a
    // mean of 21 sixteenths, or 1.3125.
    EXPECT_FLOAT_EQ(vx, -0.0625f);
    EXPECT_FLOAT_EQ(vy, 1.3125f);
    // No points must give 0, not the NaN of 0 / 0 and not the values of the previous call.
    ASSERT_EQ(Utils::CalcPointsVelocity({}, flow.data(), stride, vx, vy), RC_OK);
    EXPECT_EQ(vx, 0.0f);
    EXPECT_EQ(vy, 0.0f);
}

TEST(UtilsRefineMotionBlock, NeighbourCountRule)
{
    const int h = 4, w = 5;
    // Pixel (1,1): left, right, up set -> 1. Pixel (2,3): two neighbours -> 0.
    const std::vector<int32_t> src = {
        0, 5, 0, 0, 0,  //
        7, 1, 3, 0, 0,  //
        0, 0, 1, 1, 0,  //
        0, 0, 0, 1, 0,  //
    };
    // The fill of 42 shows which cells are written. Border cells keep it, and so do interior cells
    // whose source is 0, such as (1,3), although two of its neighbours are set.
    std::vector<int32_t> dst(h * w, 42);
    ASSERT_EQ(Utils::RefineMotionBlock(src, h, w, dst), RC_OK);
    std::vector<int32_t> expected(h * w, 42);
    expected[1 * w + 1] = 1;
    expected[1 * w + 2] = 0;  // left, down: two
    expected[2 * w + 2] = 0;  // up, right: two
    expected[2 * w + 3] = 0;  // left, down: two
    EXPECT_EQ(dst, expected);

    std::vector<int32_t> small(6, 42);
    // Two rows leave no interior cell, so the call succeeds and writes nothing.
    ASSERT_EQ(Utils::RefineMotionBlock(std::vector<int32_t>(6, 1), 2, 3, small), RC_OK);
    EXPECT_EQ(small, std::vector<int32_t>(6, 42));
}

TEST(UtilsRefineMotionBlock, ArgumentErrors)
{
    struct Case {
        size_t srcSize, dstSize;
        int h, w;
    };
    // A destination one short, two empty arrays, and a 4 by 3 grid that needs 12 cells where 9
    // exist. The destination must be left alone each time.
    for (const Case c : {Case{9, 8, 3, 3}, Case{0, 0, 3, 3}, Case{9, 9, 4, 3}}) {
        std::vector<int32_t> d(c.dstSize, 42);
        LogCapture log;
        EXPECT_EQ(Utils::RefineMotionBlock(std::vector<int32_t>(c.srcSize, 1), c.h, c.w, d), RC_Error);
        EXPECT_TRUE(log.Contains("Input parameter error.")) << c.srcSize << " " << c.h;
        EXPECT_EQ(d, std::vector<int32_t>(c.dstSize, 42));
    }
}
