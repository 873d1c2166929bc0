// The optical-flow stage over the host vision engine: configuration lists,
// the per-frame copy and flow, bypass, first frame, rejected frame sizes,
// dumps, and the release of every engine object on every failure path.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "algo/of/ModOf.h"
#include "eva/of_pairs.h"
#include "qomod_platform/fault.h"

namespace {

using QOCF::MetaData;
using QOCF::ModOf;

// Half of the default 640 x 480 frame, used as the bounds when the flow is sampled.
constexpr int kHalfW = 320;
constexpr int kHalfH = 240;

// Owns the buffers that `meta` points into, so it has to outlive the stage built on it. A copy
// would still point at the buffers and `img` of the original.
struct Frames {
    std::vector<uint8_t> pre = std::vector<uint8_t>(QOCF::kPreFrameBytes);
    std::vector<uint8_t> warp = std::vector<uint8_t>(QOCF::kWorkImageBytes);
    std::vector<uint8_t> ds = std::vector<uint8_t>(QOCF::kWorkImageBytes);
    MotionObjDetImage img{};
    MetaData meta;

    // The buffers keep their full size whatever frame is requested. Even a 1000 x 480 frame needs
    // only 500 * 240 = 120000 of the 307200 bytes per half image, so a refusal is not caused by
    // short caller buffers.
    explicit Frames(int width = 640, int height = 480)
    {
        img.width = width;
        img.height = height;
        img.strideWidth = width;
        meta.img = &img;
        meta.preFrame.data = pre.data();
        meta.preFrame.capacity = pre.size();
        meta.warpImg.data = warp.data();
        meta.warpImg.capacity = warp.size();
        meta.preFrameDs.data = ds.data();
        meta.preFrameDs.capacity = ds.size();
        meta.firstFrame = false;
    }

    // preFrame = scene, warpImg = scene moved by (dx, dy), rows packed at the
    // half width of the frame.
    void Fill(double dx, double dy)
    {
        // Each target pixel looks back to where it came from: with dx = 2, warp pixel x = 12 takes
        // scene x = 10, which shifts the content to the right. Adding 0.5 before the cast rounds
        // to the nearest grey level instead of truncating.
        const int w = img.width / 2, h = img.height / 2;
        of_pairs::Gray scene = of_pairs::Texture(w, h, 21);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                pre[y * w + x] = scene.at(x, y);
                warp[y * w + x] = static_cast<uint8_t>(of_pairs::Bilinear(scene, x - dx, y - dy) + 0.5f);
            }
        }
    }
};

// Counts the engine calls of one scenario (fault switch in counting mode).
class Counting : public testing::Test {
protected:
    void SetUp() override
    {
        qomod_fault_configure("");
        qomod_fault_set_counting(1);
    }
    void TearDown() override
    {
        // The switch is global, so counting must not stay on for tests outside this fixture.
        qomod_fault_set_counting(0);
        qomod_fault_configure("");
    }
    static int N(const char *name) { return qomod_fault_count(name); }
};

using ModOfTest = Counting;

TEST_F(ModOfTest, FlowOfARegisteredPairIsPublished)
{
    Frames f;
    f.Fill(2.0, -1.5);
    ModOf of(&f.meta);
    ASSERT_EQ(of.Init(), RC_OK);
    ASSERT_EQ(of.Process(), RC_OK);

    // The record points straight into the engine's output maps, with no copy made. The vectors
    // therefore have to be read before `DeInit` releases that memory.
    EXPECT_EQ(f.meta.of.flow, of.OfOutput().pFwdMvMap->pAddress);
    EXPECT_EQ(f.meta.of.confidence, of.OfOutput().pFwdConfMap->pAddress);
    EXPECT_EQ(f.meta.of.height, 240);
    EXPECT_EQ(f.meta.of.width, 320);
    EXPECT_EQ(f.meta.of.stride, 320);
    std::vector<int> xs, ys;
    // Samples every fourth pixel and stays 20 pixels away from the borders, where moved content
    // has no full counterpart: 50 rows of 70 samples, 3500 in all.
    for (int y = 20; y < kHalfH - 20; y += 4) {
        for (int x = 20; x < kHalfW - 20; x += 4) {
            // Each pixel holds two int16 values, horizontal then vertical, so the pixel index is
            // doubled: x = 24, y = 20 starts at (20 * 320 + 24) * 2 = 12848.
            const int16_t *v = f.meta.of.flow + (y * f.meta.of.stride + x) * 2;
            xs.push_back(v[0]);
            ys.push_back(v[1]);
        }
    }
    // The median ignores a minority of bad matches that would pull a mean away. `nth_element`
    // reorders each list separately, so the x and y values no longer pair up afterwards.
    std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
    std::nth_element(ys.begin(), ys.begin() + ys.size() / 2, ys.end());
    // The tolerance of 2 is an eighth of a pixel.
    EXPECT_NEAR(xs[xs.size() / 2], 32, 2);   // 2 pixels in 1/16
    EXPECT_NEAR(ys[ys.size() / 2], -24, 2);  // -1.5 pixels
    EXPECT_EQ(of.DeInit(), RC_OK);
    // Making the sixth allocation fail breaks `Init` in the fault cases further down, so all six
    // belong to `Init` and a frame adds none.
    EXPECT_EQ(N("evaMemAlloc"), 6);
    EXPECT_EQ(N("evaMemFree"), 6);
    EXPECT_EQ(N("evaDeleteSession"), 1);
}

TEST_F(ModOfTest, SmallerFrameCopiesOnlyItsRowsAndPublishesItsSize)
{
    Frames f(400, 300);  // half size 200 x 150
    f.Fill(1.0, 0.0);
    ModOf of(&f.meta);
    ASSERT_EQ(of.Init(), RC_OK);
    uint8_t *ref = static_cast<uint8_t *>(of.RefImage().pBuffer->pAddress);
    const uint32_t stride = of.RefImage().sImageInfo.nWidthStride[0];
    // The marker has to go in after `Init`, when the engine buffer exists, and before `Process`,
    // so that bytes the copy skips can be told from bytes it wrote.
    std::memset(ref, 0xAB, of.RefImage().pBuffer->nSize);
    ASSERT_EQ(of.Process(), RC_OK);
    EXPECT_EQ(f.meta.of.width, 200);
    EXPECT_EQ(f.meta.of.height, 150);
    // The stride stays at the engine's 320 although only 200 columns are valid, so readers of the
    // flow must step by stride and not by width.
    EXPECT_EQ(f.meta.of.stride, 320);
    // Rows packed at 200 in preFrame land at the engine stride; the rest of
    // the engine image keeps what it held.
    EXPECT_EQ(0, std::memcmp(ref + 7 * stride, f.pre.data() + 7 * 200, 200));
    // Column 200 is the first byte after the copied part of row 7, and row 150 is the first row
    // after the copied image.
    EXPECT_EQ(ref[7 * stride + 200], 0xAB);
    EXPECT_EQ(ref[150 * stride], 0xAB);
    EXPECT_EQ(of.DeInit(), RC_OK);
}

TEST_F(ModOfTest, FirstFrameLeavesTheFlowRecordAlone)
{
    Frames f;
    f.meta.firstFrame = true;
    int16_t marker = 0;
    // Recognisable values are planted so that any write to the record shows. `Process` still
    // reports success, so its return code does not tell whether there is new flow.
    f.meta.of = MotionObjDetFlow{&marker, nullptr, 1, 2, 3};
    ModOf of(&f.meta);
    ASSERT_EQ(of.Init(), RC_OK);
    ASSERT_EQ(of.Process(), RC_OK);
    EXPECT_EQ(f.meta.of.flow, &marker);
    EXPECT_EQ(f.meta.of.height, 1);
    EXPECT_EQ(N("evaOF_Sync"), 0);
    EXPECT_EQ(of.DeInit(), RC_OK);
}

TEST_F(ModOfTest, BypassForwardsTheCallersFlowEvenOnTheFirstFrame)
{
    Frames f;
    f.meta.byPassOf = 1;
    // With both flags set, bypass wins; the first-frame rule alone would have left the record
    // unwritten.
    f.meta.firstFrame = true;
    std::vector<int16_t> callerFlow(64 * 2, 5);
    int confidence = 0;
    MotionObjDetFlow in{callerFlow.data(), &confidence, 8, 8, 8};
    f.meta.inputOf = &in;
    ModOf of(&f.meta);
    ASSERT_EQ(of.Init(), RC_OK);
    ASSERT_EQ(of.Process(), RC_OK);
    // Comparing raw bytes works because the record is packed and has no padding. Only the pointers
    // are copied, so the caller's vectors must stay alive as long as `meta.of` is used.
    EXPECT_EQ(0, std::memcmp(&f.meta.of, &in, sizeof(MotionObjDetFlow)));
    EXPECT_EQ(N("evaOF_Sync"), 0) << "no engine call per frame when bypassed";
    // Bypass has nothing to forward without a caller record, so the frame fails instead of passing
    // as an empty success.
    f.meta.inputOf = nullptr;
    EXPECT_EQ(of.Process(), RC_Error);
    EXPECT_EQ(of.DeInit(), RC_OK);
}

struct RejectCase {
    const char *name;
    int width, height;
    bool nullWarp;
};

class ModOfRejects : public testing::TestWithParam<RejectCase> {};

// The engine images hold 320 x 240 pixels at their stride; a half frame
// beyond that is refused before anything is copied or published.
TEST_P(ModOfRejects, FrameFailsAndNothingIsPublished)
{
    const RejectCase c = GetParam();
    Frames f(c.width, c.height);
    if (c.nullWarp) {
        f.meta.warpImg.data = nullptr;
    }
    ModOf of(&f.meta);
    // `Init` succeeds even for frames that are too large, since the size is judged for each frame
    // in `Process`.
    ASSERT_EQ(of.Init(), RC_OK);
    int16_t marker = 0;
    f.meta.of = MotionObjDetFlow{&marker, nullptr, 1, 2, 3};
    uint8_t *ref = static_cast<uint8_t *>(of.RefImage().pBuffer->pAddress);
    std::memset(ref, 0xCD, of.RefImage().pBuffer->nSize);
    EXPECT_EQ(of.Process(), RC_Error);
    EXPECT_EQ(f.meta.of.flow, &marker);
    EXPECT_EQ(f.meta.of.width, 2);
    EXPECT_EQ(ref[0], 0xCD) << "nothing copied";
    EXPECT_EQ(of.DeInit(), RC_OK);
}

// The halves are 500 and 350 columns against a limit of 320, then 260 and 250 rows against 240.
// The last case has a fitting size and fails only on its null image. The names become part of the
// test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, ModOfRejects,
                         testing::Values(RejectCase{"Width1000", 1000, 480, false},
                                         RejectCase{"HalfWidthBeyondTheFlowRows", 700, 480, false},
                                         RejectCase{"HalfHeightBeyondTheEngineRows", 640, 520, false},
                                         RejectCase{"HalfHeightBetweenFlowAndBufferRows", 640, 500, false},
                                         RejectCase{"NoRegisteredImage", 640, 480, true}),
                         [](const testing::TestParamInfo<RejectCase> &i) { return std::string(i.param.name); });

TEST(ModOfConfig, ListsCarryTheStageValues)
{
    Frames f;
    ModOf of(&f.meta);
    ASSERT_EQ(of.Init(), RC_OK);
    const evaConfigList &init = of.InitConfigList();
    const evaConfigList &frame = of.FrameConfigList();
    // These are ASSERTs because the loops and the fixed positions below would otherwise read past
    // a shorter list. Position i in a list belongs to entry i of the matching name table.
    ASSERT_EQ(init.nConfigs, 9u);
    ASSERT_EQ(frame.nConfigs, 13u);
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_NE(init.pConfigs[i].nIndex, EVA_CONFIG_INDEX_UNSET) << ModOf::kInitConfigNames[i];
        EXPECT_EQ(init.pConfigs[i].eType, EVA_CONFIG_TYPE_DEFAULT);
    }
    for (uint32_t i = 0; i < 13; ++i) {
        EXPECT_NE(frame.pConfigs[i].nIndex, EVA_CONFIG_INDEX_UNSET) << ModOf::kFrameConfigNames[i];
    }
    // Reads n integers through the untyped pointer of an entry. Nothing checks n, so it must not
    // exceed the length of the array stored there.
    auto ints = [](const evaConfig &c, int n) {
        const int32_t *p = static_cast<const int32_t *>(c.uValue.ptr);
        return std::vector<int32_t>(p, p + n);
    };
    const evaConfig *I = init.pConfigs;
    EXPECT_EQ(I[0].uValue.u32, 30u);
    EXPECT_EQ(I[1].uValue.u32, 30u);
    const evaImageInfo *ri = static_cast<const evaImageInfo *>(I[2].uValue.ptr);
    const evaImageInfo *ci = static_cast<const evaImageInfo *>(I[3].uValue.ptr);
    ASSERT_NE(ri, nullptr);
    ASSERT_NE(ci, nullptr);
    // Reference and current image each need their own description; one shared object would tie
    // their layouts together.
    EXPECT_NE(ri, ci);
    EXPECT_EQ(ri->nWidth, 320u);
    EXPECT_EQ(ri->nHeight, 240u);
    EXPECT_EQ(ri->eFormat, 0u);
    EXPECT_EQ(ints(I[4], 5), (std::vector<int32_t>{128, 0, 0, 0, 0}));
    EXPECT_EQ(I[5].uValue.b, 1);
    EXPECT_EQ(I[6].uValue.b, 1);
    EXPECT_EQ(ints(I[7], 1), std::vector<int32_t>{1});
    EXPECT_EQ(ints(I[8], 1), std::vector<int32_t>{1});
    const evaConfig *F = frame.pConfigs;
    EXPECT_EQ(F[0].uValue.b, 0);
    EXPECT_EQ(F[1].uValue.b, 0);
    EXPECT_EQ(ints(F[2], 4), (std::vector<int32_t>{128, 128, 1, 0}));
    EXPECT_EQ(ints(F[3], 6), (std::vector<int32_t>{1, 11, 10, 22, 8, 2}));
    EXPECT_EQ(ints(F[4], 4), (std::vector<int32_t>{1, 33, 22, 63}));
    EXPECT_EQ(ints(F[5], 4), (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(ints(F[6], 4), (std::vector<int32_t>{14, 7, 7, 4}));
    EXPECT_EQ(F[7].uValue.u8, 1);
    EXPECT_EQ(F[8].uValue.u8, 4);
    EXPECT_EQ(F[9].uValue.u8, 0);
    EXPECT_EQ(F[10].uValue.u8, 1);
    EXPECT_EQ(ints(F[11], 1), std::vector<int32_t>{0});
    EXPECT_EQ(F[12].uValue.b, 0);
    EXPECT_EQ(of.DeInit(), RC_OK);
}

struct InitFault {
    const char *fault;
};

class ModOfInitFaults : public Counting, public testing::WithParamInterface<InitFault> {};

// Whatever step fails, Init fails and every engine object it made is gone.
TEST_P(ModOfInitFaults, NothingLeftInTheEngine)
{
    Frames f;
    ModOf of(&f.meta);
    // The fault is armed before `Init` so that its steps run into it.
    qomod_fault_configure(GetParam().fault);
    qomod_fault_set_counting(1);
    EXPECT_EQ(of.Init(), RC_Error);
    const std::string fault = GetParam().fault;
    // `rfind(name, 0) == 0` tests for a prefix, so the number after the colon plays no part. A
    // failed allocation is counted as a call but leaves nothing to free: with "evaMemAlloc:3",
    // three calls must be matched by two frees.
    const int failedAllocs = fault.rfind("evaMemAlloc", 0) == 0 ? 1 : 0;
    EXPECT_EQ(N("evaMemFree"), N("evaMemAlloc") - failedAllocs);
    const int sessions = fault.rfind("evaCreateSession", 0) == 0 ? 0 : 1;
    EXPECT_EQ(N("evaDeleteSession"), sessions);
    // The flow object exists only if `evaInitOF` was reached and was not itself the failing step.
    // A fault in an earlier step leaves its count at 0, and then no `evaDeInitOF` may follow.
    const bool ofMade = N("evaInitOF") == 1 && fault.rfind("evaInitOF", 0) != 0;
    EXPECT_EQ(N("evaDeInitOF"), ofMade ? 1 : 0);
}

// The three allocation cases fail with zero, two and five buffers already made, which covers
// cleanup at the start, in the middle and at the end.
INSTANTIATE_TEST_SUITE_P(Steps, ModOfInitFaults,
                         testing::Values(InitFault{"evaCreateSession:1"}, InitFault{"evaQueryImageInfo:1"},
                                         InitFault{"evaQueryImageInfo:2"}, InitFault{"evaOFQueryConfigIndices:1"},
                                         InitFault{"evaOFQueryConfigIndices:2"}, InitFault{"evaInitOF:1"},
                                         InitFault{"evaMemAlloc:1"}, InitFault{"evaMemAlloc:3"},
                                         InitFault{"evaMemAlloc:6"}, InitFault{"evaStartSession:1"}));

TEST_F(ModOfTest, EngineFailureFailsTheFrameAndDeInitStillReleasesAll)
{
    Frames f;
    f.Fill(1.0, 1.0);
    ModOf of(&f.meta);
    ASSERT_EQ(of.Init(), RC_OK);
    int16_t marker = 0;
    f.meta.of = MotionObjDetFlow{&marker, nullptr, 1, 2, 3};
    // Armed only after `Init` has succeeded, so the failure falls into the frame. The planted
    // record must survive it, as publishing comes after a successful engine call.
    qomod_fault_configure("evaOF_Sync:1");
    qomod_fault_set_counting(1);
    EXPECT_EQ(of.Process(), RC_Error);
    EXPECT_EQ(f.meta.of.flow, &marker);
    EXPECT_EQ(of.DeInit(), RC_OK);
    EXPECT_EQ(N("evaMemFree"), 6);
    EXPECT_EQ(N("evaStopSession"), 1);
    EXPECT_EQ(N("evaDeInitOF"), 1);
    EXPECT_EQ(N("evaDeleteSession"), 1);
}

class ModOfDeInitFaults : public Counting, public testing::WithParamInterface<const char *> {};

TEST_P(ModOfDeInitFaults, EveryStepAttempted)
{
    Frames f;
    ModOf of(&f.meta);
    ASSERT_EQ(of.Init(), RC_OK);
    qomod_fault_configure(GetParam());
    qomod_fault_set_counting(1);
    EXPECT_EQ(of.DeInit(), RC_Error);
    // The failing call is included in these counts. An early return on the first error would leave
    // a later count short, while the error still has to reach the caller as `RC_Error`.
    EXPECT_EQ(N("evaMemFree"), 6);
    EXPECT_EQ(N("evaStopSession"), 1);
    EXPECT_EQ(N("evaDeInitOF"), 1);
    EXPECT_EQ(N("evaDeleteSession"), 1);
    // What the failed step left behind (the engine refuses what is gone).
    qomod_fault_configure("");
    evaDeInitOF(of.OfHandle());
    evaDeleteSession(of.Session());
}

INSTANTIATE_TEST_SUITE_P(Steps, ModOfDeInitFaults,
                         testing::Values("evaMemFree:1", "evaMemFree:6", "evaStopSession:1", "evaDeInitOF:1",
                                         "evaDeleteSession:1"));

class ModOfDumps : public testing::Test {
protected:
    void SetUp() override
    {
        // `mkdtemp` replaces the X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/modof_dumpsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("QOMOD_DUMP_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("QOMOD_DUMP_ROOT");
        std::string cmd = "rm -rf '" + root + "'";
        (void)std::system(cmd.c_str());
    }
    bool Exists(const std::string &rel) const
    {
        struct stat st;
        return stat((root + "/" + rel).c_str(), &st) == 0;
    }
    // A missing file gives -1, which cannot equal an expected size, so a size check also proves
    // that the file exists.
    long Size(const std::string &rel) const
    {
        struct stat st;
        return stat((root + "/" + rel).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    std::string root;
};

TEST_F(ModOfDumps, FlowImagesNumberedFromZeroAndAFailedDumpFailsTheFrame)
{
    Frames f;
    f.Fill(1.0, 0.5);
    f.meta.enableSaveOfPgm = 1;
    ModOf of(&f.meta);
    ASSERT_EQ(of.Init(), RC_OK);
    // No "of" directory yet: the dump cannot be written.
    EXPECT_EQ(of.Process(), RC_Error);
    // A dump that fails does not use up a number, so the first successful one below is still
    // numbered 0.
    EXPECT_EQ(of.DumpCount(), 0);
    ASSERT_EQ(mkdir((root + "/of").c_str(), 0755), 0);
    ASSERT_EQ(of.Process(), RC_OK);
    ASSERT_EQ(of.Process(), RC_OK);
    EXPECT_TRUE(Exists("of/of_h240_w320_0.pgm"));
    EXPECT_TRUE(Exists("of/of_h240_w320_1.pgm"));
    EXPECT_FALSE(Exists("of/of_h240_w320_2.pgm"));
    // The header has 15 characters and each pixel three bytes: 15 + 230400 = 230415.
    EXPECT_EQ(Size("of/of_h240_w320_0.pgm"), static_cast<long>(std::strlen("P6 320 240 255\n") + 320 * 240 * 3));
    EXPECT_EQ(of.DeInit(), RC_OK);
}

TEST_F(ModOfDumps, InputImagesWrittenAtTheEngineLayout)
{
    Frames f;
    f.Fill(1.0, 0.5);
    f.meta.enableSaveOfInput = 1;
    ModOf of(&f.meta);
    ASSERT_EQ(of.Init(), RC_OK);
    ASSERT_EQ(mkdir((root + "/CmnRgn").c_str(), 0755), 0);
    ASSERT_EQ(of.Process(), RC_OK);
    const evaImageInfo &ii = of.RefImage().sImageInfo;
    int found = 0;
    // The numbers given to the two files are not assumed; the scan tries 0 to 63 and counts the
    // hits.
    for (int n = 0; n < 64; ++n) {
        std::string name = "CmnRgn/00_h" + std::to_string(ii.nAlignedHeight[0]) + "_w" +
                           std::to_string(ii.nWidthStride[0]) + "_" + std::to_string(n) + ".yuv";
        if (Exists(name)) {
            // One byte per position over the aligned height and full stride, so the padding of the
            // engine image is written along with the picture.
            EXPECT_EQ(Size(name), static_cast<long>(ii.nAlignedHeight[0]) * ii.nWidthStride[0]);
            ++found;
        }
    }
    EXPECT_EQ(found, 2) << "reference and current image";
    EXPECT_EQ(of.DeInit(), RC_OK);
}

} // namespace
