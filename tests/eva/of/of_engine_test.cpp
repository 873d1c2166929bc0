// Host optical-flow engine: accuracy on pairs with known flow, confidence,
// image layouts, determinism across engines and threads, and the failures of
// its configuration and per-frame checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "eva/of_engine.h"
#include "eva/of_pairs.h"
#include "qomod_platform/fault.h"

namespace {

using of_pairs::Engine;
using of_pairs::Gray;
using of_pairs::Pair;

// Flow and confidence are indexed by hand with kW as the row length, so these must agree with the
// size that a default-constructed Engine works at.
constexpr int kW = 320;
constexpr int kH = 240;

// The texture shifted by a constant (dx, dy): cur(p) = ref(p - d).
Pair Shifted(const Gray &scene, double dx, double dy)
{
    // Each pixel of cur looks back to where its content came from, so no target pixel is left
    // unfilled: with dx = 1.5, column 10 samples column 8.5 of the scene. The same shift is stored
    // for every pixel in u and v as the known answer.
    Pair p;
    p.ref = scene;
    p.cur = scene;
    p.u.assign(scene.px.size(), static_cast<float>(dx));
    p.v.assign(scene.px.size(), static_cast<float>(dy));
    for (int y = 0; y < scene.h; ++y) {
        for (int x = 0; x < scene.w; ++x) {
            // The cast truncates, so adding one half first rounds to the nearest grey level: 99.6
            // becomes 100, not 99.
            p.cur.px[y * scene.w + x] = static_cast<uint8_t>(of_pairs::Bilinear(scene, x - dx, y - dy) + 0.5f);
        }
    }
    return p;
}

// Median end-point error over the pixels at least `margin` from the border.
double MedianInteriorError(const Pair &p, const int16_t *flow, int margin)
{
    // Both sides of the image must exceed twice the margin, or nothing is collected and there is
    // no element to return. At 320x240 with margin 16, 288 x 208 = 59904 errors are gathered.
    std::vector<double> e;
    for (int y = margin; y < p.ref.h - margin; ++y) {
        for (int x = margin; x < p.ref.w - margin; ++x) {
            size_t o = static_cast<size_t>(y) * p.ref.w + x;
            // Flow is interleaved u, v in sixteenths of a pixel, while the known field is in
            // pixels. A stored 24 means 1.5 pixels.
            double du = flow[2 * o] / 16.0 - p.u[o], dv = flow[2 * o + 1] / 16.0 - p.v[o];
            e.push_back(std::sqrt(du * du + dv * dv));
        }
    }
    // Only the middle element has to be in its sorted place, so a partial ordering is enough. With
    // an even count this is the upper of the two middle values: index 29952 of 59904. A median
    // lets a minority of bad pixels pass without moving the result.
    std::nth_element(e.begin(), e.begin() + e.size() / 2, e.end());
    return e[e.size() / 2];
}

struct ShiftCase {
    double dx, dy;
};

class ConstantShift : public testing::TestWithParam<ShiftCase> {};

TEST_P(ConstantShift, RecoveredToATenthOfAPixel)
{
    const ShiftCase c = GetParam();
    Pair p = Shifted(of_pairs::Texture(kW, kH, 7), c.dx, c.dy);
    Engine e;
    ASSERT_TRUE(e.ok);
    e.Load(p);
    ASSERT_TRUE(e.Run());
    // The 16-pixel margin leaves out the border, where a shift of up to 14 pixels brings in
    // content from outside the scene. The limit of 0.1 pixel is 1.6 steps of the stored flow.
    EXPECT_LT(MedianInteriorError(p, e.Flow(), 16), 0.1) << "shift " << c.dx << ", " << c.dy;
}

// Sub-pixel, both signs, and motions beyond what one pyramid level covers.
INSTANTIATE_TEST_SUITE_P(Shifts, ConstantShift,
                         testing::Values(ShiftCase{0, 0}, ShiftCase{0.5, -0.25}, ShiftCase{1.5, -0.75},
                                         ShiftCase{-5.25, 2.5}, ShiftCase{9, -7}, ShiftCase{-14, 11}));

// A small textured square moving over a still textured background: the
// flow of small objects must not be diluted by the background (patches of
// the coarser levels straddle both), and the background must stay still.
struct SquareCase {
    // Side of the square in pixels. The test needs more than 6, as a 3-pixel rim on each side is
    // left out of the mean.
    int size;
    double dx, dy;
};

class MovingSquare : public testing::TestWithParam<SquareCase> {};

TEST_P(MovingSquare, KeepsItsSpeedAndLeavesTheBackgroundStill)
{
    const SquareCase c = GetParam();
    const Gray bg = of_pairs::Texture(kW, kH, 21);
    const Gray fg = of_pairs::Texture(kW, kH, 22);
    // Top left corner of the square in ref. It is far enough from the borders that the largest
    // square, 32 pixels, stays inside the frame before and after its motion.
    const int x0 = 140, y0 = 100;
    Pair p;
    p.ref = bg;
    p.cur = bg;
    for (int y = 0; y < c.size; ++y) {
        for (int x = 0; x < c.size; ++x) {
            p.ref.px[static_cast<size_t>(y0 + y) * kW + x0 + x] = fg.at(x0 + x, y0 + y);
        }
    }
    // The square's content moves with it; sub-pixel positions sampled.
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // Pixel (x, y) of cur shows the square only if its source position lies within the
            // square's first and last samples. For size 20 and dx = 3, sources 140 to 159 fill
            // columns 143 to 162. With a fractional dx such as -4.5 and size 24, only 23 columns
            // qualify, 136 to 158. Elsewhere cur keeps the background it was copied from, also
            // where the square has moved away.
            const double sx = x - c.dx, sy = y - c.dy;
            if (sx >= x0 && sx <= x0 + c.size - 1 && sy >= y0 && sy <= y0 + c.size - 1) {
                p.cur.px[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(of_pairs::Bilinear(fg, sx, sy) + 0.5f);
            }
        }
    }
    Engine e;
    ASSERT_TRUE(e.ok);
    e.Load(p);
    ASSERT_TRUE(e.Run());
    const int16_t *f = e.Flow();
    double su = 0, sv = 0;
    int n = 0;
    std::vector<double> still;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const size_t o = static_cast<size_t>(y) * kW + x;
            const double u = f[2 * o] / 16.0, v = f[2 * o + 1] / 16.0;
            // Pixels fall into three groups: the inside of the square, the far background, and a
            // band between them that counts for neither, because flow near the outline may belong
            // to either side. For size 20 the inside is columns and rows 3 to 16 of the square, 14
            // x 14 = 196 vectors, and the background starts more than 24 pixels out.
            if (x >= x0 + 3 && x < x0 + c.size - 3 && y >= y0 + 3 && y < y0 + c.size - 3) {
                su += u;
                sv += v;
                ++n;
            } else if (x < x0 - 24 || x > x0 + c.size + 24 || y < y0 - 24 || y > y0 + c.size + 24) {
                still.push_back(std::sqrt(u * u + v * v));
            }
        }
    }
    // The allowed error grows with the motion. For (3, -2) the speed is about 3.61 pixels, which
    // allows an error of about 0.22 in the mean vector.
    const double speed = std::sqrt(c.dx * c.dx + c.dy * c.dy);
    const double eu = su / n - c.dx, ev = sv / n - c.dy;
    EXPECT_LT(std::sqrt(eu * eu + ev * ev), 0.06 * speed)
        << "square " << c.size << ": mean flow " << su / n << ", " << sv / n << " for " << c.dx << ", " << c.dy;
    // The mean is used inside the square, so that every diluted vector there pulls it down, but
    // the median is used here, so a few stray background vectors do not fail the test.
    std::nth_element(still.begin(), still.begin() + still.size() / 2, still.end());
    EXPECT_LT(still[still.size() / 2], 0.05) << "background";
}

INSTANTIATE_TEST_SUITE_P(Squares, MovingSquare,
                         testing::Values(SquareCase{20, 3.0, -2.0}, SquareCase{24, -4.5, 1.0},
                                         SquareCase{32, 2.25, 2.25}, SquareCase{24, 1.5, -1.0}));

struct FieldCase {
    double amplitude;
    int patches;
    double noise;
    double maxEpe;  // pixels; the zero field scores 2 to 5 on these pairs
};

class KnownField : public testing::TestWithParam<FieldCase> {};

TEST_P(KnownField, MeanEndPointErrorBounded)
{
    const FieldCase c = GetParam();
    of_pairs::PairSpec shape;
    shape.amplitude = c.amplitude;
    shape.patches = c.patches;
    shape.noise = c.noise;
    Engine e;
    ASSERT_TRUE(e.ok);
    double zero = 0, epe = 0;
    // An all-zero flow field, scored like the engine's output to give the error of doing nothing
    // on the same pair.
    std::vector<int16_t> none(static_cast<size_t>(kW) * kH * 2, 0);
    // Two pairs with different textures and motions, so that one lucky scene does not decide. Each
    // error is added at half weight, which makes epe and zero plain means over the two.
    for (uint64_t seed = 1; seed <= 2; ++seed) {
        Pair p = of_pairs::Make(of_pairs::Texture(kW, kH, 100 + seed), seed, shape);
        e.Load(p);
        ASSERT_TRUE(e.Run());
        epe += of_pairs::EpeQ4(p, e.Flow(), kW) / 2;
        zero += of_pairs::EpeQ4(p, none.data(), kW) / 2;
    }
    EXPECT_LT(epe, c.maxEpe);
    // The absolute limit alone could be met on a pair with little motion. If no flow at all scores
    // 2 pixels, this bound is 0.5, which is stricter than the 0.6 and 0.8 of the noisier cases.
    EXPECT_LT(epe, 0.25 * zero) << "barely better than no flow at all";
}

INSTANTIATE_TEST_SUITE_P(Fields, KnownField,
                         testing::Values(FieldCase{1.5, 0, 0.0, 0.35}, FieldCase{3.0, 1, 2.0, 0.6},
                                         FieldCase{4.0, 2, 3.0, 0.8}));

TEST(OfEngineConfidence, HigherOnTextureThanOnFlatGround)
{
    Gray scene = of_pairs::Texture(kW, kH, 3);
    // The right half is flattened before the shift, so ref and cur are both flat there and nothing
    // in that half reveals the motion.
    for (int y = 0; y < kH; ++y) {
        for (int x = kW / 2; x < kW; ++x) {
            scene.px[y * kW + x] = 128;
        }
    }
    Pair p = Shifted(scene, 2.0, 1.0);
    Engine e;
    ASSERT_TRUE(e.ok);
    e.Load(p);
    ASSERT_TRUE(e.Run());
    double textured = 0, flat = 0;
    int nt = 0, nf = 0;
    for (int y = 16; y < kH - 16; ++y) {
        // Margins of 16 pixels at the frame border and on both sides of the seam keep mixed
        // neighbourhoods out of the sums. Columns 16 to 143 are compared with 176 to 303, so both
        // means cover 128 x 208 pixels.
        for (int x = 16; x < kW / 2 - 16; ++x, ++nt) {
            textured += e.Conf()[y * kW + x];
        }
        for (int x = kW / 2 + 16; x < kW - 16; ++x, ++nf) {
            flat += e.Conf()[y * kW + x];
        }
    }
    // The means are on the scale of one confidence byte, 0 to 255. A gap of 40 is asked for, so
    // that a slight difference does not count as telling texture from flat ground.
    EXPECT_GT(textured / nt, flat / nf + 40.0);
}

// The engine reads rows at the stride of the image record, such as the
// 384-byte rows of the optical-flow stage's buffers.
TEST(OfEngineLayout, WideStrideGivesTheSameFlowAsPackedRows)
{
    Pair p = of_pairs::Make(of_pairs::Texture(kW, kH, 5), 9, of_pairs::PairSpec());
    Engine packed;
    ASSERT_TRUE(packed.ok);
    packed.Load(p);
    ASSERT_TRUE(packed.Run());

    Engine wide;
    ASSERT_TRUE(wide.ok);
    // These are copies of the image records. Changing the stride and buffer here leaves the
    // engine's own records as they were.
    evaImage ref = wide.ref, cur = wide.cur;
    ref.sImageInfo.nWidthStride[0] = cur.sImageInfo.nWidthStride[0] = 384;
    ASSERT_EQ(evaMemAlloc(wide.session, 384 * kH, 0, &ref.pBuffer), EVA_SUCCESS);
    ASSERT_EQ(evaMemAlloc(wide.session, 384 * kH, 0, &cur.pBuffer), EVA_SUCCESS);
    // The two fills differ, so that padding read by mistake would look like a strong change
    // between the images rather than like matching content.
    std::memset(ref.pBuffer->pAddress, 0xEE, 384 * kH);  // padding that must not be read
    std::memset(cur.pBuffer->pAddress, 0x11, 384 * kH);
    for (int y = 0; y < kH; ++y) {
        // Only the 320 image bytes of a row are copied. The remaining 64 bytes of each 384-byte
        // row keep their fill.
        std::memcpy(static_cast<uint8_t *>(ref.pBuffer->pAddress) + y * 384, &p.ref.px[y * kW], kW);
        std::memcpy(static_cast<uint8_t *>(cur.pBuffer->pAddress) + y * 384, &p.cur.px[y * kW], kW);
    }
    // The call is made directly because it has to take the local records with the wide stride. The
    // results still go to the engine's own output buffers, which Flow() and Conf() are then
    // compared from.
    ASSERT_EQ(evaOF_Sync(wide.of, &ref, &cur, 0, &wide.out, &wide.frame), EVA_SUCCESS);
    EXPECT_EQ(0, std::memcmp(packed.Flow(), wide.Flow(), kW * kH * 4));
    EXPECT_EQ(0, std::memcmp(packed.Conf(), wide.Conf(), kW * kH));
}

TEST(OfEngineLayout, OddSizeIsCoveredToTheLastRowAndColumn)
{
    // Both sides are odd, so neither divides evenly by any block, vector or pyramid step that is a
    // multiple of two.
    const int w = 203, h = 117;
    Pair p = Shifted(of_pairs::Texture(w, h, 11), 1.25, -2.0);
    Engine e(w, h);
    ASSERT_TRUE(e.ok);
    // Bytes of 0x7F make each component 0x7F7F = 32639, about 2040 pixels, which no real motion in
    // a 203-pixel image can reach. A value still equal to it after the run was therefore never
    // written.
    std::memset(e.out.pFwdMvMap->pAddress, 0x7F, e.req.nSizes[0]);
    e.Load(p);
    ASSERT_TRUE(e.Run());
    EXPECT_LT(MedianInteriorError(p, e.Flow(), 8), 0.15);
    // Every vector, the last column and row included, was written.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            ASSERT_NE(e.Flow()[(y * w + x) * 2], 0x7F7F) << x << "," << y;
        }
    }
}

TEST(OfEngineThreads, TwoEnginesAtOnceMatchASerialRun)
{
    std::vector<Pair> pairs;
    for (uint64_t s = 1; s <= 2; ++s) {
        pairs.push_back(of_pairs::Make(of_pairs::Texture(kW, kH, s), s, of_pairs::PairSpec()));
    }
    std::vector<std::vector<int16_t>> serial;
    {
        Engine e;
        ASSERT_TRUE(e.ok);
        for (const Pair &p : pairs) {
            e.Load(p);
            ASSERT_TRUE(e.Run());
            // The flow is copied because the block ends this engine's life before the threads
            // start, and the workers still need the expected values.
            serial.emplace_back(e.Flow(), e.Flow() + kW * kH * 2);
        }
    }
    // Each worker owns its engine and only reads the shared pairs and serial results, so no lock
    // is needed. The offset makes one worker go 0, 1, 0, 1 and the other 1, 0, 1, 0, so the two
    // tend to work on different pairs at once and state shared between engines would show. The
    // outcome goes out through a bool of its own, and no assertion is made inside the threads.
    auto worker = [&](size_t offset, bool *same) {
        Engine e;
        *same = e.ok;
        // Three rounds over two pairs make six runs per worker. After a failure the round in
        // progress finishes without running the engine again, and no further round starts.
        for (int round = 0; round < 3 && *same; ++round) {
            for (size_t i = 0; i < pairs.size(); ++i) {
                size_t k = (i + offset) % pairs.size();
                e.Load(pairs[k]);
                *same = *same && e.Run() && std::equal(serial[k].begin(), serial[k].end(), e.Flow());
            }
        }
    };
    bool a = false, b = false;
    std::thread ta(worker, 0, &a), tb(worker, 1, &b);
    // Both joins must come before a and b are read, as the workers write to them until they end.
    ta.join();
    tb.join();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
}

TEST(OfEngineConfig, UnknownNameFails)
{
    // The made-up name stands second, and it must fail the whole query rather than just its own
    // entry.
    const char *const names[] = {"ICONFIG_ACTUAL_FPS", "ICONFIG_NO_SUCH_THING"};
    evaConfig entries[2]{};
    evaConfigList list{2, entries};
    EXPECT_EQ(evaOFQueryConfigIndices(names, &list), EVA_ERROR_NOT_FOUND);
    // The same name with a prefix in front is not accepted as another spelling.
    const char *const fpxName[] = {"FPX_ICONFIG_ACTUAL_FPS"};
    evaConfigList one{1, entries};
    EXPECT_EQ(evaOFQueryConfigIndices(fpxName, &one), EVA_ERROR_NOT_FOUND);
}

// One way to make initialisation fail. The spoil function breaks one thing in an otherwise
// complete engine setup, so that a refusal can be put down to it. It is a plain function pointer,
// so the lambdas in the table cannot capture anything.
struct InitCase {
    const char *name;
    void (*spoil)(Engine &);
};

class OfEngineInitRejects : public testing::TestWithParam<InitCase> {};

TEST_P(OfEngineInitRejects, NoHandle)
{
    // The false argument is there because this test makes the evaInitOF call itself, after the
    // case has altered the entries.
    Engine e(kW, kH, false);
    GetParam().spoil(e);
    evaOFOutBuffReq req{};
    evaHandle h = evaInitOF(e.session, &e.init, &req, nullptr, nullptr);
    EXPECT_EQ(h, nullptr);
    // Reached only when the check above has failed. The unwanted handle is released so that it
    // does not outlive the test.
    if (h != nullptr) {
        evaDeInitOF(h);
    }
}

// Lives at namespace scope because the init entries keep only a pointer to it, which evaInitOF
// follows after the spoil function has returned. Each case that uses it fills it first, so nothing
// carries over between them.
evaImageInfo gOtherInfo;

INSTANTIATE_TEST_SUITE_P(
    Cases, OfEngineInitRejects,
    testing::Values(InitCase{"PackFormatOtherThanInterleaved", [](Engine &e) { e.pack = 2; }},
                    InitCase{"BackwardDirection", [](Engine &e) { e.dir = 2; }},
                    InitCase{"ZeroFrameRate", [](Engine &e) { e.initEntries[0].uValue.u32 = 0; }},
                    InitCase{"NullImageInfo", [](Engine &e) { e.initEntries[2].uValue.ptr = nullptr; }},
                    InitCase{"ImagesOfDifferentSizes",
                             [](Engine &e) {
                                 // Only entry 3 gets the smaller height, 238 rows against 240, so
                                 // the two image descriptions disagree.
                                 ASSERT_EQ(evaQueryImageInfo(0, kW, kH - 2, &gOtherInfo), EVA_SUCCESS);
                                 e.initEntries[3].uValue.ptr = &gOtherInfo;
                             }},
                    InitCase{"ColourImage",
                             [](Engine &e) {
                                 ASSERT_EQ(evaQueryImageInfo(EVA_COLORFORMAT_NV12, kW, kH, &gOtherInfo), EVA_SUCCESS);
                                 // Both entries point to the same NV12 description. Their sizes
                                 // agree, which leaves the colour format as the reason for the
                                 // refusal.
                                 e.initEntries[2].uValue.ptr = e.initEntries[3].uValue.ptr = &gOtherInfo;
                             }},
                    InitCase{"FrameEntryInInitList", [](Engine &e) { e.initEntries[5].nIndex = e.frameEntries[0].nIndex; }},
                    InitCase{"UnresolvedEntry", [](Engine &e) { e.initEntries[4].nIndex = EVA_CONFIG_INDEX_UNSET; }},
                    InitCase{"ImageInfoMissing", [](Engine &e) { e.init.nConfigs = 2; }},
                    InitCase{"NoSession",
                             [](Engine &e) {
                                 // The pointer is cleared after the deletion, so evaInitOF
                                 // receives a null session and not a dangling one.
                                 evaDeleteSession(e.session);
                                 e.session = nullptr;
                             }}),
    [](const testing::TestParamInfo<InitCase> &i) { return std::string(i.param.name); });

TEST(OfEngineInit, ReportsTheFourOutputSizes)
{
    Engine e;
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.req.nSizes[0], 320u * 240 * 4);  // 320 vectors per row, 2 x int16
    EXPECT_EQ(e.req.nSizes[2], 320u * 240);      // one confidence byte per vector
    // The sizes at 1 and 3 are checked only for being non-zero, as the test does not fix a layout
    // for those buffers.
    EXPECT_GT(e.req.nSizes[1], 0u);
    EXPECT_GT(e.req.nSizes[3], 0u);
}

// One way to make a single frame fail on a working engine, with the status it must give. As the
// engine is fully set up before spoil runs, the init checks play no part.
struct SyncCase {
    const char *name;
    evaStatus want;
    void (*spoil)(Engine &);
};

class OfEngineSyncRejects : public testing::TestWithParam<SyncCase> {};

TEST_P(OfEngineSyncRejects, StatusAndOutputUntouched)
{
    Engine e;
    ASSERT_TRUE(e.ok);
    // A known pattern is laid down before the call, so that a refused frame which still wrote to
    // the start of the flow buffer is noticed.
    std::memset(e.out.pFwdMvMap->pAddress, 0x5A, e.req.nSizes[0]);
    GetParam().spoil(e);
    EXPECT_EQ(evaOF_Sync(e.of, &e.ref, &e.cur, 0, &e.out, &e.frame), GetParam().want);
    // The case may have replaced the flow buffer, so the pointer and size are looked at again
    // before reading. Only the first byte is compared.
    if (e.out.pFwdMvMap != nullptr && e.out.pFwdMvMap->nSize >= 4) {
        EXPECT_EQ(static_cast<uint8_t *>(e.out.pFwdMvMap->pAddress)[0], 0x5A);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfEngineSyncRejects,
    testing::Values(
        SyncCase{"SessionNotStarted", EVA_ERROR_BAD_STATE,
                 [](Engine &e) {
                     evaStopSession(e.session);
                     // Keeps the engine's own flag in step with the session that has just been
                     // stopped by hand.
                     e.started = false;
                 }},
        SyncCase{"InitEntryInFrameList", EVA_ERROR_BAD_PARAM,
                 [](Engine &e) { e.frameEntries[7].nIndex = e.initEntries[0].nIndex; }},
        SyncCase{"NullPenaltyList", EVA_ERROR_BAD_PARAM, [](Engine &e) { e.frameEntries[3].uValue.ptr = nullptr; }},
        SyncCase{"NegativeConfidenceWeight", EVA_ERROR_BAD_PARAM, [](Engine &e) { e.confWeight[2] = -1; }},
        SyncCase{"ImageOfOtherSize", EVA_ERROR_BAD_PARAM, [](Engine &e) { e.cur.sImageInfo.nHeight = kH / 2; }},
        SyncCase{"ImageBufferTooSmall", EVA_ERROR_BAD_PARAM,
                 [](Engine &e) {
                     evaMemFree(e.session, e.ref.pBuffer);
                     // 76799 bytes, one less than the 320 x 240 image needs, which tests the exact
                     // limit of the size check.
                     ASSERT_EQ(evaMemAlloc(e.session, kW * kH - 1, 0, &e.ref.pBuffer), EVA_SUCCESS);
                 }},
        SyncCase{"ForeignImageBuffer", EVA_ERROR_BAD_PARAM,
                 [](Engine &e) {
                     // Static storage keeps the record and its bytes valid after the lambda
                     // returns, since the image record holds a pointer to them until the frame
                     // call. Size and address are both good, so the only thing wrong is that the
                     // buffer did not come from evaMemAlloc.
                     static evaMem foreign;
                     static std::vector<uint8_t> bytes(kW * kH);
                     foreign.nSize = kW * kH;
                     foreign.pAddress = bytes.data();
                     e.cur.pBuffer = &foreign;
                 }},
        SyncCase{"FlowBufferTooSmall", EVA_ERROR_BAD_PARAM,
                 [](Engine &e) {
                     evaMemFree(e.session, e.out.pFwdMvMap);
                     // 307196 bytes, exactly one 4-byte vector short of the full flow map.
                     ASSERT_EQ(evaMemAlloc(e.session, kW * kH * 4 - 4, 0, &e.out.pFwdMvMap), EVA_SUCCESS);
                     // The new buffer has to be filled again, because the test laid its pattern in
                     // the old one and checks the first byte after the call.
                     std::memset(e.out.pFwdMvMap->pAddress, 0x5A, kW * kH * 4 - 4);
                 }},
        SyncCase{"NoConfidenceBuffer", EVA_ERROR_BAD_PARAM, [](Engine &e) { e.out.pFwdConfMap = nullptr; }}),
    [](const testing::TestParamInfo<SyncCase> &i) { return std::string(i.param.name); });

TEST(OfEngineHandle, StaleHandleRefused)
{
    Engine e;
    ASSERT_TRUE(e.ok);
    ASSERT_EQ(evaDeInitOF(e.of), EVA_SUCCESS);
    // The handle was passed by value, so e.of still holds the released one. Both a second release
    // and a frame call must recognise it as dead.
    EXPECT_EQ(evaDeInitOF(e.of), EVA_ERROR_BAD_PARAM);
    EXPECT_EQ(evaOF_Sync(e.of, &e.ref, &e.cur, 0, &e.out, &e.frame), EVA_ERROR_BAD_PARAM);
    // Cleared so that the engine does not still hold the released handle when it is destroyed.
    e.of = nullptr;
}

TEST(OfEngineFaults, EachCallHasItsFaultPoint)
{
    Engine e;
    ASSERT_TRUE(e.ok);
    const char *const names[] = {"ICONFIG_ACTUAL_FPS"};
    evaConfig entry{};
    evaConfigList list{1, &entry};

    // The fault is set only after the engine is ready, so its own setup calls cannot use it up.
    // The number after the colon picks the call that fails, here the first. Faults are set one at
    // a time, right before the call they are meant for.
    qomod_fault_configure("evaOFQueryConfigIndices:1");
    EXPECT_NE(evaOFQueryConfigIndices(names, &list), EVA_SUCCESS);
    qomod_fault_configure("evaInitOF:1");
    evaOFOutBuffReq req{};
    EXPECT_EQ(evaInitOF(e.session, &e.init, &req, nullptr, nullptr), nullptr);
    qomod_fault_configure("evaOF_Sync:1");
    EXPECT_NE(evaOF_Sync(e.of, &e.ref, &e.cur, 0, &e.out, &e.frame), EVA_SUCCESS);
    // The same call with the same arguments now succeeds, which shows that the failure before came
    // from the fault and not from the input.
    EXPECT_EQ(evaOF_Sync(e.of, &e.ref, &e.cur, 0, &e.out, &e.frame), EVA_SUCCESS) << "only the first call fails";
    qomod_fault_configure("evaDeInitOF:1");
    EXPECT_NE(evaDeInitOF(e.of), EVA_SUCCESS);
    qomod_fault_configure("");
    // A faulted release still releases (nothing may leak): the handle is gone.
    EXPECT_EQ(evaDeInitOF(e.of), EVA_ERROR_BAD_PARAM) << "a failed release left the handle alive";
    e.of = nullptr;
}

} // namespace

// The engine's exact output bytes (flow and confidence) on fixed synthetic
// pairs, pinned as digests. The vector code of the solving, densification,
// confidence, pyramid and upsampling passes must reproduce the plain
// arithmetic bit for bit on every instruction set (the clip outputs of x86-64
// and aarch64 are compared byte for byte), so any change of an operation or
// of its order shows here. The cases cover a frame moving as a whole, a still
// scene with moving squares (solved again at the input size), no motion,
// the median, the hole filling, flat patches and sizes that are not a multiple
// of the vector width.
namespace {

// Hashes byte by byte, with unsigned overflow wrapping modulo 2^64. Passing an earlier result as h
// continues that hash, as if both blocks were one. The start value and the multiplier are part of
// every pinned digest, so changing either invalidates them all.
uint64_t Fnv1a(const void *data, size_t n, uint64_t h = 1469598103934665603ull)
{
    const uint8_t *b = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ b[i]) * 1099511628211ull;
    }
    return h;
}

// ref with the square [x0, x0 + size)^2 copied (dx, dy) further.
Gray MovedSquare(const Gray &ref, int x0, int y0, int size, int dx, int dy)
{
    // Reads come from ref and writes go to the copy, so a square that overlaps its own target is
    // not smeared. The old place keeps its texture. Targets outside the image are dropped, but the
    // source square itself must lie inside it.
    Gray out = ref;
    for (int y = y0; y < y0 + size; ++y) {
        for (int x = x0; x < x0 + size; ++x) {
            const int X = x + dx, Y = y + dy;
            if (X >= 0 && Y >= 0 && X < ref.w && Y < ref.h) {
                out.px[static_cast<size_t>(Y) * ref.w + X] = ref.px[static_cast<size_t>(y) * ref.w + x];
            }
        }
    }
    return out;
}

enum class Scene { Field, Squares, Still };

// One pinned run: image size, scene, the per-frame switches and the digest of the resulting flow
// and confidence bytes.
struct Case {
    const char *name;
    int w, h;
    Scene scene;
    bool median, holeFill, flatOverride;
    uint8_t flatness;
    uint64_t digest;
};

class OfEngineBytes : public ::testing::TestWithParam<Case> {};

TEST_P(OfEngineBytes, OutputDigestUnchanged)
{
    const Case &c = GetParam();
    const Gray tex = of_pairs::Texture(c.w, c.h, 21);
    Pair p;
    switch (c.scene) {
    case Scene::Field:
        p = of_pairs::Make(tex, 4, of_pairs::PairSpec());
        break;
    case Scene::Squares:
        p.ref = tex;
        // At 320x240 the first square covers 40 pixels from (80, 80) and lands at (84, 83). The
        // second covers 53 pixels from (160, 120) and lands at (155, 122). They do not touch, so
        // the order of the two moves does not matter. The known flow stays empty, as only the
        // digest is checked.
        p.cur = MovedSquare(MovedSquare(tex, c.w / 4, c.h / 3, c.w / 8, 4, 3), c.w / 2, c.h / 2, c.w / 6, -5, 2);
        break;
    case Scene::Still:
        p.ref = tex;
        p.cur = tex;
        break;
    }
    Engine e(c.w, c.h);
    ASSERT_TRUE(e.ok);
    // The frame entries are addressed by position, so 0, 1, 8 and 9 must match the order in which
    // Engine fills its list. They are set before the run, as each frame call takes its settings
    // from that list.
    e.frameEntries[0].uValue.b = c.median ? 1 : 0;
    e.frameEntries[1].uValue.b = c.holeFill ? 1 : 0;
    e.frameEntries[8].uValue.u8 = c.flatness;
    e.frameEntries[9].uValue.u8 = c.flatOverride ? 1 : 0;
    e.Load(p);
    ASSERT_TRUE(e.Run());
    const size_t n = static_cast<size_t>(c.w) * c.h;
    // The inner hash over the flow, 4 bytes per pixel, runs first and becomes the start of the
    // hash over the confidence, 1 byte per pixel. A change in either output changes the digest.
    const uint64_t d = Fnv1a(e.Conf(), n, Fnv1a(e.Flow(), n * 4));
    // A failure prints the new digest in hex, in the form the table below uses.
    EXPECT_EQ(d, c.digest) << c.name << ": 0x" << std::hex << d;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfEngineBytes,
    ::testing::Values(Case{"field", kW, kH, Scene::Field, false, false, false, 4, 0xaa968644e0489607ull},
                      Case{"field_median_holefill", kW, kH, Scene::Field, true, true, false, 4, 0x0ba52bcfe3bdf255ull},
                      Case{"squares", kW, kH, Scene::Squares, false, false, false, 4, 0xeb40960cc6ab54b4ull},
                      Case{"squares_flat12", kW, kH, Scene::Squares, false, true, false, 12, 0xcb865af06273b599ull},
                      Case{"squares_no_flat", kW, kH, Scene::Squares, true, false, true, 4, 0x3894f988c3d1c7a5ull},
                      Case{"still", kW, kH, Scene::Still, false, false, false, 4, 0x64504b65495c1d83ull},
                      Case{"odd_field", 203, 117, Scene::Field, false, true, false, 4, 0x29acec1bbfd24f2dull},
                      Case{"odd_squares", 331, 243, Scene::Squares, true, false, false, 4, 0x741dc739cabab90cull}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// One engine over a sequence of frames gives each frame the bytes a fresh
// engine gives it: the engine reuses its working sums from frame to frame,
// and nothing of one frame may reach the next. The sequence mixes frames
// solved again at the input size (squares in two places), a frame moving as
// a whole, a frame with every confidence weight at zero, and a still frame.
TEST(OfEngineHistory, EachFrameMatchesAFreshEngine)
{
    const Gray tex = of_pairs::Texture(kW, kH, 21);
    struct Frame {
        Pair p;
        bool zeroWeights = false;
    };
    std::vector<Frame> frames(5);
    frames[0].p.ref = tex;
    frames[0].p.cur = MovedSquare(tex, kW / 4, kH / 3, kW / 8, 4, 3);
    frames[1].p = of_pairs::Make(tex, 4, of_pairs::PairSpec());
    frames[2].p.ref = tex;
    frames[2].p.cur = MovedSquare(tex, kW / 2, kH / 2, kW / 6, -5, 2);
    // Zero weights come in the middle on purpose: the two frames after it show whether anything of
    // that state stays behind in the reused engine.
    frames[2].zeroWeights = true;
    frames[3].p.ref = tex;
    frames[3].p.cur = tex;
    frames[4].p.ref = tex;
    frames[4].p.cur = MovedSquare(tex, kW / 3, kH / 4, kW / 7, 3, -4);

    auto run = [](Engine &e, const Frame &f, std::vector<uint8_t> &bytes) {
        // All four weights are written for every frame, because the reused engine keeps its
        // settings. Without this, frame 3 would still run with the zeros of frame 2 and differ
        // from the fresh engine for the wrong reason.
        const int32_t normal[4] = {14, 7, 7, 4};
        for (int k = 0; k < 4; ++k) {
            e.confWeight[k] = f.zeroWeights ? 0 : normal[k];
        }
        e.Load(f.p);
        // Failure is returned and not asserted here, since a fatal assertion needs a function that
        // returns void. The caller asserts on the result.
        if (!e.Run()) {
            return false;
        }
        const size_t n = static_cast<size_t>(kW) * kH;
        const uint8_t *flow = reinterpret_cast<const uint8_t *>(e.Flow());
        // Flow and confidence are joined into one byte string, 307200 + 76800 = 384000 bytes, so a
        // single comparison covers both.
        bytes.assign(flow, flow + n * 4);
        bytes.insert(bytes.end(), e.Conf(), e.Conf() + n);
        return true;
    };
    Engine reused;
    ASSERT_TRUE(reused.ok);
    for (size_t i = 0; i < frames.size(); ++i) {
        // A new engine per frame has no past, so its bytes are the reference. By the last frame
        // the reused engine has four others behind it.
        Engine fresh;
        ASSERT_TRUE(fresh.ok);
        std::vector<uint8_t> want, got;
        ASSERT_TRUE(run(fresh, frames[i], want));
        ASSERT_TRUE(run(reused, frames[i], got));
        EXPECT_TRUE(want == got) << "frame " << i << " depends on the frames before it";
    }
}

} // namespace
