/*
 * Holds the kernel variants to the plain C reference functions, byte for byte. Tests take the
 * tables whose feature bits this CPU has, give reference and variant the same input and compare
 * the results. Many inputs end at a guard page or start off a vector boundary, so an overrun or an
 * alignment assumption shows up. The last two tests steer Active() through the feature mask: one
 * checks which table is chosen, the other runs the public Utils operations under each runnable
 * variant. The fixture lifts the mask after a test, so tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "UtilsTestSupport.h"
#include "utils/Utils.h"
#include "utils/UtilsKernels.h"

using QOCF::Utils;
using namespace QOCF::kernels;
using utils_test::GuardedBuffer;

namespace {

// Every table this CPU can run, the reference included.
std::vector<const KernelTable *> RunnableTables()
{
    // Keeps the order of TableAt(), which matters to callers: MaskingSelectsTheReference expects
    // the last entry of this list to be the table that Active() picks.
    std::vector<const KernelTable *> tables;
    for (size_t i = 0; i < TableCount(); ++i) {
        const KernelTable &t = TableAt(i);
        // Subset test: all bits the table needs must be present, not just some. A table needing
        // 0b011 on a CPU with 0b010 yields 0b010, which differs from 0b011, so it is left out; a
        // table needing 0 passes on any CPU.
        if ((t.features & DetectedCpuFeatures()) == t.features) {
            tables.push_back(&t);
        }
    }
    return tables;
}

// Lengths around every vector width (8, 16, 32) and the pipeline sizes.
const int kLengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 97, 320, 321, 640, 641};

// Failure messages print a fill as its number, so Random reads as 0 and Small as 4; reordering the
// enumerators changes what those messages mean.
enum class Fill { Random, Zero, Max, Alternate, Small };
const Fill kFills[] = {Fill::Random, Fill::Zero, Fill::Max, Fill::Alternate, Fill::Small};

// Writes nothing when n is 0. Only Random and Small draw from rng, so adding or moving a fill
// shifts the random data of the calls after it, though not the validity of a comparison.
void FillBytes(uint8_t *p, size_t n, Fill fill, std::mt19937 &rng)
{
    for (size_t i = 0; i < n; ++i) {
        switch (fill) {
            case Fill::Random: p[i] = static_cast<uint8_t>(rng()); break;
            case Fill::Zero: p[i] = 0; break;
            case Fill::Max: p[i] = 255; break;
            case Fill::Alternate: p[i] = (i % 2) ? 255 : 0; break;
            // Values 0 to 2 give nine-pixel sums between 0 and 18, which fall on both sides of the
            // window threshold 8; full-range random bytes would nearly always exceed it.
            case Fill::Small: p[i] = static_cast<uint8_t>(rng() % 3); break;
        }
    }
}

// An input placed two ways: ending at a guard page (reads past the end
// fault), or starting `skew` bytes past a 32-byte boundary of a heap block
// (1 for bytes; 2 for int16 data, which must keep its own alignment).
class Placed {
public:
    // Only one of the two buffers gets a real size. The heap block has 64 spare bytes because
    // rounding up costs at most 31 and the skew 1 or 2 more, so n bytes still fit after mData.
    Placed(size_t n, bool atPageEnd, size_t skew = 1) : mGuard(atPageEnd ? n : 0), mHeap(atPageEnd ? 0 : n + 64)
    {
        if (atPageEnd) {
            mData = mGuard.data();
        } else {
            const uintptr_t base = reinterpret_cast<uintptr_t>(mHeap.data());
            // Rounds up to a multiple of 32, then adds the skew: a base of 0x1005 becomes 0x1024,
            // is cut to 0x1020, and with skew 1 the data starts at 0x1021.
            mData = reinterpret_cast<uint8_t *>(((base + 31) & ~uintptr_t(31)) + skew);
        }
    }
    uint8_t *data() { return mData; }

private:
    // mData points into one of these two buffers, so a pointer taken from data() must not be used
    // after the Placed object is gone.
    GuardedBuffer mGuard;
    std::vector<uint8_t> mHeap;
    uint8_t *mData = nullptr;
};

// memcmp with a length of 0 may still not be given a null pointer.
bool SameBytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    return n == 0 || std::memcmp(a, b, n) == 0;
}

// Builds text such as "neon n=33 fill=2 page-end". The " +1" stands for the default skew, which is
// why the flow tests, placed at skew 2, write their own message with " +2".
std::string Where(const KernelTable *t, int n, Fill fill, bool pageEnd)
{
    return std::string(t->name) + " n=" + std::to_string(n) + " fill=" + std::to_string(static_cast<int>(fill)) +
           (pageEnd ? " page-end" : " +1");
}

// Names, once per run, the variants every comparison below checks against
// the reference on this machine (the aarch64 run must list neon).
class VariantReport : public ::testing::Environment {
public:
    // GoogleTest calls this once before the first test. It also takes ownership of the registered
    // environment and deletes it, so the object made with new below must not be freed here.
    void SetUp() override
    {
        std::string names;
        for (const KernelTable *t : RunnableTables()) {
            // The reference is recognised by its address, so this works whatever name its table
            // carries.
            if (t != &Reference()) {
                names += std::string(names.empty() ? "" : " ") + t->name;
            }
        }
        std::printf("kernel variants checked against the reference: %s (dispatch selects %s)\n",
                    names.empty() ? "none" : names.c_str(), Active().name);
    }
};
::testing::Environment *const kVariantReport = ::testing::AddGlobalTestEnvironment(new VariantReport);

// GoogleTest builds a new fixture for each test, so rng restarts from 1234 and a test sees the
// same data whether it runs alone or after others. Within a test the draws run on from table to
// table, so two tables may see different random inputs.
class KernelVariants : public ::testing::Test {
protected:
    // The mask outlives the test body. Lifting it here rather than at the end of a test also
    // covers a body that a failed ASSERT leaves early.
    void TearDown() override { MaskCpuFeatures(~0u); }
    std::mt19937 rng{1234};
};

} // namespace

// Two source rows of 2 * n bytes yield n output bytes. The output is placed like the inputs, so in
// the page-end case a variant that stores a whole vector over a short tail faults instead of
// passing unnoticed.
TEST_F(KernelVariants, DownsampleRowMatchesReference)
{
    for (const KernelTable *t : RunnableTables()) {
        for (const int n : kLengths) {
            for (const Fill fill : kFills) {
                for (const bool pageEnd : {true, false}) {
                    Placed r0(2 * n, pageEnd), r1(2 * n, pageEnd), want(n + 1, false), got(n, pageEnd);
                    FillBytes(r0.data(), 2 * n, fill, rng);
                    // Alternate is paired with a row of 255, so a 2x2 block holds 0, 255, 255 and
                    // 255. That sums to 765, which is not a multiple of 4, so a difference in
                    // rounding can show.
                    FillBytes(r1.data(), 2 * n, fill == Fill::Alternate ? Fill::Max : fill, rng);
                    std::memset(want.data(), 0xEE, static_cast<size_t>(n) + 1);
                    DownsampleRow_C(r0.data(), r1.data(), want.data(), n);
                    t->downsampleRow(r0.data(), r1.data(), got.data(), n);
                    ASSERT_TRUE(SameBytes(want.data(), got.data(), n)) << Where(t, n, fill, pageEnd);
                }
            }
        }
    }
}

TEST_F(KernelVariants, FlowGrayBlocksMatchReference)
{
    // Extremes, the magnitudes at which the grey value changes, and random.
    const int16_t special[] = {0, 1, -1, 16, -16, 17, 512, 1024, -1024, 1023, 4080, 4096, 32767, -32768, -32767};
    for (const KernelTable *t : RunnableTables()) {
        for (const int blocks : {0, 1, 2, 3, 5, 40}) {
            for (const bool pageEnd : {true, false}) {
                const size_t vectors = static_cast<size_t>(blocks) * 8;
                // A flow vector is two int16 values, hence 4 bytes per vector in and one grey byte
                // out.
                Placed flowBytes(vectors * 4, pageEnd, 2), got(vectors, pageEnd);
                std::vector<uint8_t> want(vectors);
                // Pass 1 draws from the full int16 range, pass 2 keeps components within -1200 to
                // 1199, and pass 3 replaces its random data with vectors on the x axis.
                for (int pass = 0; pass < 4; ++pass) {
                    std::vector<int16_t> flow(vectors * 2);
                    for (size_t i = 0; i < flow.size(); ++i) {
                        flow[i] = pass == 0 ? special[(i * 7 + i / 2) % 15]
                                            : static_cast<int16_t>(pass == 1 ? rng() : rng() % 2400 - 1200);
                    }
                    if (pass == 3) {
                        // Vectors whose scaled magnitude lies on or next to an integer grey.
                        for (size_t v = 0; v < vectors; ++v) {
                            // Stepping by 733 modulo 4200 scatters the lengths instead of ramping
                            // them: 0, 733, 1466 and so on, with 6 * 733 = 4398 wrapping to 198.
                            // Since y is 0, the magnitude is x itself.
                            flow[2 * v] = static_cast<int16_t>((v * 733) % 4200);
                            flow[2 * v + 1] = 0;
                        }
                    }
                    // With zero blocks the vector is empty and its data() may be null, which
                    // memcpy must not be given even for 0 bytes.
                    if (vectors > 0) {
                        std::memcpy(flowBytes.data(), flow.data(), vectors * 4);
                    }
                    const auto *f = reinterpret_cast<const int16_t *>(flowBytes.data());
                    FlowGrayBlocks_C(f, want.data(), blocks);
                    t->flowGrayBlocks(f, got.data(), blocks);
                    ASSERT_TRUE(SameBytes(want.data(), got.data(), vectors))
                        << t->name << " blocks=" << blocks << " pass=" << pass << (pageEnd ? " page-end" : " +2");
                }
            }
        }
    }
}

TEST_F(KernelVariants, FlowGrayEveryInt16AxisValue)
{
    // All 65536 x components (y = 0), then all y components (x = 0), and the
    // same with the other component at its extreme.
    std::vector<int16_t> flow(65536 * 2);
    std::vector<uint8_t> want(65536), got(65536);
    // At -32768 for both components the squares are 2^30 each and their sum is 2^31, one more than
    // a signed 32-bit value can hold; a variant must still agree with the reference there.
    for (const int16_t other : {int16_t(0), int16_t(-32768), int16_t(5)}) {
        for (const bool xVaries : {true, false}) {
            for (int v = 0; v < 65536; ++v) {
                // Maps v = 0 to -32768 and v = 65535 to 32767, so one sweep covers the whole int16
                // range in 65536 / 8 = 8192 blocks.
                flow[2 * v + (xVaries ? 0 : 1)] = static_cast<int16_t>(v - 32768);
                flow[2 * v + (xVaries ? 1 : 0)] = other;
            }
            FlowGrayBlocks_C(flow.data(), want.data(), 65536 / 8);
            for (const KernelTable *t : RunnableTables()) {
                t->flowGrayBlocks(flow.data(), got.data(), 65536 / 8);
                ASSERT_EQ(want, got) << t->name << " other=" << other;
            }
        }
    }
}

TEST_F(KernelVariants, FlowGraySingleMatchesReference)
{
    // Wrap-around magnitudes (grey 256 and up keeps its low byte), the
    // 255-pixel limit of the count (4080 sixteenths is not above it, 4081 is)
    // and the int16 extremes.
    const int16_t special[] = {0, 1, -1, 1144, 1145, -2290, 4080, 4081, -4081, 9999, 32767, -32768, -32767, 5, 2289};
    for (const KernelTable *t : RunnableTables()) {
        // This kernel takes a count of single vectors, not of blocks of 8, so the counts include
        // partial groups before and after 4 and 8.
        for (const int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 17}) {
            for (const bool pageEnd : {true, false}) {
                const size_t vectors = static_cast<size_t>(n);
                Placed flowBytes(vectors * 4, pageEnd, 2), got(vectors, pageEnd);
                std::vector<uint8_t> want(vectors);
                for (int pass = 0; pass < 3; ++pass) {
                    std::vector<int16_t> flow(vectors * 2);
                    for (size_t i = 0; i < flow.size(); ++i) {
                        flow[i] = pass == 0 ? special[(i * 7 + i / 2 + n) % 15]
                                            : static_cast<int16_t>(pass == 1 ? rng() : rng() % 9000 - 4500);
                    }
                    if (n > 0) {
                        std::memcpy(flowBytes.data(), flow.data(), vectors * 4);
                    }
                    const auto *f = reinterpret_cast<const int16_t *>(flowBytes.data());
                    // The return value is the number of vectors longer than 255 pixels. It is
                    // compared apart from the grey bytes, since a variant could get one right and
                    // the other wrong.
                    const int32_t wantOver = FlowGraySingle_C(f, want.data(), n);
                    const int32_t gotOver = t->flowGraySingle(f, got.data(), n);
                    const std::string where = std::string(t->name) + " n=" + std::to_string(n) +
                                              " pass=" + std::to_string(pass) + (pageEnd ? " page-end" : " +2");
                    ASSERT_TRUE(SameBytes(want.data(), got.data(), vectors)) << where;
                    ASSERT_EQ(wantOver, gotOver) << where;
                }
            }
        }
    }
    // The count itself, on vectors on either side of the limit: (2884, 2884)
    // is 254.9 pixels long, (2886, 2886) 255.09, whose grey 912.6 wraps to
    // 912 - 768 = 144.
    const int16_t limit[] = {4080, 0, 4081, 0, 0, -4081, 32767, 32767, 0, 0, 2884, 2884, 2886, 2886};
    for (const KernelTable *t : RunnableTables()) {
        uint8_t gray[7] = {};
        // The vectors over the limit are (4081, 0), (0, -4081), (32767, 32767) and (2886, 2886),
        // hence 4. (4080, 0) is exactly 255 pixels long and does not count.
        EXPECT_EQ(t->flowGraySingle(limit, gray, 7), 4) << t->name;
        EXPECT_EQ(gray[6], 144) << t->name;
    }
}

TEST_F(KernelVariants, FlowGrayEveryVectorBelowSaturation)
{
    // Grey 255 starts near 1140.4 sixteenths of magnitude, so |x|, |y| < 1200
    // holds every vector whose grey can differ between variants that square,
    // sum and round in another order, plus the saturation boundary. Signs
    // vary with a fixed pattern: the squares must not depend on them.
    constexpr int kSpan = 1200;
    // Holds 1200 * 1200 = 1,440,000 vectors, which is 180,000 whole blocks, so none is dropped by
    // the division by 8 below.
    std::vector<int16_t> flow(static_cast<size_t>(kSpan) * kSpan * 2);
    for (int x = 0; x < kSpan; ++x) {
        for (int y = 0; y < kSpan; ++y) {
            const size_t v = static_cast<size_t>(x) * kSpan + y;
            // Multiplying the index spreads it over the upper bits, two of which pick the signs,
            // so the pattern is the same on each run. For v = 3 the product wraps to 0xDAA66D13:
            // bit 30 is set and bit 29 is not, so (0, 3) is stored as (0, -3).
            const uint32_t h = static_cast<uint32_t>(v) * 2654435761u;
            flow[2 * v] = static_cast<int16_t>((h & (1u << 29)) ? -x : x);
            flow[2 * v + 1] = static_cast<int16_t>((h & (1u << 30)) ? -y : y);
        }
    }
    const int32_t blocks = kSpan * kSpan / 8;
    std::vector<uint8_t> want(static_cast<size_t>(blocks) * 8), got(want.size());
    FlowGrayBlocks_C(flow.data(), want.data(), blocks);
    for (const KernelTable *t : RunnableTables()) {
        // Clears the previous table's output; otherwise a variant that skipped some bytes would be
        // compared with correct values left by the one before it.
        std::fill(got.begin(), got.end(), uint8_t(0xEE));
        t->flowGrayBlocks(flow.data(), got.data(), blocks);
        // Compares element by element so that a failure names the vector instead of printing two
        // huge arrays.
        for (size_t v = 0; v < want.size(); ++v) {
            ASSERT_EQ(want[v], got[v]) << t->name << " x=" << flow[2 * v] << " y=" << flow[2 * v + 1];
        }
    }
}

TEST_F(KernelVariants, AbsDiffMatchesReference)
{
    for (const KernelTable *t : RunnableTables()) {
        for (const int n : kLengths) {
            for (const Fill fill : kFills) {
                for (const bool pageEnd : {true, false}) {
                    Placed a(n, pageEnd), b(n, pageEnd), got(n, pageEnd);
                    FillBytes(a.data(), n, fill, rng);
                    // Max against Zero gives the largest difference, 255. The other fills meet
                    // random bytes, so the second input is also the larger one in places, where a
                    // plain unsigned subtraction would wrap.
                    FillBytes(b.data(), n, fill == Fill::Max ? Fill::Zero : Fill::Random, rng);
                    std::vector<uint8_t> want(n);
                    AbsDiff_C(a.data(), b.data(), want.data(), n);
                    t->absDiff(a.data(), b.data(), got.data(), n);
                    ASSERT_TRUE(SameBytes(want.data(), got.data(), n)) << Where(t, n, fill, pageEnd);
                    // In place on the first input.
                    t->absDiff(a.data(), b.data(), a.data(), n);
                    ASSERT_TRUE(SameBytes(want.data(), a.data(), n)) << Where(t, n, fill, pageEnd);
                }
            }
        }
    }
}

TEST_F(KernelVariants, ThresholdMatchesReferenceForEveryBoundPair)
{
    // 273 bytes are 17 groups of 16 and one left over, so the full length also runs a tail.
    std::vector<uint8_t> all(256 + 17);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 37 + 11);
    // Overwrites the first 256 entries with the values 0 to 255 in order. Only the last 17 keep
    // the pattern of the line above, which starts over at 11 since 256 * 37 + 11 is 11 modulo 256.
    for (int v = 0; v < 256; ++v) all[v] = static_cast<uint8_t>(v);
    // 256 lies outside the byte range, so a variant cannot simply narrow the bounds to bytes. The
    // pairs also include a low bound above the high one.
    const int bounds[] = {0, 1, 2, 10, 11, 127, 128, 200, 254, 255, 256};
    std::vector<uint8_t> want(all.size()), got(all.size());
    for (const KernelTable *t : RunnableTables()) {
        for (const int lowEnd : bounds) {
            for (const int highStart : bounds) {
                for (const size_t n : {all.size(), size_t(31), size_t(16), size_t(5)}) {
                    Threshold_C(all.data(), want.data(), n, lowEnd, highStart);
                    t->threshold(all.data(), got.data(), n, lowEnd, highStart);
                    ASSERT_TRUE(SameBytes(want.data(), got.data(), n))
                        << t->name << " low " << lowEnd << " high " << highStart << " n " << n;
                }
            }
        }
        for (const int n : kLengths) {
            for (const bool pageEnd : {true, false}) {
                Placed src(n, pageEnd), out(n, pageEnd);
                FillBytes(src.data(), n, Fill::Random, rng);
                std::vector<uint8_t> w(n);
                Threshold_C(src.data(), w.data(), n, 40, 46);
                t->threshold(src.data(), out.data(), n, 40, 46);
                ASSERT_TRUE(SameBytes(w.data(), out.data(), n)) << Where(t, n, Fill::Random, pageEnd);
            }
        }
    }
}

TEST_F(KernelVariants, Window3x3RowMatchesReference)
{
    for (const KernelTable *t : RunnableTables()) {
        for (const int n : kLengths) {
            for (const Fill fill : kFills) {
                for (const bool pageEnd : {true, false}) {
                    for (const int thr : {0, 8, 254}) {
                        Placed r0(n, pageEnd), r1(n, pageEnd), r2(n, pageEnd), got(n, pageEnd);
                        FillBytes(r0.data(), n, fill, rng);
                        FillBytes(r1.data(), n, fill == Fill::Alternate ? Fill::Small : fill, rng);
                        FillBytes(r2.data(), n, fill, rng);
                        // Both outputs start with the same 0xEE, so positions the reference leaves
                        // unwritten compare equal only if the variant leaves them alone as well.
                        std::vector<uint8_t> want(n, 0xEE);
                        if (n > 0) {
                            std::memset(got.data(), 0xEE, n);
                        }
                        Window3x3Row_C(r0.data(), r1.data(), r2.data(), want.data(), n, thr);
                        t->window3x3Row(r0.data(), r1.data(), r2.data(), got.data(), n, thr);
                        ASSERT_TRUE(SameBytes(want.data(), got.data(), n))
                            << Where(t, n, fill, pageEnd) << " thr " << thr;
                    }
                }
            }
        }
    }
}

TEST_F(KernelVariants, WindowSaturationAgreesWithTheFullSum)
{
    // Nine values summing to exactly thr and thr + 1, with bytes large enough
    // that a byte-saturating variant is near its limit.
    for (const KernelTable *t : RunnableTables()) {
        for (const int thr : {0, 8, 254}) {
            for (const int target : {thr, thr + 1, 255, 256, 2295}) {
                const int n = 40;
                std::vector<uint8_t> rows[3];
                for (auto &r : rows) r.assign(n, 0);
                // Only columns with c % 3 == 1 are filled, and three neighbouring columns inside
                // the row hold exactly one of those. A window therefore sums to what one column
                // holds: a target of 9 is stored as 9, 0, 0 and a target of 256 as 255, 1, 0.
                for (int c = 0; c < n; ++c) {
                    int left = target;
                    for (int k = 0; k < 3 && left > 0; ++k) {
                        const int v = left > 255 ? 255 : left;
                        rows[k][c] = static_cast<uint8_t>(c % 3 == 1 ? v : 0);
                        left -= c % 3 == 1 ? v : 0;
                    }
                }
                std::vector<uint8_t> want(n, 0xEE), got(n, 0xEE);
                Window3x3Row_C(rows[0].data(), rows[1].data(), rows[2].data(), want.data(), n, thr);
                t->window3x3Row(rows[0].data(), rows[1].data(), rows[2].data(), got.data(), n, thr);
                ASSERT_EQ(want, got) << t->name << " thr " << thr << " target " << target;
            }
        }
    }
}

TEST_F(KernelVariants, MaskingSelectsTheReference)
{
    MaskCpuFeatures(0);
    EXPECT_EQ(CpuFeatures(), 0u);
    EXPECT_EQ(&Active(), &Reference());
    MaskCpuFeatures(~0u);
    const auto tables = RunnableTables();
    // Ties the choice of Active() to table order: a new table has to be placed after the less
    // capable ones, or this check fails.
    EXPECT_EQ(&Active(), tables.back()) << "the most capable runnable table is chosen";
#if defined(__x86_64__)
    // SSE2 is part of the x86-64 baseline and NEON of the usual aarch64 one, so detection that
    // misses them is broken, not running on an older CPU.
    EXPECT_NE(DetectedCpuFeatures() & kCpuSse2, 0u);
#elif defined(__aarch64__)
    EXPECT_NE(DetectedCpuFeatures() & kCpuNeon, 0u);
    EXPECT_STREQ(Active().name, "neon");
#endif
}

// The public operations through every variant give the same bytes at the
// pipeline sizes: the dispatch wiring (row pointers, tails) is exercised.
TEST_F(KernelVariants, PublicOperationsAgreeAcrossVariants)
{
    const auto src = utils_test::RandomBytes(rng, 641 * 481);
    const auto other = utils_test::RandomBytes(rng, 641 * 481);
    std::vector<uint8_t> mask(321 * 241);
    for (auto &v : mask) v = (rng() % 10) < 6;
    // Rows are 330 vectors apart but only 321 are used. As 321 is 40 * 8 + 1, a row leaves one
    // vector after the whole blocks.
    std::vector<int16_t> flow(241 * 330 * 2);
    for (auto &v : flow) v = static_cast<int16_t>(rng() % 3000 - 1500);
    MotionObjDetFlow of{};
    of.flow = flow.data();
    of.height = 241;
    of.width = 321;
    of.stride = 330;

    struct Outputs {
        std::vector<uint8_t> down, open, gray, single, diff, outside, above;
    };
    // Uses EXPECT because ASSERT returns without a value and cannot be used in a lambda that
    // returns Outputs.
    auto run = [&] {
        Outputs o;
        o.down.resize(320 * 240);
        // The image starts one byte into the buffer and its rows are 641 bytes apart, so the
        // alignment of a row moves by one byte from row to row.
        EXPECT_EQ(Utils::AvgDownSample2x(src.data() + 1, o.down.data(), 640, 480, 641, 320, 240), RC_OK);
        o.open.resize(mask.size());
        EXPECT_EQ(Utils::Morphology(mask.data(), 321, 241, o.open.data()), RC_OK);
        o.gray.resize(241 * 321);
        EXPECT_EQ(Utils::FlowToGrayNeon(&of, o.gray.data()), RC_OK);
        EXPECT_EQ(Utils::FlowToGray(&of, o.single), RC_OK);
        // 76801 is 320 * 240 + 1, one byte more than whole vectors can cover.
        o.diff.resize(76801);
        EXPECT_EQ(Utils::AbsDiff(src.data() + 1, other.data(), o.diff.data(), o.diff.size()), RC_OK);
        o.outside.resize(76801);
        // Reads the difference image made just above, so it has to run after AbsDiff, and a wrong
        // diff can show up in outside too.
        EXPECT_EQ(Utils::ThresholdOutside(o.diff.data(), o.diff.size(), 40.0f, 45.5f, o.outside.data()), RC_OK);
        o.above.resize(76801);
        EXPECT_EQ(Utils::ThresholdAbove(src.data(), o.above.size(), 3.0f, o.above.data()), RC_OK);
        return o;
    };
    MaskCpuFeatures(0);
    const Outputs ref = run();
    for (const KernelTable *t : RunnableTables()) {
        // Masks down to exactly the bits this table needs. The check after it stops the test if
        // another table is active, since the outputs would then be credited to the wrong variant.
        MaskCpuFeatures(t->features);
        ASSERT_EQ(&Active(), t);
        const Outputs o = run();
        EXPECT_EQ(o.down, ref.down) << t->name;
        EXPECT_EQ(o.open, ref.open) << t->name;
        EXPECT_EQ(o.gray, ref.gray) << t->name;
        EXPECT_EQ(o.single, ref.single) << t->name;
        EXPECT_EQ(o.diff, ref.diff) << t->name;
        EXPECT_EQ(o.outside, ref.outside) << t->name;
        EXPECT_EQ(o.above, ref.above) << t->name;
    }
}
