/*
 * Checks a 3x3 morphological opening by first pinning the reference routine to hand-drawn masks
 * and then holding the vector variants to that reference byte for byte. The variant test therefore
 * says nothing about correctness unless the reference tests pass as well. Masks are drawn as text
 * rows, turned into bytes and run through the reference with a tight stride, while the comparison
 * test uses random bytes in buffers that end at a protected page. The dispatch test changes the
 * CPU feature mask, which is shared state, and lifts it again at its end.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MorphOpen.h"

namespace {

using mojdsp::MorphOpenFn;

// A buffer whose last byte sits just before an inaccessible page, so that a
// read past the end of the mask faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t bytes)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds the size up to whole pages and adds one page for the guard. For 9 bytes and a
        // 4096-byte page this maps 8192 bytes, and the data starts at offset 4087, so byte 9 would
        // already fault.
        mMapLen = ((bytes + page - 1) / page + 1) * page;
        void *p = mmap(nullptr, mMapLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mBase = static_cast<uint8_t *>(p);
        mprotect(mBase + mMapLen - page, page, PROT_NONE);
        mData = mBase + mMapLen - page - bytes;
    }
    ~GuardedBuffer() { munmap(mBase, mMapLen); }
    uint8_t *data() { return mData; }

private:
    uint8_t *mBase;
    uint8_t *mData;
    size_t mMapLen;
};

struct Variant {
    const char *name;
    uint32_t features;
};

// Lists the variants this CPU can run, so that the comparison test never calls code with
// unsupported instructions.
std::vector<Variant> AvailableVariants()
{
    std::vector<Variant> v;
    uint32_t cpu = mojdsp::CpuFeatures();
    for (Variant cand : {Variant{"sse2", mojdsp::kCpuSse2}, Variant{"avx2", mojdsp::kCpuAvx2 | mojdsp::kCpuSse2},
                         Variant{"neon", mojdsp::kCpuNeon}}) {
        // All bits of a candidate must be present. A plain non-zero test would let the avx2 entry
        // through on a CPU that has just SSE2, because that entry carries both bits.
        if ((cpu & cand.features) == cand.features) {
            v.push_back(cand);
        }
    }
    return v;
}

// Needs at least height rows of at least width characters. The result has no padding, so its
// stride equals width.
std::vector<uint8_t> Mask(int width, int height, const std::vector<std::string> &rows)
{
    std::vector<uint8_t> m(static_cast<size_t>(width) * height, 0);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            m[r * width + c] = rows[r][c] == '#' ? 1 : 0;
        }
    }
    return m;
}

std::vector<uint8_t> OpenRef(const std::vector<uint8_t> &src, int width, int height)
{
    // The fill value 7 occurs in no expected mask, so a pixel the reference forgets to write shows
    // up as a mismatch.
    std::vector<uint8_t> tmp(src.size()), dst(src.size(), 7);
    mojdsp::MorphOpen3x3Ref(src.data(), tmp.data(), dst.data(), width, height, width);
    return dst;
}

// A pixel survives the first pass when its nine-pixel sum is above 8, which for 0/1 masks means a
// full window. The 3x3 block without a corner sums to 8 and vanishes. The outermost rows and
// columns of the output are 0 even for a full mask.
TEST(MorphOpenRef, OpeningOnSmallMasks)
{
    struct Case {
        const char *what;
        std::vector<std::string> in, out;
    };
    const Case cases[] = {
        {"a single pixel vanishes",
         {"......", "......", "..#...", "......", "......", "......"},
         {"......", "......", "......", "......", "......", "......"}},
        {"a 4x4 square survives unchanged",
         {"......", ".####.", ".####.", ".####.", ".####.", "......"},
         {"......", ".####.", ".####.", ".####.", ".####.", "......"}},
        {"a two-pixel line vanishes",
         {"......", ".####.", ".####.", "......", "......", "......"},
         {"......", "......", "......", "......", "......", "......"}},
        {"a one-pixel spur on a square is cut off",
         {".......", ".####..", ".#####.", ".####..", ".####..", "......."},
         {".......", ".####..", ".####..", ".####..", ".####..", "......."}},
        {"a 3x3 block missing a corner vanishes",
         {"......", ".###..", ".###..", ".##...", "......", "......"},
         {"......", "......", "......", "......", "......", "......"}},
        {"a full mask keeps only the interior",
         {"######", "######", "######", "######", "######", "######"},
         {"......", ".####.", ".####.", ".####.", ".####.", "......"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int w = static_cast<int>(c.in[0].size()), h = static_cast<int>(c.in.size());
        EXPECT_EQ(OpenRef(Mask(w, h, c.in), w, h), Mask(w, h, c.out));
    }
}

// With a width of 1 or 2 no pixel has neighbours on both sides, so the whole output must be
// written as 0.
TEST(MorphOpenRef, TinyImagesAreAllBorder)
{
    for (int w : {1, 2}) {
        for (int h : {1, 2, 5}) {
            std::vector<uint8_t> src(static_cast<size_t>(w) * h, 1);
            EXPECT_EQ(OpenRef(src, w, h), std::vector<uint8_t>(src.size(), 0)) << w << "x" << h;
        }
    }
}

// Bytes other than 0/1 follow the window-sum rule: a single 255 already lifts
// the sum above 8.
TEST(MorphOpenRef, WindowSumRuleOnWideValues)
{
    std::vector<uint8_t> src(5 * 5, 0);
    // The nine windows that contain the centre sum to 255, so the first pass marks rows and
    // columns 1 to 3. The second pass would spread to the edge, but the border stays 0, which
    // leaves the 3x3 block.
    src[2 * 5 + 2] = 255;
    std::vector<uint8_t> dst = OpenRef(src, 5, 5);
    std::vector<uint8_t> want = Mask(5, 5, {".....", ".###.", ".###.", ".###.", "....."});
    EXPECT_EQ(dst, want);
}

// Every SIMD variant against the reference: odd sizes around the vector
// widths, a stride wider than the row (bytes beyond the width untouched),
// +1 misaligned pointers, masks ending at a page boundary, 0/1 and full-range
// bytes.
TEST(MorphOpenVariants, MatchReferenceByteForByte)
{
    const std::vector<Variant> variants = AvailableVariants();
    if (variants.empty()) {
        GTEST_SKIP() << "no SIMD variant on this CPU";
    }
    struct Geometry {
        int width, height, extraStride;
    };
    // 3x3 is the smallest size with an interior pixel. Widths 18 and 34 leave exactly 16 and 32
    // interior columns, and their neighbours force a remainder.
    const Geometry geometries[] = {{3, 3, 0},   {16, 4, 0},  {17, 5, 0},  {18, 6, 3},  {19, 7, 0},
                                   {33, 9, 1},  {34, 3, 0},  {35, 8, 5},  {63, 11, 0}, {64, 12, 0},
                                   {65, 13, 7}, {97, 5, 0},  {320, 240, 0}, {321, 17, 2}};
    // The fixed seed makes a failing pattern reproducible.
    std::mt19937 rng(12345);
    for (const Variant &variant : variants) {
        MorphOpenFn fn = mojdsp::SelectMorphOpen(variant.features);
        // Had the selection fallen back to the reference, the comparison below would check the
        // reference against itself and pass.
        ASSERT_NE(fn, &mojdsp::MorphOpen3x3Ref) << variant.name;
        for (const Geometry &g : geometries) {
            for (int pattern = 0; pattern < 4; ++pattern) {
                for (int misalign = 0; misalign < 2; ++misalign) {
                    SCOPED_TRACE(testing::Message() << variant.name << " " << g.width << "x" << g.height << " +"
                                                    << g.extraStride << " pattern " << pattern << " misalign "
                                                    << misalign);
                    const int stride = g.width + g.extraStride;
                    // The last row carries no padding, so the final mask byte touches the
                    // protected page. For 18x6 with 3 extra bytes the stride is 21 and the size is
                    // 5 * 21 + 18 = 123.
                    const size_t bytes = static_cast<size_t>(g.height - 1) * stride + g.width;
                    GuardedBuffer src(bytes + misalign), tmpA(bytes + misalign), dstA(bytes + misalign);
                    std::vector<uint8_t> tmpB(bytes), dstB(bytes);
                    uint8_t *s = src.data() + misalign;
                    for (size_t i = 0; i < bytes; ++i) {
                        switch (pattern) {
                            // Three ones in four leave about 7.5% of the windows full, so both
                            // outcomes of the first pass occur often.
                            case 0: s[i] = (rng() % 4) != 0 ? 1 : 0; break;       // dense 0/1
                            case 1: s[i] = (rng() % 5) == 0 ? 1 : 0; break;       // sparse 0/1
                            case 2: s[i] = static_cast<uint8_t>(rng()); break;    // full range
                            default: s[i] = (rng() % 2) != 0 ? 255 : 0; break;    // extremes
                        }
                    }
                    // Both outputs start from the same fill, so padding that neither routine
                    // touches compares equal and a stray write by one of them does not.
                    std::memset(dstA.data() + misalign, 0xA5, bytes);
                    std::memset(dstB.data(), 0xA5, bytes);
                    fn(s, tmpA.data() + misalign, dstA.data() + misalign, g.width, g.height, stride);
                    mojdsp::MorphOpen3x3Ref(s, tmpB.data(), dstB.data(), g.width, g.height, stride);
                    ASSERT_EQ(0, std::memcmp(dstA.data() + misalign, dstB.data(), bytes));
                    // The comparison above has already shown both outputs equal, so checking the
                    // reference output covers the variant too. The last row is left out because it
                    // has no padding.
                    for (int r = 0; r + 1 < g.height; ++r) {
                        for (int c = g.width; c < stride; ++c) {
                            ASSERT_EQ(dstB[static_cast<size_t>(r) * stride + c], 0xA5) << "beyond width, row " << r;
                        }
                    }
                }
            }
        }
    }
}

TEST(MorphOpenDispatch, MaskSelectsReference)
{
    std::vector<uint8_t> src(64 * 8, 1), tmp(src.size()), dst(src.size());
    // The mask has to be cleared before the dispatching call. The checks below are EXPECTs, which
    // do not leave the test on failure, so the mask is lifted again in either case.
    mojdsp::MaskCpuFeatures(0);
    mojdsp::MorphOpen3x3(src.data(), tmp.data(), dst.data(), 64, 8, 64);
    EXPECT_EQ(dst, OpenRef(src, 64, 8));
    EXPECT_EQ(mojdsp::SelectMorphOpen(0), &mojdsp::MorphOpen3x3Ref);
    mojdsp::MaskCpuFeatures(~0u);
}

} // namespace
