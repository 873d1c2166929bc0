/*
 * Tests the path from a mask to boxes: union-find primitives, 4-connected labelling, boxes with
 * mean velocities and the merging of overlapping boxes. A label is the index of a region's root
 * pixel, and background is -1. Expected results come from simple models written here, such as a
 * flood fill, a recursive find, a plain series of unions and a pixel-by-pixel box builder. A box
 * that fails the size or count limits is expected as an all-zero entry in its place, not left out,
 * so positions in the list still match the regions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <queue>
#include <random>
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

// '2' produces a non-zero pixel that is not 1, which the labelling treats as a region of its own.
// The rows must be equally long.
std::vector<uint8_t> FromRows(const std::vector<std::string> &rows)
{
    std::vector<uint8_t> m;
    for (const auto &r : rows) {
        for (char ch : r) {
            m.push_back(ch == '#' ? 1 : (ch == '2' ? 2 : 0));
        }
    }
    return m;
}

// parent[k] is the root pixel of k's region, or -1 for background; rank holds the union-by-rank
// values, which decide who becomes a root.
struct Labels {
    std::vector<int32_t> parent, rank;
};

// Both arrays start at 77, so an entry the labelling fails to write differs from the expected
// values. The size passed is that of the mask, which may be larger than h * w.
Labels Label(const std::vector<uint8_t> &mask, int h, int w)
{
    Labels l{std::vector<int32_t>(mask.size(), 77), std::vector<int32_t>(mask.size(), 77)};
    EXPECT_EQ(Utils::CalcConnectComponent(mask.data(), static_cast<int32_t>(mask.size()), h, w, l.parent.data(),
                                          l.rank.data()),
              RC_OK);
    return l;
}

// Independent 4-connected flood fill over pixels equal to 1; other non-zero
// values are their own component.
std::vector<int> FloodComponents(const std::vector<uint8_t> &mask, int h, int w)
{
    // -1 marks both background and pixels not reached yet; the mask tells the two apart.
    std::vector<int> comp(mask.size(), -1);
    int next = 0;
    for (int k = 0; k < h * w; ++k) {
        if (mask[k] == 0 || comp[k] >= 0) {
            continue;
        }
        comp[k] = next;
        // A value such as 2 takes a number but starts no search, so it stays a region of one
        // pixel.
        if (mask[k] == 1) {
            std::queue<int> q;
            q.push(k);
            while (!q.empty()) {
                const int p = q.front();
                q.pop();
                const int r = p / w, c = p % w;
                const int nb[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
                for (const auto &n : nb) {
                    // Row and column are checked apart: an index check alone would let the last
                    // pixel of a row touch the first of the next one.
                    if (n[0] < 0 || n[0] >= h || n[1] < 0 || n[1] >= w) {
                        continue;
                    }
                    const int q2 = n[0] * w + n[1];
                    if (mask[q2] == 1 && comp[q2] < 0) {
                        // Marked when pushed, not when popped, so a pixel reached from two sides
                        // enters the queue once.
                        comp[q2] = next;
                        q.push(q2);
                    }
                }
            }
        }
        ++next;
    }
    return comp;
}

// Model of full path compression: the nodes on the way are pointed straight at the root. For 3 ->
// 2 -> 0, finding 3 leaves both parent[3] and parent[2] at 0. The recursion is as deep as the
// path, so use it on small forests only.
int RecursiveFind(int x, std::vector<int32_t> &parent)
{
    if (parent[x] == x) {
        return x;
    }
    parent[x] = RecursiveFind(parent[x], parent);
    return parent[x];
}

// Stores a bare pointer into data, so the vector must outlive the result and must not be resized.
// The stride counts vectors, not int16 values or bytes.
MotionObjDetFlow FlowOf(std::vector<int16_t> &data, int h, int w, int stride)
{
    MotionObjDetFlow of{};
    of.flow = data.data();
    of.height = h;
    of.width = w;
    of.stride = stride;
    return of;
}

// Starts from a zeroed object, so fields that are not arguments, such as reserved, are 0 and take
// part correctly in the memcmp checks. Note the argument order: both minimums come before the
// maximums.
MotionObj Box(int xmin, int ymin, int xmax, int ymax, float norm = 0.0f, float vx = 0.0f, float vy = 0.0f)
{
    MotionObj b{};
    b.xmin = xmin;
    b.ymin = ymin;
    b.xmax = xmax;
    b.ymax = ymax;
    b.vx = vx;
    b.vy = vy;
    b.norm = norm;
    return b;
}

void ExpectBox(const MotionObj &b, int xmin, int ymin, int xmax, int ymax)
{
    EXPECT_EQ(b.xmin, xmin);
    EXPECT_EQ(b.ymin, ymin);
    EXPECT_EQ(b.xmax, xmax);
    EXPECT_EQ(b.ymax, ymax);
}

// Compares bytes, so a velocity of -0.0f does not pass as zero even though it equals 0.0f.
bool IsZero(const MotionObj &b)
{
    const MotionObj z{};
    return std::memcmp(&b, &z, sizeof b) == 0;
}

} // namespace

TEST(UtilsUnionFind, InitMarksForegroundAsOwnRoot)
{
    // 2 and 255 become roots just like 1, since initialisation only tells zero from non-zero.
    // Ranks are set to 0 for background too.
    const std::vector<uint8_t> mask = {0, 1, 2, 0, 255};
    std::vector<int32_t> parent(5, 9), rank(5, 9);
    ASSERT_EQ(Utils::UnionFindInit(mask.data(), 5, parent.data(), rank.data()), RC_OK);
    EXPECT_EQ(parent, (std::vector<int32_t>{-1, 1, 2, -1, 4}));
    EXPECT_EQ(rank, std::vector<int32_t>(5, 0));

    LogCapture log;
    EXPECT_EQ(Utils::UnionFindInit(mask.data(), 5, nullptr, rank.data()), RC_Error);
    EXPECT_TRUE(log.Contains("mask = 0x"));
    EXPECT_TRUE(log.Contains("parent = (nil), rank == 0x"));
}

TEST(UtilsUnionFind, FindOnAMillionLongChainDoesNotRecurse)
{
    // A recursive find would need a million nested calls here, enough to exhaust a usual stack.
    const int32_t n = 1000000;
    std::vector<int32_t> parent(n);
    for (int32_t i = 0; i < n - 1; ++i) {
        parent[i] = i + 1;
    }
    parent[n - 1] = n - 1;
    EXPECT_EQ(Utils::Find(0, parent.data()), n - 1);
    for (int32_t i = 0; i < n; ++i) {
        // Finding the far end must compress the whole chain, so each node ends up pointing
        // directly at the root.
        ASSERT_EQ(parent[i], n - 1) << i;
    }
}

TEST(UtilsUnionFind, ChainBuiltByUnionsIsCompressedWithoutRecursion)
{
    // With rank[i] = i every Union(i, i + 1) hangs root i under root i + 1:
    // a chain 0 -> 1 -> ... -> n - 1 that only the final Find walks.
    const int32_t n = 500000;
    std::vector<int32_t> parent(n), rank(n);
    for (int32_t i = 0; i < n; ++i) {
        parent[i] = i;
        rank[i] = i;
    }
    for (int32_t i = 0; i + 1 < n; ++i) {
        // Node i is the root of the chain so far and has the smaller rank, so it goes under i + 1.
        // The ranks differ, so no tie raises one.
        Utils::Union(i, i + 1, parent.data(), rank.data());
    }
    // Confirms that the chain is still a chain: had the unions flattened it, the Find below would
    // have nothing long to walk.
    ASSERT_EQ(parent[0], 1);
    EXPECT_EQ(Utils::Find(0, parent.data()), n - 1);
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(parent[i], n - 1) << i;
    }
}

TEST(UtilsUnionFind, FindLeavesTheForestRecursiveCompressionLeaves)
{
    std::mt19937 rng(5);
    for (int trial = 0; trial < 50; ++trial) {
        // Random forest: each node points at a node of lower index or itself.
        const int n = 200;
        std::vector<int32_t> parent(n);
        for (int i = 0; i < n; ++i) {
            // About a quarter of the nodes are made roots. The others draw an index from 0 to i,
            // so links never point upwards and no cycle can form.
            parent[i] = (rng() % 4 == 0) ? i : static_cast<int32_t>(rng() % (i + 1));
        }
        std::vector<int32_t> expected = parent;
        for (int q = 0; q < 20; ++q) {
            const int x = static_cast<int>(rng() % n);
            const int want = RecursiveFind(x, expected);
            ASSERT_EQ(Utils::Find(x, parent.data()), want);
            // The whole array is compared after each query, not just the root. Both copies carry
            // their compressions over to the next query, so a stray write would be caught at once.
            ASSERT_EQ(parent, expected);
        }
    }
    LogCapture log;
    EXPECT_EQ(Utils::Find(0, nullptr), -1);
    EXPECT_TRUE(log.Contains("parent = (nil)"));
}

TEST(UtilsUnionFind, UnionByRankWithFirstArgumentWinningTies)
{
    // A rank rises only on a tie: root 1 goes from 0 to 1 when it takes in 0, then stays at 1 when
    // it takes in 2, whose rank is lower.
    std::vector<int32_t> parent = {0, 1, 2, 3};
    std::vector<int32_t> rank(4, 0);
    Utils::Union(1, 0, parent.data(), rank.data());  // tie: root of 1 wins
    EXPECT_EQ(parent, (std::vector<int32_t>{1, 1, 2, 3}));
    EXPECT_EQ(rank[1], 1);
    Utils::Union(2, 0, parent.data(), rank.data());  // rank 0 < 1: 2 goes under 1
    EXPECT_EQ(parent[2], 1);
    EXPECT_EQ(rank[1], 1);
    Utils::Union(0, 2, parent.data(), rank.data());  // same root: nothing changes
    EXPECT_EQ(parent, (std::vector<int32_t>{1, 1, 1, 3}));
    EXPECT_EQ(rank, (std::vector<int32_t>{0, 1, 0, 0}));

    LogCapture log;
    Utils::Union(0, 1, parent.data(), nullptr);
    EXPECT_TRUE(log.Contains("parent = 0x"));
    EXPECT_TRUE(log.Contains("rank = (nil)."));
}

// Pixels 0 and 3 touch only at a corner, so under 4-connectivity each keeps its own index as
// label.
TEST(UtilsConnectComponent, DiagonalNeighboursAreSeparate)
{
    const auto mask = FromRows({"#.", ".#"});
    const Labels l = Label(mask, 2, 2);
    EXPECT_EQ(l.parent, (std::vector<int32_t>{0, -1, -1, 3}));
}

TEST(UtilsConnectComponent, UShapeJoinedInLastRowHasOneRoot)
{
    // The two arms get separate roots on the way down and meet only in the last row, so the upper
    // pixels of one arm must be given a new label afterwards.
    const auto mask = FromRows({"#...#", "#...#", "#...#", "#####"});
    const Labels l = Label(mask, 4, 5);
    const int32_t root = l.parent[0];
    for (size_t k = 0; k < mask.size(); ++k) {
        EXPECT_EQ(l.parent[k], mask[k] ? root : -1) << k;
    }
    EXPECT_EQ(mask[root], 1);
}

TEST(UtilsConnectComponent, ValuesOtherThanOneKeepTheirOwnLabel)
{
    // Pixel 1 holds a 2 and splits the top row. Pixels 0 and 2 still belong together, by way of
    // the row below.
    const auto mask = FromRows({"#2#", "###"});
    const Labels l = Label(mask, 2, 3);
    EXPECT_EQ(l.parent[1], 1);
    for (int k : {0, 2, 3, 4, 5}) {
        EXPECT_EQ(l.parent[k], l.parent[0]);
    }
    EXPECT_NE(l.parent[0], 1);
}

TEST(UtilsConnectComponent, RandomMasksMatchFloodFill)
{
    std::mt19937 rng(3);
    for (const auto &hw : {std::pair<int, int>{1, 1}, {1, 37}, {37, 1}, {9, 13}, {64, 64}, {240, 320}}) {
        const int h = hw.first, w = hw.second;
        std::vector<uint8_t> mask(static_cast<size_t>(h) * w);
        for (auto &v : mask) {
            // Gives about 55 % ones, 3 % twos and 42 % background.
            const unsigned r = rng() % 100;
            v = r < 55 ? 1 : (r < 58 ? 2 : 0);
        }
        const Labels l = Label(mask, h, w);
        const auto comp = FloodComponents(mask, h, w);
        std::map<int, int32_t> labelOfComp;
        for (int k = 0; k < h * w; ++k) {
            if (mask[k] == 0) {
                ASSERT_EQ(l.parent[k], -1);
                continue;
            }
            const int32_t label = l.parent[k];
            ASSERT_GE(label, 0);
            // A label is itself a pixel index, so its component can be looked up: the root has to
            // lie in the region it names.
            ASSERT_EQ(comp[label], comp[k]) << "root outside its region at " << k;
            // emplace keeps an existing entry and returns it, so later pixels of a region are
            // compared with the label of its first one.
            auto it = labelOfComp.emplace(comp[k], label).first;
            ASSERT_EQ(it->second, label) << "two labels in one region at " << k;
        }
        // The reverse direction: the loop above shows one label per region, this one that no two
        // regions use the same label. Both are needed for a one-to-one match.
        std::map<int32_t, int> compOfLabel;
        for (const auto &e : labelOfComp) {
            ASSERT_TRUE(compOfLabel.emplace(e.second, e.first).second) << "two regions share a label";
        }
    }
}

// The labelling as a plain sequence of unions: every pixel equal to 1 joined
// with the pixel above, then with the pixel to its left, in raster order,
// then every such pixel pointed at its root.
Labels LabelByPlainUnions(const std::vector<uint8_t> &mask, int h, int w)
{
    Labels l{std::vector<int32_t>(mask.size(), 77), std::vector<int32_t>(mask.size(), 77)};
    const int32_t size = static_cast<int32_t>(mask.size());
    EXPECT_EQ(Utils::UnionFindInit(mask.data(), size, l.parent.data(), l.rank.data()), RC_OK);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const int k = r * w + c;
            if (mask[k] != 1) {
                continue;
            }
            if (r > 0 && mask[k - w] == 1) {
                // The new pixel is the first argument, and the first argument wins ties. For two
                // ones side by side, Union(1, 0) makes pixel 1 the root, so the label is 1 and not
                // 0; swapping the arguments or the two joins can change the expected labels.
                Utils::Union(k, k - w, l.parent.data(), l.rank.data());
            }
            if (c > 0 && mask[k - 1] == 1) {
                Utils::Union(k, k - 1, l.parent.data(), l.rank.data());
            }
        }
    }
    for (int k = 0; k < h * w; ++k) {
        if (mask[k] == 1) {
            // Needed because a join moves a root only; pixels below it still point at the old one
            // until this pass. Values other than 1 were never joined and are already their own
            // roots.
            l.parent[k] = Utils::Find(l.parent[k], l.parent.data());
        }
    }
    return l;
}

// Not only the regions but the labels themselves (the root pixel of each
// region) and the ranks are those of the plain sequence of unions: which
// pixel becomes a root depends on the ranks at every join.
TEST(UtilsConnectComponent, LabelsAndRanksAreThoseOfThePlainUnionSequence)
{
    struct Case {
        int h, w, extra;  // extra: mask pixels beyond the grid
        unsigned onePercent, twoPercent;
    };
    // Densities run from 8 % to 100 %. Where extra is not 0 the mask is longer than the grid, and
    // the surplus pixels are initialised but never joined, because the model's loops stop at h *
    // w.
    const Case cases[] = {{1, 1, 0, 60, 0},    {1, 37, 0, 70, 5},  {37, 1, 3, 70, 0},   {9, 13, 0, 55, 3},
                          {17, 23, 9, 85, 0},  {64, 64, 0, 30, 2}, {64, 64, 0, 95, 0},  {240, 320, 0, 8, 0},
                          {240, 320, 0, 55, 3}, {240, 320, 0, 80, 0}, {31, 45, 0, 100, 0}};
    std::mt19937 rng(11);
    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << t.h << "x" << t.w << " +" << t.extra << " ones " << t.onePercent << "%");
        std::vector<uint8_t> mask(static_cast<size_t>(t.h) * t.w + t.extra);
        for (auto &v : mask) {
            const unsigned r = rng() % 100;
            v = r < t.onePercent ? 1 : (r < t.onePercent + t.twoPercent ? 2 : 0);
        }
        const Labels got = Label(mask, t.h, t.w);
        const Labels want = LabelByPlainUnions(mask, t.h, t.w);
        ASSERT_EQ(got.parent, want.parent);
        ASSERT_EQ(got.rank, want.rank);
    }
    // Shapes whose arms meet late, stairs, stripes and a checkerboard.
    const std::vector<std::vector<std::string>> shapes = {
        {"#...#...#", "#...#...#", "#.#.#.#.#", "#########"},
        {"#.......", "##......", ".##.....", "..##....", "...##...", "....####"},
        {"########", "........", "########", "#......#", "########"},
        {"#.#.#.#.", ".#.#.#.#", "#.#.#.#.", ".#.#.#.#"},
        {"..######", "..#....#", "###.##.#", "#...#..#", "#####..#", "....####"},
    };
    for (const auto &rows : shapes) {
        const std::vector<uint8_t> mask = FromRows(rows);
        const int h = static_cast<int>(rows.size()), w = static_cast<int>(rows[0].size());
        const Labels got = Label(mask, h, w);
        const Labels want = LabelByPlainUnions(mask, h, w);
        EXPECT_EQ(got.parent, want.parent) << rows[0];
        EXPECT_EQ(got.rank, want.rank) << rows[0];
    }
}

// Labelling only the set pixels over buffers full of stale values (labels of
// another mask included): the set pixels get the labels of the full
// labelling, and the boxes read through the mask are the boxes of the full
// labels. A stale label equal to a live one next to a run must not extend it.
TEST(UtilsConnectComponent, LabellingOnTheMaskAloneGivesTheSameLabelsAndBoxes)
{
    // Here the size comes from the grid alone, as CalcConnectComponentOnMask takes no separate
    // pixel count.
    struct Case {
        int h, w;
        unsigned onePercent;
    };
    const Case cases[] = {{1, 1, 100}, {3, 70, 40}, {17, 23, 60}, {64, 64, 30}, {240, 320, 8}, {240, 320, 55}};
    std::mt19937 rng(17);
    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << t.h << "x" << t.w << " ones " << t.onePercent << "%");
        const size_t n = static_cast<size_t>(t.h) * t.w;
        std::vector<uint8_t> mask(n);
        for (auto &v : mask) {
            const unsigned r = rng() % 100;
            v = r < t.onePercent ? 1 : (r < t.onePercent + 2 ? 2 : 0);
        }
        const Labels full = Label(mask, t.h, t.w);
        // Stale content: the labels of the full labelling shifted by one pixel
        // (so background next to a run often holds that run's label), and
        // random ranks.
        std::vector<int32_t> parent(n), rank(n);
        for (size_t k = 0; k < n; ++k) {
            // Each entry takes the label of the pixel after it, with the last one wrapping round
            // to the first. If a run labelled 12 starts at pixel 10, background pixel 9 holds 12
            // as well, just where a careless scan would take it for part of the run. Where that
            // neighbour is background, a random index is stored instead.
            parent[k] = full.parent[(k + 1) % n] >= 0 ? full.parent[(k + 1) % n] : static_cast<int32_t>(rng() % n);
            rank[k] = static_cast<int32_t>(rng() % 5);
        }
        ASSERT_EQ(Utils::CalcConnectComponentOnMask(mask.data(), t.h, t.w, parent.data(), rank.data()), RC_OK);
        for (size_t k = 0; k < n; ++k) {
            // Only set pixels are compared, since what lies under the background is allowed to
            // stay stale.
            if (mask[k] != 0) {
                ASSERT_EQ(parent[k], full.parent[k]) << k;
            }
        }
        std::vector<int16_t> flow(n * 2);
        for (auto &f : flow) f = static_cast<int16_t>(rng() % 2001 - 1000);
        MotionObjDetFlow of = FlowOf(flow, t.h, t.w, t.w);
        std::vector<MotionObj> want, got;
        // The first form finds background by label -1, so it needs the full labelling. The second
        // is given the stale array and has to rely on the mask to skip those entries.
        ASSERT_EQ(Utils::GenBoxAndCalcVelocity(full.parent.data(), t.h, t.w, t.w, 1, 2, &of, want), RC_OK);
        ASSERT_EQ(Utils::GenBoxAndCalcVelocity(mask.data(), parent.data(), t.h, t.w, t.w, 1, 2, &of, got), RC_OK);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(MotionObj)), 0) << "box " << i;
        }
    }
    EXPECT_EQ(Utils::CalcConnectComponentOnMask(nullptr, 2, 2, nullptr, nullptr), RC_Error);
}

TEST(UtilsConnectComponent, SpiralOfTheFullMaskSize)
{
    // A one-pixel-wide spiral corridor over 320 x 240, rings two pixels
    // apart: one region of about 38000 pixels chained end to end.
    const int h = 240, w = 320;
    std::vector<uint8_t> mask(static_cast<size_t>(h) * w, 0);
    auto inside = [&](int r, int c) { return r >= 0 && r < h && c >= 0 && c < w; };
    auto set = [&](int r, int c) { return inside(r, c) && mask[r * w + c] != 0; };
    // Directions in the order right, down, left, up, so adding 1 to d is a clockwise turn.
    const int dr[4] = {0, 1, 0, -1}, dc[4] = {1, 0, -1, 0};
    int r = 0, c = 0, d = 0;
    mask[0] = 1;
    for (;;) {
        bool moved = false;
        // Tries to go straight on, then one turn to the right. If both are blocked, the spiral has
        // reached its centre and the outer loop ends.
        for (int turn = 0; turn < 2 && !moved; ++turn, d = (d + 1) % 4) {
            const int nr = r + dr[d], nc = c + dc[d];
            // The cell after the next must be free as well, which keeps a gap of one pixel to the
            // ring already drawn. Cells outside the grid count as not set, so the path may run
            // along the edge.
            if (inside(nr, nc) && !set(nr, nc) && !set(nr + dr[d], nc + dc[d])) {
                r = nr;
                c = nc;
                mask[r * w + c] = 1;
                moved = true;
                // The loop's increment still runs after a successful step. With d = 1 this stores
                // 0 and the increment brings it back to 1, so the direction is kept.
                d = (d + 3) % 4;  // undo the increment of the loop
            }
        }
        if (!moved) {
            break;
        }
    }
    size_t count = 0;
    for (uint8_t v : mask) count += v;
    // Guards the generator itself: a spiral that stopped early would make the labelling check
    // below too easy.
    ASSERT_GT(count, 30000u);

    const Labels l = Label(mask, h, w);
    const int32_t root = l.parent[0];
    for (int k = 0; k < h * w; ++k) {
        ASSERT_EQ(l.parent[k], mask[k] ? root : -1) << k;
    }
    EXPECT_EQ(l.parent[root], root);
}

TEST(UtilsConnectComponent, NullArgumentsAndEmptyGrid)
{
    const uint8_t mask[4] = {1, 1, 0, 1};
    std::vector<int32_t> parent(4, 9), rank(4, 9);
    {
        LogCapture log;
        EXPECT_EQ(Utils::CalcConnectComponent(nullptr, 4, 2, 2, parent.data(), rank.data()), RC_Error);
        EXPECT_TRUE(log.Contains("mask = (nil), parent = 0x"));
        EXPECT_EQ(parent, std::vector<int32_t>(4, 9));
    }
    // Height 0: initialisation only, no unions.
    ASSERT_EQ(Utils::CalcConnectComponent(mask, 4, 0, 2, parent.data(), rank.data()), RC_OK);
    // Pixels 0 and 1 are neighbours, yet each stays its own root, as no row was visited.
    EXPECT_EQ(parent, (std::vector<int32_t>{0, 1, -1, 3}));
}

// Regression: box velocities were means of whole pixels rounded down, half a
// pixel off to the left and up on average.
TEST(UtilsBoxes, VelocityIsTheSubPixelMeanFlowAndRejectsAreZeroed)
{
    // The stride is larger than the width, so reading the flow with the width as row length would
    // pick up wrong vectors from the second row on.
    const int h = 8, w = 12, stride = 14;
    // Region A: rows 1..4, columns 1..4 (16 pixels). Region B: rows 6..7,
    // columns 3..10 (height difference 1, rejected by minBoxBorder 2).
    std::vector<uint8_t> mask(h * w, 0);
    for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c) mask[r * w + c] = 1;
    for (int r = 6; r <= 7; ++r)
        for (int c = 3; c <= 10; ++c) mask[r * w + c] = 1;
    std::vector<int16_t> flow(static_cast<size_t>(h) * stride * 2, 0);
    for (int r = 1; r <= 4; ++r) {
        for (int c = 1; c <= 4; ++c) {
            // -1 and -17 sixteenths: -0.0625 and -1.0625 pixels (rounded
            // down they would read -1 and -2).
            flow[(r * stride + c) * 2] = (c % 2) ? -1 : -17;
            flow[(r * stride + c) * 2 + 1] = 48;
        }
    }
    // Both regions have 16 pixels, more than the minimum of 10, so only the height of region B can
    // reject it.
    const Labels l = Label(mask, h, w);
    MotionObjDetFlow of = FlowOf(flow, h, w, stride);
    std::vector<MotionObj> boxes;
    ASSERT_EQ(Utils::GenBoxAndCalcVelocity(l.parent.data(), h, w, stride, 2, 10, &of, boxes), RC_OK);
    ASSERT_EQ(boxes.size(), 2u);
    ExpectBox(boxes[0], 1, 1, 4, 4);
    // Eight pixels at -1 and eight at -17 sum to -144; divided by 16 pixels that is -9 sixteenths,
    // or -0.5625. For vy, 48 sixteenths are 3 pixels.
    EXPECT_FLOAT_EQ(boxes[0].vx, -0.5625f);
    EXPECT_FLOAT_EQ(boxes[0].vy, 3.0f);
    EXPECT_EQ(boxes[0].norm, 0.0f);
    EXPECT_EQ(boxes[0].reserved, 0u);
    EXPECT_TRUE(IsZero(boxes[1]));
}

TEST(UtilsBoxes, PointCountMustExceedTheMinimum)
{
    const int h = 5, w = 5;
    std::vector<uint8_t> mask(h * w, 0);
    for (int r = 0; r <= 3; ++r) mask[r * w + 0] = 1;  // column 0, rows 0..3
    for (int c = 1; c <= 3; ++c) mask[3 * w + c] = 1;  // row 3, columns 1..3: 7 pixels, box 3 x 3
    std::vector<int16_t> flow(h * w * 2, 16);
    const Labels l = Label(mask, h, w);
    MotionObjDetFlow of = FlowOf(flow, h, w, w);
    struct Case {
        int32_t minPoints;
        bool kept;
    };
    // The region has 7 pixels and the comparison is strict: a minimum of 7 rejects it and 6 keeps
    // it. Its box spans 3 both ways, above the border limit of 2, so the count alone decides.
    for (const Case c : {Case{7, false}, Case{6, true}}) {
        std::vector<MotionObj> boxes;
        ASSERT_EQ(Utils::GenBoxAndCalcVelocity(l.parent.data(), h, w, w, 2, c.minPoints, &of, boxes), RC_OK);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(!IsZero(boxes[0]), c.kept) << c.minPoints;
        if (c.kept) {
            ExpectBox(boxes[0], 0, 0, 3, 3);
            EXPECT_EQ(boxes[0].vx, 1.0f);
        }
    }
}

TEST(UtilsBoxes, BoxesFollowFirstPixelRasterOrder)
{
    // Labels are arbitrary pixel indices: boxes follow the raster position of
    // each label's first pixel, not the label values.
    const auto mask = FromRows({"....#", "#...#", "#####"});
    std::vector<int32_t> parent(15, -1);
    const int32_t a = 14, b = 3;
    for (int k = 0; k < 15; ++k) {
        if (mask[k]) parent[k] = a;
    }
    parent[0] = b;
    std::vector<int16_t> flow(15 * 2, 0);
    MotionObjDetFlow of = FlowOf(flow, 3, 5, 5);
    std::vector<MotionObj> boxes;
    // A border limit of -1 lets through the one-pixel box, whose span is 0, and a minimum of 0
    // lets through its single point.
    ASSERT_EQ(Utils::GenBoxAndCalcVelocity(parent.data(), 3, 5, 5, -1, 0, &of, boxes), RC_OK);
    ASSERT_EQ(boxes.size(), 2u);
    ExpectBox(boxes[0], 0, 0, 0, 0);  // label b at (0, 0)
    // Label 14 first appears at pixel 4, after label 3 at pixel 0, so its box comes second.
    ExpectBox(boxes[1], 0, 0, 4, 2);
}

TEST(UtilsBoxes, RandomLabelMapsMatchAPixelByPixelModel)
{
    // Runs of labels of random length, broken by background and by row ends;
    // sums must be formed in raster order for the floats to agree bit for bit.
    // The second half of the trials has long stretches of background, which
    // the form reading the mask skips 32 pixels at a time.
    std::mt19937 rng(31);
    for (int trial = 0; trial < 40; ++trial) {
        const bool sparse = trial >= 20;
        const int h = 1 + static_cast<int>(rng() % 30), w = 1 + static_cast<int>(rng() % (sparse ? 140 : 70));
        const int stride = w + static_cast<int>(rng() % 4);
        std::vector<int32_t> labels(h * w);
        int32_t current = -1;
        for (auto &l : labels) {
            // Starts a new run with a chance of 1 in 4, or 1 in 24 in the sparse trials, where two
            // runs in three are background. Otherwise the current label goes on, also across the
            // end of a row.
            if (rng() % (sparse ? 24 : 4) == 0) {
                const bool background = sparse ? rng() % 3 != 0 : rng() % 3 == 0;
                current = background ? -1 : static_cast<int32_t>(rng() % 6) * 7;
            }
            l = current;
        }
        std::vector<int16_t> flow(static_cast<size_t>(h) * stride * 2);
        for (auto &f : flow) f = static_cast<int16_t>(rng() % 2001 - 1000);
        MotionObjDetFlow of = FlowOf(flow, h, w, stride);
        // The limits stay small, -1 to 1 for the border and 0 to 4 for the points, so that both
        // kept and rejected boxes turn up.
        const int border = static_cast<int>(rng() % 3) - 1, minPoints = static_cast<int>(rng() % 5);

        std::vector<MotionObj> model;
        std::vector<int> counts;
        std::map<int32_t, size_t> index;
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                const int32_t l = labels[r * w + c];
                if (l < 0) continue;
                // 0.0625 is one sixteenth, a power of two, so turning the flow into pixels loses
                // no precision.
                const float fx = static_cast<float>(flow[(r * stride + c) * 2]) * 0.0625f;
                const float fy = static_cast<float>(flow[(r * stride + c) * 2 + 1]) * 0.0625f;
                auto it = index.find(l);
                // The first pixel of a label fixes the place of its box in the list; the map only
                // finds that place again, so its own key order does not matter.
                if (it == index.end()) {
                    index[l] = model.size();
                    model.push_back(Box(c, r, c, r, 0.0f, fx, fy));
                    counts.push_back(1);
                    continue;
                }
                MotionObj &b = model[it->second];
                b.xmin = std::min(b.xmin, c);
                b.xmax = std::max(b.xmax, c);
                b.ymin = std::min(b.ymin, r);
                b.ymax = std::max(b.ymax, r);
                b.vx += fx;
                b.vy += fy;
                ++counts[it->second];
            }
        }
        for (size_t i = 0; i < model.size(); ++i) {
            MotionObj &b = model[i];
            // All three limits are strict, and the spans are differences of inclusive coordinates:
            // a region one pixel wide has span 0.
            if (b.xmax - b.xmin > border && b.ymax - b.ymin > border && counts[i] > minPoints) {
                b.vx /= static_cast<float>(counts[i]);
                b.vy /= static_cast<float>(counts[i]);
            } else {
                // The rejected box stays in the list as zeros, which keeps the entries after it at
                // their positions.
                b = MotionObj{};
            }
        }

        std::vector<uint8_t> mask(labels.size());
        for (size_t k = 0; k < labels.size(); ++k) mask[k] = labels[k] >= 0 ? 1 : 0;
        // Runs both forms on the same labels. As background is -1 here, they must agree with the
        // model and so with each other.
        for (bool withMask : {false, true}) {
            std::vector<MotionObj> boxes;
            const KRetCode rc =
                withMask ? Utils::GenBoxAndCalcVelocity(mask.data(), labels.data(), h, w, stride, border, minPoints, &of,
                                                        boxes)
                         : Utils::GenBoxAndCalcVelocity(labels.data(), h, w, stride, border, minPoints, &of, boxes);
            ASSERT_EQ(rc, RC_OK);
            ASSERT_EQ(boxes.size(), model.size()) << "trial " << trial << " mask " << withMask;
            for (size_t i = 0; i < boxes.size(); ++i) {
                // A byte comparison also catches a last-bit difference in the mean velocities,
                // which a comparison with tolerance would hide.
                ASSERT_EQ(std::memcmp(&boxes[i], &model[i], sizeof(MotionObj)), 0)
                    << "trial " << trial << " mask " << withMask << " box " << i;
            }
        }
    }
}

TEST(UtilsBoxes, NullArguments)
{
    std::vector<MotionObj> boxes;
    int32_t parent[1] = {0};
    LogCapture log;
    // Only the flow is null, which is enough to refuse the call; the list of boxes stays empty.
    EXPECT_EQ(Utils::GenBoxAndCalcVelocity(parent, 1, 1, 1, 0, 0, nullptr, boxes), RC_Error);
    EXPECT_TRUE(log.Contains("parent = 0x"));
    EXPECT_TRUE(log.Contains(", of = (nil)"));
    EXPECT_TRUE(boxes.empty());
}

TEST(UtilsBoxes, BoxFromPointsPerDomain)
{
    // A point is {row, col}, while a box is given as x, y. Here rows 2 to 7 and columns 3 to 9
    // become the box (3, 2) to (9, 7).
    const Domain big = {{2, 3}, {5, 9}, {4, 4}, {7, 6}};
    const Domain flat = {{2, 3}, {2, 9}, {2, 4}, {3, 6}};
    const Domain few = {{2, 3}, {5, 9}};
    DomainList domains = {big, flat, few, Domain{}};
    std::vector<MotionObj> boxes = {Box(1, 1, 2, 2)};
    ASSERT_EQ(Utils::GenBoxFromPoints(domains, 120, 160, 2, 2, boxes), RC_OK);
    ASSERT_EQ(boxes.size(), 5u);  // appended after the existing box
    ExpectBox(boxes[1], 3, 2, 9, 7);
    EXPECT_TRUE(IsZero(boxes[2]));  // row span 1 is not above 2
    EXPECT_TRUE(IsZero(boxes[3]));  // 2 points are not above 2
    EXPECT_TRUE(IsZero(boxes[4]));

    std::vector<MotionObj> none;
    ASSERT_EQ(Utils::GenBoxFromPoints(DomainList{}, 120, 160, 2, 2, none), RC_OK);
    EXPECT_TRUE(none.empty());
}

// Boxes from points and from the extents of the points against the rule
// point by point (bounds starting from the far corner and from -1): empty
// domains, counts at the limit, negative limits, points beyond the bounds the
// search starts from.
TEST(UtilsBoxes, BoxesFromPointsAndFromExtentsFollowThePointByPointRule)
{
    const int32_t height = 50, width = 70;
    std::mt19937 rng(41);
    for (int trial = 0; trial < 200; ++trial) {
        DomainList domains(1 + rng() % 5);
        std::vector<QOCF::DomainExtent> extents;
        std::vector<MotionObj> want;
        // Mostly 0 to 7, but each seventh trial shifts the limit to between -70 and -63, so that a
        // negative limit is tried too.
        const int border = static_cast<int>(rng() % 8) - (trial % 7 == 0 ? 70 : 0);
        const int minPoints = static_cast<int>(rng() % 12) - 2;
        for (Domain &d : domains) {
            const int n = rng() % 8 == 0 ? 0 : static_cast<int>(rng() % 30);
            for (int i = 0; i < n; ++i) {
                // Rows run from -5 to 54 and columns from -5 to 74, so points fall outside the 50
                // x 70 area on all sides.
                d.push_back({static_cast<int32_t>(rng() % 60) - 5, static_cast<int32_t>(rng() % 80) - 5});
            }
            // Without points, the extent keeps INT32_MAX as minimum and INT32_MIN as maximum.
            // Subtracting these directly would overflow, so the rule has to bring in the starting
            // bounds first.
            QOCF::DomainExtent e{static_cast<int32_t>(d.size()), INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
            // These starting bounds also settle the empty domain: its column span is -1 - 69 =
            // -70, which is not above even the lowest limit of -70, so it gives a zero box
            // whatever the point minimum.
            int32_t rowMin = height - 1, colMin = width - 1, rowMax = -1, colMax = -1;
            for (const DomainPoint &p : d) {
                e.rowMin = std::min(e.rowMin, p.row);
                e.rowMax = std::max(e.rowMax, p.row);
                e.colMin = std::min(e.colMin, p.col);
                e.colMax = std::max(e.colMax, p.col);
                rowMin = std::min(rowMin, p.row);
                rowMax = std::max(rowMax, p.row);
                colMin = std::min(colMin, p.col);
                colMax = std::max(colMax, p.col);
            }
            extents.push_back(e);
            const bool kept = static_cast<int>(d.size()) > minPoints && rowMax - rowMin > border &&
                              colMax - colMin > border;
            want.push_back(kept ? Box(colMin, rowMin, colMax, rowMax) : MotionObj{});
        }
        std::vector<MotionObj> fromPoints, fromExtents;
        ASSERT_EQ(Utils::GenBoxFromPoints(domains, height, width, border, minPoints, fromPoints), RC_OK);
        ASSERT_EQ(Utils::GenBoxFromExtents(extents, height, width, border, minPoints, fromExtents), RC_OK);
        ASSERT_EQ(fromPoints.size(), want.size());
        ASSERT_EQ(fromExtents.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(std::memcmp(&fromPoints[i], &want[i], sizeof(MotionObj)), 0) << "trial " << trial << " box " << i;
            ASSERT_EQ(std::memcmp(&fromExtents[i], &want[i], sizeof(MotionObj)), 0) << "trial " << trial << " box " << i;
        }
    }
}

TEST(UtilsBoxes, BoxFromPointsStartsFromTheBounds)
{
    // The minimums start at height - 1 and width - 1: points beyond them do
    // not lower the minimum.
    const Domain outside = {{50, 60}, {55, 70}, {58, 66}};
    std::vector<MotionObj> boxes;
    ASSERT_EQ(Utils::GenBoxFromPoints({outside}, 40, 50, 2, 1, boxes), RC_OK);
    ExpectBox(boxes[0], 49, 39, 70, 58);
}

TEST(UtilsMergeBox, Cases)
{
    {
        // Touching edges: right - left is 0, no merge.
        std::vector<MotionObj> boxes = {Box(0, 0, 10, 10, 1.0f), Box(10, 0, 20, 10, 2.0f)};
        Utils::MergeBox(boxes);
        ExpectBox(boxes[0], 0, 0, 10, 10);
        EXPECT_EQ(boxes[0].norm, 1.0f);
        EXPECT_EQ(boxes[1].norm, 2.0f);
    }
    {
        std::vector<MotionObj> boxes = {Box(0, 0, 10, 10, 1.0f, 0.6f, 0.8f), Box(5, 5, 15, 15, 2.0f, 1.2f, 1.6f)};
        Utils::MergeBox(boxes);
        // The first box grows to cover both and takes the velocity of the second, whose norm 2
        // beats 1. The absorbed box keeps its coordinates and stays in the list; only its norm and
        // velocity become 0.
        ExpectBox(boxes[0], 0, 0, 15, 15);
        EXPECT_EQ(boxes[0].norm, 2.0f);
        EXPECT_EQ(boxes[0].vx, 1.2f);
        EXPECT_EQ(boxes[0].vy, 1.6f);
        ExpectBox(boxes[1], 5, 5, 15, 15);
        EXPECT_EQ(boxes[1].norm, 0.0f);
        EXPECT_EQ(boxes[1].vx, 0.0f);
        EXPECT_EQ(boxes[1].vy, 0.0f);
    }
    {
        // The faster box keeps its velocity; a grown box catches a third one
        // it did not overlap before; an invalid box is skipped untouched.
        std::vector<MotionObj> boxes = {Box(0, 0, 10, 10, 3.0f, 3.0f, 0.0f), Box(5, 5, 20, 20, 2.0f),
                                        Box(4, 4, 4, 9, 9.0f), Box(18, 18, 30, 30, 1.0f)};
        Utils::MergeBox(boxes);
        // Taking in the second box stretches the first to (20, 20), which now overlaps the one
        // starting at (18, 18). A single comparison with the original extent would miss that.
        ExpectBox(boxes[0], 0, 0, 30, 30);
        EXPECT_EQ(boxes[0].norm, 3.0f);
        EXPECT_EQ(boxes[0].vx, 3.0f);
        EXPECT_EQ(boxes[1].norm, 0.0f);
        // The third box has zero width, from 4 to 4. It lies inside the grown box and has the
        // highest norm, yet it neither merges nor passes on its velocity.
        EXPECT_EQ(boxes[2].norm, 9.0f);
        EXPECT_EQ(boxes[3].norm, 0.0f);
    }
    {
        // An invalid first box is not a merge target; the later pair merges.
        std::vector<MotionObj> boxes = {Box(0, 0, 0, 50, 5.0f), Box(1, 1, 10, 10, 1.0f), Box(2, 2, 8, 8, 4.0f)};
        Utils::MergeBox(boxes);
        ExpectBox(boxes[0], 0, 0, 0, 50);
        EXPECT_EQ(boxes[0].norm, 5.0f);
        // The second box already contains the third, so its corners do not move; only the larger
        // norm 4 is taken over.
        ExpectBox(boxes[1], 1, 1, 10, 10);
        EXPECT_EQ(boxes[1].norm, 4.0f);
        EXPECT_EQ(boxes[2].norm, 0.0f);
    }
    LogCapture log;
    // Three zeroed boxes have no area, so nothing can merge and only the logged list size is
    // checked.
    std::vector<MotionObj> three(3);
    Utils::MergeBox(three);
    EXPECT_TRUE(log.Contains("src size : 3"));
}
