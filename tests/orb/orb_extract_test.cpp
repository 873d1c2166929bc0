// Feature extraction: argument checks, pre-filters, corner selection,
// descriptors (border mirroring, rotation, uniform patches) and the pattern.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>

#include "OrbLogCapture.h"
#include "OrbTestSupport.h"
#include "algo/regis/orb/ORBExtractMatchHandle.h"
#include "algo/regis/orb/OrbDescriptor.h"
#include "algo/regis/orb/OrbEqualize.h"
#include "algo/regis/orb/OrbPattern.h"
#include "qomod_platform/fault.h"

namespace {

using orbtest::Engine;
using orbtest::Frame;
using orbtest::LogCapture;

// Builds a request that passes the argument checks for a packed image. The memset comes first, so
// flags not set here, such as enableHEQ and enableGaussBlur, stay 0 and a test turns on just what
// it needs. The struct holds plain pointers into f and img, so both must outlive the call that
// uses it.
ORBExtractProcessParam ExtractParam(Frame &f, uint8_t *img, uint32_t w, uint32_t h)
{
    ORBExtractProcessParam p;
    std::memset(&p, 0, sizeof(p));
    p.featurePointInfos = f.points.data();
    p.descriptors = f.desc.data();
    p.needFeaturePointNum = 512;
    p.img = img;
    p.width = w;
    p.height = h;
    p.stride = w;
    p.sliceHeight = h;
    p.enableFpx = 1;
    return p;
}

// Fills the image with block x block squares of random grey, whose corners give the detector
// something to find. The same seed and sizes give the same image, which lets a test rebuild it
// after an in-place filter has changed it.
std::vector<uint8_t> Texture(int w, int h, uint32_t seed, int block = 6)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    // The + 1 gives a partial last block its own cell: 64 / 6 + 1 = 11 columns, and x = 63 falls
    // in cell 10. When the block divides the size exactly, the extra cells are filled but not
    // read.
    std::vector<uint8_t> cells(static_cast<size_t>((w / block + 1) * (h / block + 1)));
    for (uint8_t &c : cells) {
        c = static_cast<uint8_t>(rng() % 256);
    }
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            img[static_cast<size_t>(y) * w + x] = cells[(y / block) * (w / block + 1) + x / block];
        }
    }
    return img;
}

// Counts the differing bits of two 64-byte descriptors, from 0 to 512. Unrelated descriptors
// differ in about half of them, 256.
int Hamming(const uint8_t *a, const uint8_t *b)
{
    int d = 0;
    for (int i = 0; i < 64; i++) {
        d += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    }
    return d;
}

// One bad argument: mutate breaks an otherwise valid request, and message is a part of the log
// line that must name the bad value. mutate is a plain function pointer, so the lambdas in the
// table cannot capture anything.
struct ExtractCase {
    const char *name;
    void (*mutate)(ORBExtractProcessParam &);
    const char *message;
};

TEST(OrbExtract, ArgumentChecks)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    Frame f;
    std::vector<uint8_t> img(64 * 48, 9);
    // The size limits are probed one step past the largest accepted value. The 1921 and 1081 cases
    // raise the stride or the slice height along with the size; otherwise the request would also
    // break the rule that these are not below width and height, and it would be unclear which
    // check refused it.
    const ExtractCase cases[] = {
        {"points null", [](ORBExtractProcessParam &p) { p.featurePointInfos = nullptr; }, "featurePointInfos = (nil)"},
        {"descriptors null", [](ORBExtractProcessParam &p) { p.descriptors = nullptr; }, "descriptors = (nil)"},
        {"1025 wanted", [](ORBExtractProcessParam &p) { p.needFeaturePointNum = 1025; }, "needFeaturePointNum = 1025"},
        {"img null", [](ORBExtractProcessParam &p) { p.img = nullptr; }, "img = (nil), width = 64, height = 48"},
        {"width 1921",
         [](ORBExtractProcessParam &p) { p.width = p.stride = 1921; }, "width = 1921, height = 48, stride = 1921"},
        {"height 1081", [](ORBExtractProcessParam &p) { p.height = p.sliceHeight = 1081; }, "height = 1081"},
        {"stride below width", [](ORBExtractProcessParam &p) { p.stride = 63; }, "stride = 63"},
        {"slice below height", [](ORBExtractProcessParam &p) { p.sliceHeight = 47; }, "sliceHeight = 47"},
    };
    LogCapture &log = LogCapture::Get();
    for (const ExtractCase &c : cases) {
        log.Clear();
        // A fresh request for each case keeps one mutation from leaking into the next.
        ORBExtractProcessParam p = ExtractParam(f, img.data(), 64, 48);
        // With equalisation on, an image of nothing but 9 would turn into 255, so finding 9
        // afterwards shows that the refusal comes before any filter has run.
        p.enableHEQ = 1;
        // 77 is a marker: a refused call must leave the caller's count as it was, not reset it to
        // 0.
        p.featurePointNum = 77;
        c.mutate(p);
        EXPECT_EQ(ORBExtractAlgoProcess(e.handle, &p, sizeof(p)), RC_InvalidArgument) << c.name;
        EXPECT_TRUE(log.Has(c.message)) << c.name << "\n" << log.All();
        EXPECT_TRUE(log.Has("CheckExtractProcessParam failed, ret = RC_InvalidArgument")) << c.name;
        EXPECT_EQ(p.featurePointNum, 77u) << c.name;
        EXPECT_EQ(img[0], 9) << c.name << ": image touched";
    }
    ORBExtractProcessParam p = ExtractParam(f, img.data(), 64, 48);
    log.Clear();
    // One byte less than the struct's 371. The size passed in has to match, so adding a field to
    // ORBExtractProcessParam changes both this number and the expected message.
    EXPECT_EQ(ORBExtractAlgoProcess(e.handle, &p, 370), RC_InvalidArgument);
    EXPECT_TRUE(log.Has("sizeOfParam = 370, sizeof(ORBExtractProcessParam) = 371"));
    EXPECT_EQ(ORBExtractAlgoProcess(nullptr, &p, sizeof(p)), RC_InvalidArgument);
    EXPECT_EQ(ORBExtractAlgoProcess(e.handle, nullptr, sizeof(p)), RC_InvalidArgument);
}

TEST(OrbExtract, DescriptorsMayBeNullWhenNotComputed)
{
    ORBExtractMatchInitParam ip = orbtest::DefaultInit(64, 48);
    // The engine is set up without descriptors. The same null pointer is refused in
    // ArgumentChecks, so whether it is valid depends on how the handle was initialised, not on the
    // request alone.
    ip.enableDescriptorCalculate = 0;
    ORBExtractMatchHandle *h = nullptr;
    ASSERT_EQ(ORBExtractMatchAlgoInit(&h, &ip, sizeof(ip)), RC_OK);
    Frame f;
    std::vector<uint8_t> img = Texture(64, 48, 1);
    ORBExtractProcessParam p = ExtractParam(f, img.data(), 64, 48);
    p.descriptors = nullptr;
    EXPECT_EQ(ORBExtractAlgoProcess(h, &p, sizeof(p)), RC_OK);
    EXPECT_EQ(ORBExtractMatchAlgoDeinit(&h), RC_OK);
}

// Each grey level v becomes 255 · cdf(v), rounded. The smallest cdf is not subtracted first, so
// the darkest level does not go to 0: in {0, 10, 10, 200} level 0 has cdf 1/4 and gives 64, level
// 10 has cdf 3/4, which is 191.25 and gives 191. A flat image has cdf 1 at its one level and turns
// white.
TEST(OrbExtract, EqualisationMapsThroughTheCumulativeHistogram)
{
    struct Case {
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        {{7, 7, 7, 7}, {255, 255, 255, 255}},
        // cdf 1/4, 1/2, 1 -> 63.75, 127.5, 255 -> 64, 128 (half away from zero), 255
        {{0, 10, 10, 200}, {64, 191, 191, 255}},
        {{0, 100, 200, 250}, {64, 128, 191, 255}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> img = c.in;
        orb::EqualizeHist(img.data(), 2, 2);
        EXPECT_EQ(img, c.out);
    }
}

// The histogram against a plain count, and the vector table mapping against
// the plain one: every grey level, lengths around the 8- and 32-byte steps,
// a +1 misaligned start, and the bytes after the range left alone.
TEST(OrbExtract, HistogramAndTableKernels)
{
    std::mt19937 rng(31);
    uint8_t lut[256];
    for (int v = 0; v < 256; v++) {
        lut[v] = static_cast<uint8_t>(rng());
    }
    // Fixing both ends makes sure that the extreme grey levels change under the table, whatever
    // the generator gave for them.
    lut[0] = 255;
    lut[255] = 0;
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{31}, size_t{32}, size_t{33}, size_t{255},
                     size_t{256}, size_t{1000}, size_t{640 * 480 + 3}}) {
        SCOPED_TRACE(n);
        // One guard byte before the range and one after it; the kernels get the n bytes in
        // between, starting at offset 1.
        std::vector<uint8_t> buf(n + 2);
        for (size_t i = 0; i < buf.size(); i++) {
            // Every grey level in turn, then random runs.
            buf[i] = i < 512 ? static_cast<uint8_t>(i) : static_cast<uint8_t>(rng() % 4 == 0 ? rng() : buf[i - 1]);
        }
        uint8_t *img = buf.data() + 1;
        // got starts unset, so the comparison below holds only if Histogram256 writes all 256
        // counters itself, also for n = 0, where each must be 0.
        uint32_t want[256] = {0}, got[256];
        for (size_t i = 0; i < n; i++) {
            want[img[i]]++;
        }
        orb::Histogram256(img, n, got);
        ASSERT_TRUE(std::equal(want, want + 256, got));

        std::vector<uint8_t> ref = buf;
        orb::ApplyLutRef(ref.data() + 1, n, lut, nullptr);
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(ref[i + 1], lut[buf[i + 1]]);
        }
        // The second output gets the same bytes and nothing past them.
        std::vector<uint8_t> copy(n + 2, 0xEE), refCopy(n + 2, 0xEE);
        // The in-place result must not depend on whether a second output is asked for.
        std::vector<uint8_t> twice = buf;
        orb::ApplyLutRef(twice.data() + 1, n, lut, refCopy.data() + 1);
        ASSERT_EQ(twice, ref);
        ASSERT_TRUE(std::equal(ref.begin() + 1, ref.begin() + 1 + static_cast<ptrdiff_t>(n), refCopy.begin() + 1));
        ASSERT_EQ(refCopy.front(), 0xEE);
        ASSERT_EQ(refCopy.back(), 0xEE);
#if defined(__x86_64__)
        // Whole buffers are compared here, guard bytes included, so a 32-byte store that runs past
        // a short tail shows up as a difference.
        if (orb::ApplyLutAvx2Available()) {
            std::vector<uint8_t> var = buf;
            orb::ApplyLutAvx2(var.data() + 1, n, lut, nullptr);
            ASSERT_EQ(var, ref);
            var = buf;
            orb::ApplyLutAvx2(var.data() + 1, n, lut, copy.data() + 1);
            ASSERT_EQ(var, ref);
            ASSERT_EQ(copy, refCopy);
        }
#endif
    }
    // The switch is not tied to this test, so it has to be turned off again or later tests would
    // run the plain kernel instead of the normally chosen one.
    orb::SetApplyLutForceReference(true);
    EXPECT_EQ(orb::ApplyLutKernel(), &orb::ApplyLutRef);
    orb::SetApplyLutForceReference(false);
}

// The kernel has 11 taps, so its centre is k[5] and it reaches 5 pixels to each side. For sigma 1
// the centre weight is close to 1/sqrt(2π) = 0.39894.
TEST(OrbExtract, GaussKernelAndBlur)
{
    float k[11];
    orb::BuildGaussKernel(1.0f, k);
    float sum = 0;
    for (float v : k) {
        sum += v;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(k[0], k[10]);
    EXPECT_GT(k[5], k[4]);
    EXPECT_NEAR(k[5], 0.39894f, 1e-4f);

    // A single bright pixel spreads into the kernel's shape, mirrored at the
    // border without repeating the edge sample.
    std::vector<uint8_t> img(21 * 21, 0);
    img[10 * 21 + 10] = 200;
    ASSERT_EQ(orb::GaussBlur(img.data(), 21, 21, k), RC_OK);
    // The blur runs as two one-dimensional passes and each one cuts the fraction off before the
    // next reads it: 0.39894 · 200 = 79.8 becomes 79, then 0.39894 · 79 = 31.5 becomes 31. Keeping
    // floats between the passes, or rounding, could change the bytes.
    EXPECT_EQ(img[10 * 21 + 10], static_cast<uint8_t>(std::trunc(k[5] * std::trunc(k[5] * 200))));
    EXPECT_EQ(img[10 * 21 + 11], img[10 * 21 + 9]);
    // The corner is 10 pixels from the bright one in both directions, past the kernel's reach of
    // 5.
    EXPECT_EQ(img[0], 0);
    // A flat image loses at most the truncations.
    std::vector<uint8_t> flat(30 * 20, 100);
    ASSERT_EQ(orb::GaussBlur(flat.data(), 30, 20, k), RC_OK);
    // Truncation can only darken, hence the upper bound of 100. The lower bound leaves one grey
    // level for each of the 11 taps in both passes: 100 - 2 · 11 = 78.
    for (uint8_t v : flat) {
        EXPECT_GE(v, 78);
        EXPECT_LE(v, 100);
    }
}

TEST(OrbExtract, BlurFailureReturnsMinusOne)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    Frame f;
    std::vector<uint8_t> img = Texture(64, 48, 2);
    ORBExtractProcessParam p = ExtractParam(f, img.data(), 64, 48);
    p.enableGaussBlur = 1;
    LogCapture &log = LogCapture::Get();
    log.Clear();
    // The fault is set after the engine and the image exist, so it can only hit the extraction
    // call. Both the inner message and the one from the entry point must appear, which shows that
    // the failure is passed up and not swallowed.
    qomod_fault_configure("malloc.gaussFunc1DImage:1");
    EXPECT_EQ(ORBExtractAlgoProcess(e.handle, &p, sizeof(p)), static_cast<KRetCode>(-1));
    qomod_fault_configure("");
    EXPECT_TRUE(log.Has("memset gaussFunc1DImage failed"));
    EXPECT_TRUE(log.Has("ORBExtractAlgoProcess failed, ret = RC_Error"));
}

TEST(OrbExtract, SelectCornersAboveThresholdAmongTheStrongest)
{
    // Packs a candidate the way SelectCorners reads it: x in bits 0 to 15, y in bits 16 to 31,
    // score in bits 32 to 63. With the score on top, comparing the whole words orders candidates
    // by score first.
    auto entry = [](uint32_t x, uint32_t y, uint32_t s) {
        return static_cast<uint64_t>(x) | (static_cast<uint64_t>(y) << 16) | (static_cast<uint64_t>(s) << 32);
    };
    // The input is not in order, and the strongest entry has every bit set. It must come out
    // first, so the score has to be treated as unsigned; read as signed it would be -1 and rank
    // last.
    std::vector<uint64_t> e = {entry(1, 2, 1000000), entry(3, 4, 1000001), entry(5, 6, 5000000),
                               entry(7, 8, 999), entry(65535, 65535, 0xFFFFFFFFu)};
    FeaturePointInfo out[5] = {};
    // Filling the output with 0xAB makes it visible which bytes of a point are written.
    std::memset(out, 0xAB, sizeof(out));
    uint32_t n = orb::SelectCorners(e.data(), 5, 5, out);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(out[0].x, 65535u);
    EXPECT_EQ(out[0].y, 65535u);
    EXPECT_EQ(out[1].score, 5000000u);
    EXPECT_EQ(out[2].x, 3u);
    EXPECT_EQ(out[2].score, 1000001u);  // exactly 1000000 is skipped
    EXPECT_EQ(out[0].reserved[0], 0xAB);  // the 8 trailing bytes stay
    // Only the strongest `need` entries are looked at; weak ones among them
    // are skipped and not replaced.
    std::vector<uint64_t> e2 = {entry(1, 1, 10), entry(2, 2, 3000000), entry(3, 3, 2000000)};
    EXPECT_EQ(orb::SelectCorners(e2.data(), 3, 1, out), 1u);
    EXPECT_EQ(out[0].x, 2u);
    // Wanting no points is a valid request with an empty result, even though two entries here are
    // above the threshold.
    EXPECT_EQ(orb::SelectCorners(e2.data(), 3, 0, out), 0u);
}

TEST(OrbExtract, ZeroWantedAndFlatFrameGiveNoPoints)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    Frame f;
    std::vector<uint8_t> img = Texture(64, 48, 3);
    ASSERT_EQ(orbtest::Extract(e.handle, img.data(), 64, 48, f, 0), RC_OK);
    EXPECT_EQ(f.num, 0u);
    std::vector<uint8_t> flat(64 * 48, 77);
    ASSERT_EQ(orbtest::Extract(e.handle, flat.data(), 64, 48, f, 512), RC_OK);
    EXPECT_EQ(f.num, 0u);
    EXPECT_EQ(flat[0], 255);  // equalised in place
    // Extraction may equalise the image in place, so the texture is built again from the same seed
    // before it is used a second time.
    img = Texture(64, 48, 3);
    ASSERT_EQ(orbtest::Extract(e.handle, img.data(), 64, 48, f, 512), RC_OK);
    EXPECT_GT(f.num, 5u);
    for (uint32_t i = 0; i < f.num; i++) {
        EXPECT_GT(f.points[i].score, 1000000u);
        EXPECT_LT(f.points[i].x, 64u);
        EXPECT_LT(f.points[i].y, 48u);
        if (i > 0) {
            // Equal scores are allowed next to each other, so the order is checked as not
            // increasing rather than strictly falling.
            EXPECT_GE(f.points[i - 1].score, f.points[i].score);
        }
    }
}

TEST(OrbExtract, FramesLargerThanTheEngineAreRefused)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    Frame f;
    std::vector<uint8_t> img = Texture(128, 96, 4);
    f.num = 55;
    LogCapture &log = LogCapture::Get();
    log.Clear();
    // 128x96 is within the general limits of 1920x1080, so the argument check lets it through. It
    // is refused later, when the frame is copied into a buffer sized for 64x48, which is why the
    // result is RC_Error and not RC_InvalidArgument.
    EXPECT_EQ(orbtest::Extract(e.handle, img.data(), 128, 96, f, 512, 0), RC_Error);
    EXPECT_TRUE(log.Has("memcpy evaIMG->pBuffer->pAddress failed"));
}

TEST(OrbExtract, EngineFailuresAreReported)
{
    Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    Frame f;
    std::vector<uint8_t> img = Texture(64, 48, 5);
    // Each engine failure keeps its own return code on the way out, so callers can tell a failed
    // query from a failed wait.
    const struct {
        const char *faults;
        KRetCode rc;
        const char *message;
    } cases[] = {
        {"evaFpxQueryConfigIndices:1", RC_InitFailed, "Failed to Query Frame Indcies"},
        {"evaFpx_Sync:1", RC_Error, "evaFeaturePoint_Sync failed, eStatus = -1"},
    };
    LogCapture &log = LogCapture::Get();
    for (const auto &c : cases) {
        // Clearing the log for each case keeps the shared "Extract Feature failed" line of the
        // first case from satisfying the second.
        log.Clear();
        qomod_fault_configure(c.faults);
        EXPECT_EQ(orbtest::Extract(e.handle, img.data(), 64, 48, f, 512, 0), c.rc);
        qomod_fault_configure("");
        EXPECT_TRUE(log.Has(c.message)) << log.All();
        EXPECT_TRUE(log.Has("Extract Feature failed, ret = ")) << c.faults;
    }
}

TEST(OrbDescriptor, CallerPointsWhenExtractionIsBypassed)
{
    Engine e(200, 200);
    ASSERT_EQ(e.rc, RC_OK);
    Frame f;
    std::vector<uint8_t> img = Texture(200, 200, 6, 3);
    // 130 points are supplied, ten more than the fixed count of 120 used when extraction is
    // bypassed, so the limit itself is put to the test. They all lie inside the image: x from 20
    // to 149, y from 30 to 159.
    for (uint32_t i = 0; i < 130; i++) {
        f.points[i] = FeaturePointInfo{20 + i, 30 + i, 1, {}};
    }
    std::fill(f.desc.begin(), f.desc.end(), 0xEE);
    ORBExtractProcessParam p = ExtractParam(f, img.data(), 200, 200);
    p.enableFpx = 0;
    ASSERT_EQ(ORBExtractAlgoProcess(e.handle, &p, sizeof(p)), RC_OK);
    EXPECT_EQ(p.featurePointNum, 120u);
    // The 120th descriptor has been written and the first byte after it still holds the fill
    // value, so exactly 120 are stored although 512 were wanted.
    EXPECT_NE(f.desc[119 * 64], 0xEE);
    EXPECT_EQ(f.desc[120 * 64], 0xEE);
    // Fewer wanted than the fixed 120: only the points the array has room for.
    std::fill(f.desc.begin(), f.desc.end(), 0xEE);
    p.needFeaturePointNum = 10;
    ASSERT_EQ(ORBExtractAlgoProcess(e.handle, &p, sizeof(p)), RC_OK);
    EXPECT_EQ(p.featurePointNum, 10u);
    EXPECT_EQ(f.desc[10 * 64], 0xEE);
}

// A descriptor bit compares two samples, and equal samples give 0. The two corner points show that
// this also holds when samples are mirrored at the border; the 0xFF fill shows that the zeros are
// really written.
TEST(OrbDescriptor, UniformPatchIsAllZero)
{
    Engine e(200, 200);
    ASSERT_EQ(e.rc, RC_OK);
    std::vector<uint8_t> img(200 * 200, 140);
    FeaturePointInfo pts[3] = {{100, 100, 0, {}}, {0, 0, 0, {}}, {199, 199, 0, {}}};
    std::vector<uint8_t> d(3 * 64, 0xFF);
    ASSERT_EQ(e.handle->ComputeORBDescriptors(d.data(), pts, 3, img.data(), 200, 200, 200), RC_OK);
    for (uint8_t v : d) {
        EXPECT_EQ(v, 0);
    }
}

// A point on the image border reads mirrored pixels (-1 reads 0, -2 reads
// 1): it must describe exactly like the same point inside an image padded
// with the mirror copy.
TEST(OrbDescriptor, BorderPointsSampleTheMirroredImage)
{
    Engine e(300, 300);
    ASSERT_EQ(e.rc, RC_OK);
    // The pad of 90 is wider than any sample can reach: pattern coordinates stay within 55, so a
    // rotated point lies at most 55 · sqrt(2), about 78 pixels, away. The same point in the padded
    // image therefore needs no mirroring. Row 100 of 200 keeps the samples off the top and bottom,
    // so only the columns are mirrored.
    const int w = 120, h = 200, pad = 90;
    std::vector<uint8_t> img = Texture(w, h, 8, 3);
    // Padded on the left and the right by the mirror copy.
    const int pw = w + 2 * pad;
    std::vector<uint8_t> padded(static_cast<size_t>(pw) * h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < pw; x++) {
            // Column 90 of the padded image is column 0 of the original, and column 89 maps to -1,
            // which reads column 0 again.
            padded[static_cast<size_t>(y) * pw + x] = img[static_cast<size_t>(y) * w + orb::Reflect(x - pad, w)];
        }
    }
    for (uint32_t col : {0u, 1u, 5u, static_cast<uint32_t>(w - 1), static_cast<uint32_t>(w - 3)}) {
        FeaturePointInfo a{col, 100, 0, {}};
        FeaturePointInfo b{col + pad, 100, 0, {}};
        uint8_t da[64], db[64];
        ASSERT_EQ(e.handle->ComputeORBDescriptors(da, &a, 1, img.data(), w, h, w), RC_OK);
        ASSERT_EQ(e.handle->ComputeORBDescriptors(db, &b, 1, padded.data(), pw, h, pw), RC_OK);
        EXPECT_EQ(std::memcmp(da, db, 64), 0) << "column " << col;
    }
    // Coordinates far outside the image never read outside it.
    FeaturePointInfo wild[2] = {{0xFFFFFFFFu, 7, 0, {}}, {5, 100000, 0, {}}};
    uint8_t dw[128];
    EXPECT_EQ(e.handle->ComputeORBDescriptors(dw, wild, 2, img.data(), w, h, w), RC_OK);
}

TEST(OrbDescriptor, StrideIsHonoured)
{
    Engine e(300, 300);
    ASSERT_EQ(e.rc, RC_OK);
    // Each row has 11 spare bytes holding 0x55. Code that stepped by w instead of the stride would
    // drift 11 pixels further off on each row and give other descriptors.
    const int w = 160, h = 160, stride = 171;
    std::vector<uint8_t> img = Texture(w, h, 9, 3);
    std::vector<uint8_t> strided(static_cast<size_t>(stride) * h, 0x55);
    for (int y = 0; y < h; y++) {
        std::memcpy(&strided[static_cast<size_t>(y) * stride], &img[static_cast<size_t>(y) * w], w);
    }
    // One point for each way of sampling: (80, 80) has 79 pixels on every side and can skip the
    // mirroring, while (3, 150) is near two borders and cannot.
    FeaturePointInfo pts[2] = {{80, 80, 0, {}}, {3, 150, 0, {}}};
    uint8_t a[128], b[128];
    ASSERT_EQ(e.handle->ComputeORBDescriptors(a, pts, 2, img.data(), w, h, w), RC_OK);
    ASSERT_EQ(e.handle->ComputeORBDescriptors(b, pts, 2, strided.data(), w, h, stride), RC_OK);
    EXPECT_EQ(std::memcmp(a, b, 128), 0);
}

// The orientation steers the pattern: the same texture turned by 90 degrees
// gives nearly the same descriptor at the turned point (rounding of the
// rotated samples flips a few bits); a wrong sign in the steering makes them
// unrelated (about 256 bits apart).
TEST(OrbDescriptor, SteeredByTheIntensityCentroid)
{
    Engine e(300, 300);
    ASSERT_EQ(e.rc, RC_OK);
    const int n = 241;
    std::vector<uint8_t> img(static_cast<size_t>(n) * n);
    std::mt19937 rng(11);
    // Smooth random blobs, so that one-pixel rounding differences matter little.
    std::vector<double> cx(40), cy(40), amp(40);
    for (int i = 0; i < 40; i++) {
        cx[i] = 60 + rng() % 120;
        cy[i] = 60 + rng() % 120;
        amp[i] = static_cast<double>(rng() % 200) - 100;
    }
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            double v = 128;
            for (int i = 0; i < 40; i++) {
                double dx = x - cx[i], dy = y - cy[i];
                v += amp[i] * std::exp(-(dx * dx + dy * dy) / 200.0);
            }
            img[static_cast<size_t>(y) * n + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    std::vector<uint8_t> rot(img.size());
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            // rot(x, y) = img(y, n - 1 - x): a quarter turn about the centre.
            rot[static_cast<size_t>(y) * n + x] = img[static_cast<size_t>(n - 1 - x) * n + y];
        }
    }
    int close = 0, total = 0;
    // The grid of 25 points stays between 100 and 140, so a reach of 79 covers 21 to 219 and lies
    // inside the 241 pixels. No mirroring mixes into the comparison.
    for (int py = 100; py <= 140; py += 10) {
        for (int px = 100; px <= 140; px += 10) {
            FeaturePointInfo a{static_cast<uint32_t>(px), static_cast<uint32_t>(py), 0, {}};
            // img(px, py) appears in rot at (x, y) with y = px and n - 1 - x = py.
            FeaturePointInfo b{static_cast<uint32_t>(n - 1 - py), static_cast<uint32_t>(px), 0, {}};
            // For example, a at (100, 120) is matched by b at (240 - 120, 100) = (120, 100), and
            // rot(120, 100) reads img(100, 120).
            uint8_t da[64], db[64];
            ASSERT_EQ(e.handle->ComputeORBDescriptors(da, &a, 1, img.data(), n, n, n), RC_OK);
            ASSERT_EQ(e.handle->ComputeORBDescriptors(db, &b, 1, rot.data(), n, n, n), RC_OK);
            total++;
            // 60 of 512 bits leaves room for rounding flips and is still far below the 256
            // expected of unrelated descriptors.
            if (Hamming(da, db) < 60) {
                close++;
            }
        }
    }
    // Integer division makes the limit 225 / 10 = 22, so up to three of the 25 points may miss the
    // threshold.
    EXPECT_GE(close, total * 9 / 10) << close << " of " << total;
}

// The AVX2 build of the sampling against the baseline build: identical
// descriptors for random orientations, points at and beyond the borders, odd
// sizes and a +1 misaligned, padded image.
#if defined(__x86_64__)
TEST(OrbDescriptor, Avx2SamplingGivesTheReferenceBytes)
{
    if (!orb::DescribeAvx2Available()) {
        GTEST_SKIP() << "no AVX2 on this CPU: only the reference runs";
    }
    std::mt19937 rng(123);
    std::vector<float> px(kOrbPatternPoints), py(kOrbPatternPoints);
    for (int i = 0; i < kOrbPatternPoints; i++) {
        px[i] = static_cast<float>(kOrbPattern[i][0]);
        py[i] = static_cast<float>(kOrbPattern[i][1]);
    }
    const int reach = 79;  // points this far inside skip the mirroring
    for (int size = 0; size < 4; size++) {
        // The sizes are 61x47, 158x118, 255x189 and 352x260. Only the last two exceed 2 · 79 = 158
        // in both directions, so only they have room for far points.
        const int w = 61 + 97 * size, h = 47 + 71 * size, stride = w + 5;
        std::vector<uint8_t> buf(1 + static_cast<size_t>(stride) * h);
        for (uint8_t &b : buf) {
            b = static_cast<uint8_t>(rng());
        }
        const uint8_t *img = buf.data() + 1;
        // Steering pairs that put many rotated coordinates exactly on a half
        // (the rounding must go away from zero there), then random angles.
        const float halves[][2] = {{0.5f, 0.5f}, {-0.5f, 0.5f}, {0.5f, -0.25f}, {-0.75f, -0.5f}, {1.0f, 0.0f}};
        const int fixedAngles = static_cast<int>(sizeof(halves) / sizeof(halves[0]));
        // The first 200 rounds use random angles over the full circle; after them each fixed pair
        // gets 40 rounds, k = 200 to 239 taking the first. The fixed pairs need not be a true
        // cosine and sine, as the kernels just multiply by them.
        for (int k = 0; k < 200 + 40 * fixedAngles; k++) {
            const float angle = static_cast<float>(rng() % 62832) / 10000.0f;
            const bool fixedAngle = k >= 200;
            const float c = fixedAngle ? halves[(k - 200) / 40][0] : std::cos(angle);
            const float s = fixedAngle ? halves[(k - 200) / 40][1] : std::sin(angle);
            // Points may lie up to 20 pixels outside the image on any side.
            int x = static_cast<int>(rng() % (w + 40)) - 20, y = static_cast<int>(rng() % (h + 40)) - 20;
            if (k % 2 == 1 && w > 2 * reach && h > 2 * reach) {
                // x runs from 79 to w - 80, so x + reach is at most w - 1 and the far condition
                // below holds for these points.
                x = reach + static_cast<int>(rng() % static_cast<uint32_t>(w - 2 * reach));
                y = reach + static_cast<int>(rng() % static_cast<uint32_t>(h - 2 * reach));
            }
            alignas(32) int32_t cols[kOrbPatternPoints], rows[kOrbPatternPoints];
            uint8_t a[64], b[64];
            orb::DescribeRef(px.data(), py.data(), c, s, static_cast<float>(x), static_cast<float>(y), false, w, h,
                             stride, img, cols, rows, a);
            orb::DescribeAvx2(px.data(), py.data(), c, s, static_cast<float>(x), static_cast<float>(y), false, w, h,
                              stride, img, cols, rows, b);
            ASSERT_EQ(std::memcmp(a, b, 64), 0) << w << "x" << h << " point " << x << "," << y;
            // The far flag turns the mirroring off, so it may be passed only for points that meet
            // this condition; for others the samples could fall outside the image. The result is
            // held against the same reference bytes, computed with mirroring on.
            if (x >= reach && y >= reach && x + reach < w && y + reach < h) {
                orb::DescribeAvx2(px.data(), py.data(), c, s, static_cast<float>(x), static_cast<float>(y), true, w,
                                  h, stride, img, cols, rows, b);
                ASSERT_EQ(std::memcmp(a, b, 64), 0) << "far point " << x << "," << y;
            }
        }
    }
    orb::SetDescribeForceReference(true);
    EXPECT_EQ(orb::DescribeKernel(), &orb::DescribeRef);
    orb::SetDescribeForceReference(false);
    // With QOMOD_FORCE_REFERENCE set, the reference can stay selected even with the switch off, so
    // the AVX2 choice is expected only without it.
    if (std::getenv("QOMOD_FORCE_REFERENCE") == nullptr) {
        EXPECT_EQ(orb::DescribeKernel(), &orb::DescribeAvx2);
    }
}
#endif

#if defined(__x86_64__)
// Vector moments against the plain ones: random, saturated and empty
// patches (the largest sums), one byte off alignment, with the engine's
// half widths; and half widths the vector tables cannot hold are refused.
TEST(OrbDescriptor, VectorMomentsMatchThePlainOnes)
{
    if (!orb::DescribeAvx2Available()) {
        GTEST_SKIP() << "no AVX2 on this CPU: only the reference runs";
    }
    orbtest::Engine e(64, 48);
    ASSERT_EQ(e.rc, RC_OK);
    const int32_t *d = e.handle->orientationValueMaxX.get();
    orb::MomentWeights weights;
    ASSERT_TRUE(orb::BuildMomentWeights(d, weights));
    const int stride = 41;
    std::vector<uint8_t> buf(1 + static_cast<size_t>(stride) * 31);
    std::mt19937 rng(8);
    for (int k = 0; k < 300; k++) {
        for (uint8_t &b : buf) {
            b = k == 0 ? 255 : (k == 1 ? 0 : (k == 2 ? static_cast<uint8_t>(rng() % 2 * 255) : static_cast<uint8_t>(rng())));
        }
        // c is the centre of a 31x31 patch: row 15 of 31, column 16 to 24. Going 15 columns to
        // either side stays within columns 1 to 39 of the 41, so the random shift changes the
        // alignment without leaving the buffer.
        const uint8_t *c = buf.data() + 1 + 15 * stride + 16 + static_cast<int>(rng() % 9);
        // The two all-equal patches have moments of 0 by symmetry. Starting the vector results at
        // -1 shows that they are written there too, where a start of 0 would pass by itself.
        int32_t r10 = 0, r01 = 0, v10 = -1, v01 = -1;
        orb::MomentsRef(c, stride, d, r10, r01);
        orb::MomentsAvx2(c, stride, weights, v10, v01);
        ASSERT_EQ(r10, v10) << k;
        ASSERT_EQ(r01, v01) << k;
    }
    int32_t bad[16];
    std::copy(d, d + 16, bad);
    // The patch is 15 wide to each side, so 16 is the smallest half width that does not fit.
    // BuildMomentWeights must report this and not build a table that drops the outer column.
    bad[7] = 16;
    EXPECT_FALSE(orb::BuildMomentWeights(bad, weights));
}
#endif

TEST(OrbPattern, BoundsMomentsAndTheGivenPoints)
{
    // Descriptors can be compared only if they were made with the same points in the same order.
    // These first entries catch a table that was regenerated or reordered.
    const int first[8][2] = {{12, -7}, {11, 5}, {3, -8}, {-3, -28}, {-14, -2}, {-1, 5}, {20, -1}, {15, 33}};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(kOrbPattern[i][0], first[i][0]);
        EXPECT_EQ(kOrbPattern[i][1], first[i][1]);
    }
    for (int axis = 0; axis < 2; axis++) {
        double sum = 0, sq = 0;
        for (int i = 0; i < kOrbPatternPoints; i++) {
            const int v = kOrbPattern[i][axis];
            // The limit of 55 is what the sampling's reach rests on: 55 · sqrt(2) is about 77.8,
            // which rounds to 78 and stays below the 79 pixels from which points skip the
            // mirroring. A larger coordinate here would require a larger reach.
            EXPECT_GE(v, -55);
            EXPECT_LE(v, 55);
            sum += v;
            sq += static_cast<double>(v) * v;
        }
        const double mean = sum / kOrbPatternPoints;
        // The spread is the mean of the squares less the square of the mean, taken for each axis
        // on its own.
        const double sd = std::sqrt(sq / kOrbPatternPoints - mean * mean);
        EXPECT_LT(std::fabs(mean), 1.0) << "axis " << axis;
        EXPECT_NEAR(sd, 15.0, 1.0) << "axis " << axis;
    }
    // A pair of equal points would be a bit that is always 0.
    for (int i = 0; i < kOrbPatternPoints; i += 2) {
        EXPECT_FALSE(kOrbPattern[i][0] == kOrbPattern[i + 1][0] && kOrbPattern[i][1] == kOrbPattern[i + 1][1]) << i;
    }
}

} // namespace
