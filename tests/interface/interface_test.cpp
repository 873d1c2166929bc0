// The exported functions, linked with stage doubles in place of the real
// stages (TestStageFactory.cpp).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/FakeStages.h"
#include "algo/LogCapture.h"
#include "qomod/QoMod.h"
#include "qomod_platform/fault.h"
#include "qomod_platform/system_properties.h"

namespace {

using Calls = std::vector<std::string>;
constexpr const char *kBypass = "vendor.camera.vex.mod.bypass";

// A complete record for MotionObjDetAlgoProcess together with everything it points to. The
// pointers in param refer to members of the same object, so a copied Frame would still point into
// its source; pass it by reference. Tests start from the valid default and spoil one part.
struct Frame {
    std::vector<uint8_t> pixels;
    MotionObjDetImage img{};
    int16_t flowData[2] = {};
    int confidence = 0;
    MotionObjDetFlow of{};
    int depthData = 0;
    MotionObjDetDepth depth{};
    MotionObjDetAlgoProcessParam param{};

    // A stride or height of zero or less counts as 1 in the buffer size, so that records with bad
    // geometry can still be built. For example, stride 640 with height -1 allocates 640 * 1 * 3 /
    // 2 + 16 = 976 bytes, while img keeps the -1.
    Frame(int32_t width = 640, int32_t height = 480, int32_t stride = 640)
        : pixels(static_cast<size_t>(stride > 0 ? stride : 1) * (height > 0 ? height : 1) * 3 / 2 + 16, 0x80)
    {
        img.data = pixels.data();
        img.width = width;
        img.height = height;
        img.strideWidth = stride;
        img.strideHeight = height;
        of.flow = flowData;
        of.confidence = &confidence;
        depth.alignedDepthData = &depthData;
        param.input.img = &img;
        param.input.of = &of;
        param.depth = &depth;
        param.cameraState = 1;
        param.zoomRatio = 1.0f;
        // The output and the reserved tail start with different non-zero patterns, so that even a
        // stray write of zeros shows up.
        std::memset(&param.output, 0xA5, sizeof(param.output));
        std::memset(param.reserved1, 0x5A, sizeof(param.reserved1));
    }
    // Compares raw bytes, so it covers unused object slots and padding as well as the named
    // fields.
    bool OutputUntouched() const
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&param.output);
        for (size_t i = 0; i < sizeof(param.output); ++i) {
            if (p[i] != 0xA5) {
                return false;
            }
        }
        return true;
    }
    // Tells whether a call wrote into reserved1. It holds after successful calls too, unlike
    // OutputUntouched.
    bool TailUntouched() const
    {
        for (uint8_t b : param.reserved1) {
            if (b != 0x5A) {
                return false;
            }
        }
        return true;
    }
};

// Derives the whole box from x, so one number identifies an object: x = 10 gives corners (10, 11)
// and (30, 40). The motion lies entirely along vx, which keeps norm equal to the vector's length
// for values that are not negative.
MotionObj Obj(int32_t x, float norm)
{
    MotionObj o{};
    o.xmin = x;
    o.ymin = x + 1;
    o.xmax = x + 20;
    o.ymax = x + 30;
    o.vx = norm;
    o.vy = 0.0f;
    o.norm = norm;
    return o;
}

// A file that cannot be opened yields an empty string, not an error, so callers have to check the
// content.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test fresh stage doubles, bypass switched off and a handle slot that is destroyed
// afterwards if still in use. The doubles are controlled through fake::Ctl(), whose recorded
// calls, programmed results and live stage count are shared by everything in the process.
class Interface : public testing::Test {
protected:
    void SetUp() override
    {
        fake::Ctl().Clear();
        qomod_fault_configure("");
        qomod_host_property_set(kBypass, nullptr);
        setenv("QOMOD_DSP_STUB", "/nonexistent/stub.so", 1);
    }
    void TearDown() override
    {
        // Bypass must be off before the Deinit below, because in bypass mode Deinit refuses a real
        // instance and its stages would stay alive.
        qomod_host_property_set(kBypass, nullptr);
        if (handle != nullptr) {
            EXPECT_EQ(MotionObjDetAlgoDeinit(&handle), RC_OK);
        }
        // Checked after the handle is gone, since a live instance accounts for three stages. It
        // also catches stages left behind by handles that a test created on its own.
        EXPECT_EQ(fake::Ctl().liveStages, 0);
    }
    void Bypass(bool on) { qomod_host_property_set(kBypass, on ? "1" : nullptr); }

    // Drops the calls recorded during Init, so the lists compared later start with the test's own
    // first call. A failed ASSERT here leaves only this helper and not the calling test.
    void InitHandle()
    {
        ASSERT_EQ(MotionObjDetAlgoInit(&handle, &initParam, sizeof(initParam)), RC_OK);
        ASSERT_NE(handle, nullptr);
        fake::Ctl().calls.clear();
    }

    // Init refuses a null pAllocator, so initParam needs a real address to point to.
    uint8_t allocator[32] = {};
    MotionObjDetAlgoInitParam initParam{"/etc/test/ModConfig.xml", allocator, {}};
    // Null means that TearDown has nothing to destroy. A test that ends the instance itself must
    // pass &handle to Deinit, which nulls it on success.
    void *handle = nullptr;
};

TEST_F(Interface, VersionIsFixed)
{
    EXPECT_STREQ(MotionObjDetAlgoGetVersion(), "QoMod V1.0.0");
    // Compares pointers, not text: repeated calls must return the same storage.
    EXPECT_EQ(MotionObjDetAlgoGetVersion(), MotionObjDetAlgoGetVersion());
}

// These failures come from the call's own shape: a null argument or a size other than 80. They
// must leave *algo as it was, in contrast to bad contents in the init record, which null it.
TEST_F(Interface, InitRejectsBadArgumentsAndLeavesTheHandleAlone)
{
    // A recognisable value that is never dereferenced. It differs from null, so a handle that was
    // nulled can be told from one that was left alone.
    void *sentinel = reinterpret_cast<void *>(0x1234);
    struct {
        const char *what;
        bool nullAlgo;
        bool nullParam;
        uint64_t size;
    } cases[] = {
        {"size 79", false, false, 79}, {"size 81", false, false, 81}, {"null param", false, true, 80},
        {"null algo", true, false, 80}, {"size 0", false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        void *h = sentinel;
        LogCapture log;
        EXPECT_EQ(MotionObjDetAlgoInit(c.nullAlgo ? nullptr : &h, c.nullParam ? nullptr : &initParam, c.size),
                  RC_InvalidArgument);
        EXPECT_EQ(h, sentinel);
        // The function name in a log line fills a column of 13 characters, cut or padded:
        // MotionObjDetAlgoInit becomes "MotionObjDetA" and ShowVersion gets two spaces. The same
        // cut explains the other shortened names matched in these tests.
        std::regex line("E/Vex\\.QoMod\\.MotionObjDetInterface\\(\\d+\\): \\[MotionObjDetA, +\\d+\\] algo = "
                        "\\S+, param = \\S+, sizeofParam = " +
                        std::to_string(c.size) + ", sizeof\\(MotionObjDetAlgoInitParam\\) = 80\n");
        EXPECT_TRUE(std::regex_search(log.Text(), line)) << log.Text();
        // The refusal comes before the line that announces the call, so rejected arguments leave
        // no trace of an entered Init.
        EXPECT_FALSE(log.Has("MotionObjDetAlgoInit enter"));
    }
    EXPECT_TRUE(fake::Ctl().calls.empty());
}

// Pointers and size are right here, so Init gets as far as checking the record's contents, and by
// then the handle must have been nulled. The log names the inner code RC_NullPointer, while the
// caller receives RC_InvalidArgument.
TEST_F(Interface, InitWithANullPathOrAllocatorNullsTheHandle)
{
    for (int which = 0; which < 2; ++which) {
        // Works on a copy, so that each round has exactly one null member.
        MotionObjDetAlgoInitParam p = initParam;
        if (which == 0) {
            p.configPath = nullptr;
        } else {
            p.pAllocator = nullptr;
        }
        void *h = reinterpret_cast<void *>(0x1234);
        LogCapture log;
        EXPECT_EQ(MotionObjDetAlgoInit(&h, &p, sizeof(p)), RC_InvalidArgument);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(log.Has("[CheckInitPara,")) << log.Text();
        EXPECT_TRUE(log.Has("] pAllocator = "));
        EXPECT_TRUE(log.Has("] CheckInit Failed! ret = RC_NullPointer"));
    }
    EXPECT_TRUE(fake::Ctl().calls.empty());
}

TEST_F(Interface, InitCreatesAnInstanceAndLogsTheBanner)
{
    LogCapture log;
    // The capture is opened first, because the banner and the success line are written during this
    // call.
    InitHandle();
    std::string text = log.Text();
    EXPECT_TRUE(log.Has("I/Vex.QoMod.MotionObjDetInterface("));
    EXPECT_TRUE(log.Has("] MotionObjDetAlgoInit enter"));
    // The time and date follow the formats of __TIME__ and __DATE__, where a day below 10 is
    // padded with a space; hence the class that allows a blank before the last digit.
    std::regex banner("I/Vex\\.QoMod\\.CBaseAlgo\\(\\d+\\): \\[ShowVersion  , +\\d+\\] VexCompute\\.QoMod V1\\.0\\.0 , "
                      "Version Info: Mad distance bug fix\\. Last Commit: [0-9a-f]{40} Compiled at "
                      "\\d\\d:\\d\\d:\\d\\d [A-Z][a-z][a-z] [ 0-9]\\d \\d{4} From branch master\n");
    EXPECT_TRUE(std::regex_search(text, banner)) << text;
    std::ostringstream success;
    // Formats the returned pointer and looks for it in the log, which ties the success line to
    // this very handle.
    success << "] MotionObjDetAlgoInit success, *algo = " << handle;
    EXPECT_TRUE(log.Has(success.str())) << text;
    EXPECT_TRUE(log.Has("[Time] MotionObjDetAlgoInit")) << text;
}

// An unreadable configuration stops Init before any stage is called. If ModOf.Init fails, only
// ModRegis has been initialised, so only ModRegis gets a DeInit, and ModProcess is never reached.
// Either way the caller sees RC_InitFailed, and the inner code appears only in the log.
TEST_F(Interface, FailingInitReportsInitFailedAndLeavesNothing)
{
    struct {
        const char *what;
        const char *stageFailure;
        KRetCode configResult;
        Calls calls;
        const char *innerCode;
    } cases[] = {
        {"config unreadable", nullptr, RC_Error, {}, "RC_Error"},
        {"ModOf Init fails", "ModOf.Init", RC_OK, {"ModRegis.Init", "ModOf.Init", "ModRegis.DeInit"}, "RC_Error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the calls and programmed failures of the previous case, which would otherwise
        // leak into this one.
        fake::Ctl().Clear();
        fake::Ctl().configResult = c.configResult;
        if (c.stageFailure != nullptr) {
            fake::Ctl().results[c.stageFailure] = RC_Error;
        }
        LogCapture log;
        void *h = reinterpret_cast<void *>(0x1234);
        EXPECT_EQ(MotionObjDetAlgoInit(&h, &initParam, sizeof(initParam)), RC_InitFailed);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(fake::Ctl().calls, c.calls);
        EXPECT_EQ(fake::Ctl().liveStages, 0);
        EXPECT_TRUE(log.Has(std::string("] algo Init failed! ret = ") + c.innerCode)) << log.Text();
        // The timing line belongs to successful calls; a failed Init leaves its step unfinished
        // and prints none.
        EXPECT_FALSE(log.Has("[Time] MotionObjDetAlgoInit"));
    }
}

// Without a handle there is no instance whose state could be reset, so the call list stays empty
// even though a live instance exists.
TEST_F(Interface, ProcessWithANullHandleResetsNothing)
{
    InitHandle();
    Frame f;
    LogCapture log;
    EXPECT_EQ(MotionObjDetAlgoProcess(nullptr, &f.param, sizeof(f.param)), RC_InvalidArgument);
    EXPECT_TRUE(log.Has("] algo = (nil)")) << log.Text();
    EXPECT_TRUE(fake::Ctl().calls.empty());
    EXPECT_TRUE(f.OutputUntouched());
}

// A live handle with a bad record is refused, but the refusal still resets all three stages in
// their fixed order, so the next good frame does not build on history from before the gap. The
// caller's output stays as it was.
TEST_F(Interface, ProcessRejectsBadRecordsAndResetsTheState)
{
    InitHandle();
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing. The size is
        // passed by reference so that the first two cases can change it without touching the
        // frame.
        void (*spoil)(Frame &, uint64_t &);
        const char *message;
    };
    // The expected messages also show that a null parent is not followed: with a null of, its flow
    // is printed as (nil), and a null depth does the same for its data pointer.
    const Case cases[] = {
        {"size 576", [](Frame &, uint64_t &s) { s = 576; }, "sizeof(MotionObjDetAlgoProcessParam) = 577"},
        {"size 578", [](Frame &, uint64_t &s) { s = 578; }, "sizeofParam = 578"},
        {"null img", [](Frame &f, uint64_t &) { f.param.input.img = nullptr; }, "] inputImg null. img = (nil), img.data = (nil)"},
        {"null img data", [](Frame &f, uint64_t &) { f.img.data = nullptr; }, "] inputImg null. img = 0x"},
        {"null of", [](Frame &f, uint64_t &) { f.param.input.of = nullptr; }, "] param->input.of = (nil), param->input.of->flow = (nil)"},
        {"null flow", [](Frame &f, uint64_t &) { f.of.flow = nullptr; }, "param->input.of->flow = (nil), param->input.of->confidence = 0x"},
        {"null confidence", [](Frame &f, uint64_t &) { f.of.confidence = nullptr; }, "param->input.of->confidence = (nil)"},
        {"null depth", [](Frame &f, uint64_t &) { f.param.depth = nullptr; }, "] param->depth = (nil), param->depth->alignedDepthData = (nil)"},
        {"null depth data", [](Frame &f, uint64_t &) { f.depth.alignedDepthData = nullptr; }, "param->depth->alignedDepthData = (nil)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so the spoiled fields do not add up.
        Frame f;
        uint64_t size = sizeof(f.param);
        c.spoil(f, size);
        fake::Ctl().calls.clear();
        LogCapture log;
        EXPECT_EQ(MotionObjDetAlgoProcess(handle, &f.param, size), RC_InvalidArgument);
        EXPECT_EQ(fake::Ctl().calls, (Calls{"ModRegis.ResetState", "ModOf.ResetState", "ModProcess.ResetState"}));
        EXPECT_TRUE(f.OutputUntouched());
        EXPECT_TRUE(log.Has(c.message)) << log.Text();
        // A wrong size is refused without these two lines being expected; they come from the check
        // of the record's contents, which needs a record of the right size.
        if (size == sizeof(f.param)) {
            EXPECT_TRUE(log.Has("[CheckProcessP,"));
            EXPECT_TRUE(log.Has("] CheckInit Failed! ret = RC_NullPointer"));
        }
    }
    // A null record gets its own call because the spoil functions need a frame to work on. It has
    // the correct size, so the null alone causes the refusal, and the three resets still happen.
    fake::Ctl().calls.clear();
    EXPECT_EQ(MotionObjDetAlgoProcess(handle, nullptr, 577), RC_InvalidArgument);
    EXPECT_EQ(fake::Ctl().Calls(".ResetState").size(), 3u);
}

// The cases sit on both sides of the limits. 641 by 481 passes, but width 642 or height 482 does
// not; 64 passes and 63 does not. For a width of 640 a stride of 704 is accepted, while 639, 4097
// and a negative one are refused.
TEST_F(Interface, FrameGeometryIsCheckedAtTheEntry)
{
    InitHandle();
    struct {
        int32_t width, height, stride;
        bool accepted;
    } cases[] = {
        {640, 480, 640, true},   {641, 481, 641, true},   {641, 480, 704, true},    {64, 64, 64, true},
        {480, 480, 512, true},   {642, 480, 642, false},  {640, 482, 640, false},   {0, 480, 640, false},
        {-640, 480, 640, false}, {640, 0, 640, false},    {640, -1, 640, false},    {63, 480, 640, false},
        {640, 63, 640, false},   {640, 480, 639, false},  {640, 480, 4097, false},  {640, 480, -640, false},
        {1920, 1080, 1920, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " stride " + std::to_string(c.stride));
        Frame f(c.width, c.height, c.stride);
        fake::Ctl().calls.clear();
        LogCapture log;
        KRetCode ret = MotionObjDetAlgoProcess(handle, &f.param, sizeof(f.param));
        // An accepted frame runs the Process step of three stages. A refused one must reach none,
        // so no stage ever has to cope with a bad size.
        if (c.accepted) {
            EXPECT_EQ(ret, RC_OK);
            EXPECT_EQ(fake::Ctl().Calls(".Process").size(), 3u);
        } else {
            EXPECT_EQ(ret, RC_InvalidArgument);
            EXPECT_TRUE(fake::Ctl().Calls(".Process").empty());
            EXPECT_TRUE(f.OutputUntouched());
            std::string values = "width = " + std::to_string(c.width) + ", height = " + std::to_string(c.height) +
                                 ", strideWidth = " + std::to_string(c.stride);
            EXPECT_TRUE(log.Has(values)) << log.Text();
            EXPECT_TRUE(log.Has("] CheckInit Failed! ret = RC_InvalidArgument"));
        }
    }
}

// Regression (found by fuzzing): a frame whose stated buffer is smaller than
// its geometry was read past its end. The buffer is given by capacity, else
// by size; a record stating neither is taken as the geometry says.
TEST_F(Interface, FrameBufferSmallerThanItsGeometryIsRefused)
{
    InitHandle();
    const uint64_t full = 640ull * 480 * 3 / 2;      // 460800
    // The chroma rows are half of 481 rounded up, which gives 641 * 722 = 462802 bytes. Plain 3 /
    // 2 arithmetic would give 462481, 321 bytes too few, and the last two cases test the boundary
    // at the exact value.
    const uint64_t odd = 641ull * (481 + 241);      // 481 luma rows, 241 chroma rows
    struct {
        int32_t width, height;
        // Zero means not stated. Capacity wins when both are given, so full - 1 with a size of
        // full is refused even though the size alone would do.
        uint64_t capacity, size;
        bool accepted;
    } cases[] = {
        {640, 480, 0, 0, true},          {640, 480, full, 0, true},         {640, 480, 0, full, true},
        {640, 480, full - 1, 0, false},  {640, 480, 0, full - 1, false},    {640, 480, full - 1, full, false},
        {640, 480, 3076, 3076, false},   {641, 481, odd, 0, true},          {641, 481, odd - 1, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " / " + std::to_string(c.size));
        Frame f(c.width, c.height, c.width);
        f.pixels.resize(odd + 16);
        // The resize above may move the storage, so the data pointer that the constructor set must
        // be renewed.
        f.img.data = f.pixels.data();
        f.img.capacity = c.capacity;
        f.img.size = c.size;
        fake::Ctl().calls.clear();
        LogCapture log;
        KRetCode ret = MotionObjDetAlgoProcess(handle, &f.param, sizeof(f.param));
        if (c.accepted) {
            EXPECT_EQ(ret, RC_OK);
            EXPECT_EQ(fake::Ctl().Calls(".Process").size(), 3u);
        } else {
            EXPECT_EQ(ret, RC_InvalidArgument);
            EXPECT_TRUE(fake::Ctl().Calls(".Process").empty());
            EXPECT_TRUE(log.Has("frame buffer too small")) << log.Text();
        }
    }
}

TEST_F(Interface, ProcessCopiesTheResultAndLeavesTheRestOfTheRecord)
{
    InitHandle();
    // Stands in for what the stages would compute: the hook fills the frame's metadata, and the
    // entry function has to carry it into the caller's record.
    fake::Ctl().onProcess = [](QOCF::MetaData *md) {
        md->motionObjList = {Obj(10, 9.0f), Obj(50, 7.0f), Obj(90, 1.5f)};
        md->resultValid = true;
    };
    Frame f;
    LogCapture log;
    ASSERT_EQ(MotionObjDetAlgoProcess(handle, &f.param, sizeof(f.param)), RC_OK);
    EXPECT_EQ(f.param.output.valid, 1);
    ASSERT_EQ(f.param.output.objNum, 3);
    EXPECT_EQ(f.param.output.obj[1].xmin, 50);
    EXPECT_EQ(f.param.output.obj[2].norm, 1.5f);
    // The output has room for ten objects and three are used. The other seven slots must keep
    // their fill pattern, so just the valid entries are copied and nothing is cleared behind them.
    const auto *rest = reinterpret_cast<const uint8_t *>(&f.param.output.obj[3]);
    EXPECT_EQ(std::vector<uint8_t>(rest, rest + 7 * sizeof(MotionObj)), std::vector<uint8_t>(7 * sizeof(MotionObj), 0xA5));
    EXPECT_TRUE(f.TailUntouched());
    EXPECT_TRUE(log.Has("[Time] MotionObjDetAlgoProcess"));
    std::ostringstream success;
    success << "D/Vex.QoMod.MotionObjDetInterface(";
    EXPECT_TRUE(log.Has(success.str()));
    EXPECT_TRUE(log.Has("] MotionObjDetAlgoProcess success. algo = 0x"));
}

// A frame that fails inside the stages is reported as success once the state
// is reset; its output says "no result" instead of keeping the last frame's.
TEST_F(Interface, FrameFailingInTheStagesClearsTheOutputAndResetsTheState)
{
    InitHandle();
    // The first frame succeeds, so that the record holds a real result which the failing second
    // frame could wrongly leave in place.
    fake::Ctl().onProcess = [](QOCF::MetaData *md) {
        md->motionObjList = {Obj(10, 9.0f)};
        md->resultValid = true;
    };
    Frame f;
    ASSERT_EQ(MotionObjDetAlgoProcess(handle, &f.param, sizeof(f.param)), RC_OK);
    ASSERT_EQ(f.param.output.objNum, 1);
    // Kept for a byte comparison after the failing call on the same record.
    MotionObj first = f.param.output.obj[0];

    fake::Ctl().results["ModOf.Process"] = RC_Error;
    fake::Ctl().calls.clear();
    LogCapture log;
    EXPECT_EQ(MotionObjDetAlgoProcess(handle, &f.param, sizeof(f.param)), RC_OK);
    EXPECT_EQ(f.param.output.valid, 0);
    EXPECT_EQ(f.param.output.objNum, 0);
    EXPECT_EQ(std::memcmp(&f.param.output.obj[0], &first, sizeof(first)), 0) << "only valid and objNum are written";
    // ModOf fails, so ModProcess.Process is skipped, yet all three stages are reset, including the
    // one that did not run.
    EXPECT_EQ(fake::Ctl().calls,
              (Calls{"ModRegis.Process", "ModOf.Process", "ModRegis.ResetState", "ModOf.ResetState",
                     "ModProcess.ResetState"}));
    EXPECT_TRUE(log.Has("] algo Process failed! ret = RC_Error"));
    EXPECT_FALSE(log.Has("[Time] MotionObjDetAlgoProcess"));
    EXPECT_TRUE(f.TailUntouched());
}

// Deinit takes the address of the handle, so a null address and a null handle are separate
// refusals with separate messages. The second half programs stage failures and shows that neither
// Reset nor Deinit passes them on.
TEST_F(Interface, ResetAndDeinit)
{
    LogCapture log;
    EXPECT_EQ(MotionObjDetAlgoReset(nullptr), RC_InvalidArgument);
    EXPECT_TRUE(log.Has("] alog = (nil)"));
    EXPECT_EQ(MotionObjDetAlgoDeinit(nullptr), RC_InvalidArgument);
    EXPECT_TRUE(log.Has("] algo is nullptr"));
    void *none = nullptr;
    EXPECT_EQ(MotionObjDetAlgoDeinit(&none), RC_InvalidArgument);
    EXPECT_TRUE(log.Has("] *algo is nullptr"));

    InitHandle();
    // A failure in the first stage must not keep the other two from being reset, and the caller
    // still gets RC_OK.
    fake::Ctl().results["ModRegis.Reset"] = RC_Error;
    EXPECT_EQ(MotionObjDetAlgoReset(handle), RC_OK);
    EXPECT_EQ(fake::Ctl().calls, (Calls{"ModRegis.Reset", "ModOf.Reset", "ModProcess.Reset"}));
    EXPECT_TRUE(log.Has("] MotionObjDetAlgoReset success. algo = 0x"));
    EXPECT_TRUE(log.Has("[Time] MotionObjDetAlgoReset"));

    // Deinit destroys the instance whatever its stages report.
    fake::Ctl().results["ModProcess.DeInit"] = RC_Error;
    fake::Ctl().calls.clear();
    EXPECT_EQ(MotionObjDetAlgoDeinit(&handle), RC_OK);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(fake::Ctl().calls, (Calls{"ModRegis.DeInit", "ModOf.DeInit", "ModProcess.DeInit"}));
    // Together with the nulled handle this shows that the failing DeInit did not keep any stage
    // alive; TearDown then has nothing left to do.
    EXPECT_EQ(fake::Ctl().liveStages, 0);
    EXPECT_TRUE(log.Has("] MotionObjDetAlgoDeinit enter, handle = 0x"));
    EXPECT_TRUE(log.Has("] MotionObjDetAlgoDeinit success."));
    EXPECT_TRUE(log.Has("[Time] MotionObjDetAlgoDeinit"));
}

// In bypass mode Init hands out a placeholder that owns no stages, and Process writes one constant
// object. Only objNum, valid and the first object slot change; the other nine slots and the
// reserved tail keep their patterns.
TEST_F(Interface, BypassGivesTheFixedAnswerThroughAPlaceholder)
{
    Bypass(true);
    LogCapture log;
    void *placeholder = nullptr;
    ASSERT_EQ(MotionObjDetAlgoInit(&placeholder, nullptr, 0), RC_OK);  // no argument checked
    ASSERT_NE(placeholder, nullptr);
    EXPECT_TRUE(log.Has("] property = vendor.camera.vex.mod.bypass has set, *algo = 0x"));
    EXPECT_EQ(fake::Ctl().liveStages, 0);

    Frame f;
    EXPECT_EQ(MotionObjDetAlgoProcess(placeholder, &f.param, sizeof(f.param)), RC_OK);
    const MotionObjDetOutput &out = f.param.output;
    EXPECT_EQ(out.objNum, 1);
    EXPECT_EQ(out.valid, 1);
    // The norm agrees with the vector: the square root of 3 * 3 + 4 * 4 is 5.
    const MotionObj expected{160, 120, 380, 360, 3.0f, 4.0f, 5.0f, 0};
    EXPECT_EQ(std::memcmp(&out.obj[0], &expected, sizeof(expected)), 0);
    const auto *rest = reinterpret_cast<const uint8_t *>(&out.obj[1]);
    EXPECT_EQ(std::vector<uint8_t>(rest, rest + 9 * sizeof(MotionObj)), std::vector<uint8_t>(9 * sizeof(MotionObj), 0xA5));
    EXPECT_TRUE(f.TailUntouched());
    EXPECT_TRUE(log.Has("] property = vendor.camera.vex.mod.bypass has set\n"));

    // With no record there is nothing to write the answer into, and the call still succeeds.
    EXPECT_EQ(MotionObjDetAlgoProcess(nullptr, nullptr, 0), RC_OK);
    EXPECT_EQ(MotionObjDetAlgoReset(placeholder), RC_OK);
    EXPECT_EQ(MotionObjDetAlgoReset(nullptr), RC_InvalidArgument);  // checked before the bypass
    EXPECT_EQ(MotionObjDetAlgoDeinit(&placeholder), RC_OK);
    EXPECT_EQ(placeholder, nullptr);
    EXPECT_TRUE(fake::Ctl().calls.empty());
}

// Switching the property between two frames takes effect on the next call, with the same handle.
// The observer counts the reads to show that each call looks exactly once, so one call cannot act
// on two different values.
TEST_F(Interface, BypassIsReadAtEveryCall)
{
    InitHandle();
    std::vector<std::string> reads;
    qomod_host_property_set_observer(
        [](const char *name, void *ctx) {
            // Other properties can be read during a call as well, so just this name is counted.
            // The vector arrives through ctx because a lambda with captures cannot be passed as a
            // function pointer.
            if (std::strcmp(name, kBypass) == 0) {
                static_cast<std::vector<std::string> *>(ctx)->push_back(name);
            }
        },
        &reads);
    fake::Ctl().onProcess = [](QOCF::MetaData *md) {
        md->motionObjList = {Obj(10, 9.0f)};
        md->resultValid = true;
    };
    Frame f;
    ASSERT_EQ(MotionObjDetAlgoProcess(handle, &f.param, sizeof(f.param)), RC_OK);
    EXPECT_EQ(f.param.output.obj[0].xmin, 10);
    EXPECT_EQ(reads.size(), 1u);

    Bypass(true);  // between two frames of the same instance
    fake::Ctl().calls.clear();
    ASSERT_EQ(MotionObjDetAlgoProcess(handle, &f.param, sizeof(f.param)), RC_OK);
    EXPECT_EQ(f.param.output.obj[0].xmin, 160);
    EXPECT_EQ(f.param.output.obj[0].norm, 5.0f);
    EXPECT_TRUE(fake::Ctl().calls.empty()) << "the instance is not called in bypass mode";
    EXPECT_EQ(MotionObjDetAlgoReset(handle), RC_OK);
    EXPECT_TRUE(fake::Ctl().calls.empty());
    // One read from the first frame, then one each for the bypassed Process and Reset; the last
    // frame below makes it four. InitHandle ran before the observer was installed and is not
    // counted.
    EXPECT_EQ(reads.size(), 3u);

    Bypass(false);
    ASSERT_EQ(MotionObjDetAlgoProcess(handle, &f.param, sizeof(f.param)), RC_OK);
    EXPECT_EQ(f.param.output.obj[0].xmin, 10);
    EXPECT_EQ(reads.size(), 4u);
    // Must happen before the test returns: reads is a local, and the Deinit in TearDown reads the
    // property again and would append to a destroyed vector.
    qomod_host_property_set_observer(nullptr, nullptr);
}

// Covers both mix-ups between placeholders and instances, and then shows that each handle still
// works in its own mode. A refused Deinit must therefore leave the object and the caller's pointer
// intact.
TEST_F(Interface, HandlesOfTheOtherKindAreRejected)
{
    // A placeholder used with bypass off.
    Bypass(true);
    void *placeholder = nullptr;
    ASSERT_EQ(MotionObjDetAlgoInit(&placeholder, &initParam, sizeof(initParam)), RC_OK);
    Bypass(false);
    Frame f;
    {
        LogCapture log;
        EXPECT_EQ(MotionObjDetAlgoProcess(placeholder, &f.param, sizeof(f.param)), RC_InvalidArgument);
        EXPECT_EQ(MotionObjDetAlgoReset(placeholder), RC_InvalidArgument);
        // Deinit receives a copy, so placeholder survives for the proper Deinit later even if the
        // call wrongly nulled its argument.
        void *copy = placeholder;
        EXPECT_EQ(MotionObjDetAlgoDeinit(&copy), RC_InvalidArgument);
        EXPECT_EQ(copy, placeholder);
        // One message each from Process, Reset and Deinit.
        EXPECT_EQ(log.Count("is a bypass placeholder, not an instance"), 3u) << log.Text();
        EXPECT_TRUE(f.OutputUntouched());
    }

    // An instance handed to the bypass Deinit is not freed as a placeholder.
    InitHandle();
    Bypass(true);
    {
        LogCapture log;
        void *copy = handle;
        EXPECT_EQ(MotionObjDetAlgoDeinit(&copy), RC_InvalidArgument);
        EXPECT_EQ(copy, handle);
        EXPECT_TRUE(log.Has("is an instance, not a bypass placeholder"));
        // The instance's three stages are still alive, so the refused call destroyed nothing.
        EXPECT_EQ(fake::Ctl().liveStages, 3);
        EXPECT_EQ(MotionObjDetAlgoDeinit(&placeholder), RC_OK);  // the placeholder still goes normally
        EXPECT_EQ(placeholder, nullptr);
    }
    Bypass(false);
    // Runs a frame through the instance to confirm that it is still usable after the refused
    // Deinit.
    fake::Ctl().calls.clear();
    ASSERT_EQ(MotionObjDetAlgoProcess(handle, &f.param, sizeof(f.param)), RC_OK);
    EXPECT_EQ(fake::Ctl().Calls(".Process").size(), 3u);
}

TEST_F(Interface, PointersThatAreNotLiveHandlesAreRejectedInBothModes)
{
    InitHandle();
    // Keeps the old address, since Deinit nulls handle. No Init may follow in this test: a new
    // instance could be placed at the same address and make the stale pointer valid again.
    void *stale = handle;
    ASSERT_EQ(MotionObjDetAlgoDeinit(&handle), RC_OK);
    fake::Ctl().calls.clear();
    int local = 0;
    // Tries an address that was once a handle and one that never was, each with bypass off and on.
    // All four combinations must give the same refusal from Process, Reset and Deinit, which
    // accounts for the three messages counted per round.
    for (void *bogus : {stale, static_cast<void *>(&local)}) {
        for (bool bypass : {false, true}) {
            SCOPED_TRACE(bypass);
            Bypass(bypass);
            Frame f;
            LogCapture log;
            EXPECT_EQ(MotionObjDetAlgoProcess(bogus, &f.param, sizeof(f.param)), RC_InvalidArgument);
            EXPECT_EQ(MotionObjDetAlgoReset(bogus), RC_InvalidArgument);
            void *copy = bogus;
            EXPECT_EQ(MotionObjDetAlgoDeinit(&copy), RC_InvalidArgument);
            EXPECT_EQ(copy, bogus);
            EXPECT_TRUE(f.OutputUntouched());
            EXPECT_EQ(log.Count("is not a live handle of this library"), 3u) << log.Text();
        }
    }
    Bypass(false);
    EXPECT_TRUE(fake::Ctl().calls.empty());
}

TEST_F(Interface, BypassCallsThatWouldWriteOutsideTheCallersMemoryAreRefused)
{
    Bypass(true);
    // Bypass skips the checks on the init record, but not this one, because the placeholder has to
    // be stored through the pointer.
    EXPECT_EQ(MotionObjDetAlgoInit(nullptr, &initParam, sizeof(initParam)), RC_InvalidArgument);

    void *placeholder = nullptr;
    ASSERT_EQ(MotionObjDetAlgoInit(&placeholder, nullptr, 0), RC_OK);
    // The fixed answer ends at byte 449; a record declared shorter is not written.
    Frame f;
    EXPECT_EQ(MotionObjDetAlgoProcess(placeholder, &f.param, 448), RC_InvalidArgument);
    EXPECT_TRUE(f.OutputUntouched());
    // Bypass asks only for enough room for the answer, so 449 is accepted although the normal path
    // insists on the full 577.
    EXPECT_EQ(MotionObjDetAlgoProcess(placeholder, &f.param, 449), RC_OK);
    EXPECT_EQ(f.param.output.objNum, 1);
    EXPECT_EQ(MotionObjDetAlgoDeinit(&placeholder), RC_OK);
}

// Each thread owns its handle; they share the session, the registry and the logger.
TEST_F(Interface, InstancesOnSeveralThreadsAtOnce)
{
    fake::Ctl().onProcess = [](QOCF::MetaData *md) {
        // The hook is set once before the threads start and uses nothing but the metadata it is
        // given. Putting the frame's width into the result shows whether a thread received another
        // one's answer.
        md->motionObjList = {Obj(static_cast<int32_t>(md->img->width), 4.0f)};
        md->resultValid = true;
    };
    constexpr int kThreads = 4;
    // Each thread writes only its own element, and the main thread reads them after the joins, so
    // no lock is needed.
    int failures[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            void *h = nullptr;
            if (MotionObjDetAlgoInit(&h, &initParam, sizeof(initParam)) != RC_OK) {
                ++failures[t];
                return;
            }
            // Widths 600 to 603 are all accepted and give each thread its own expected xmin.
            Frame f(600 + t, 480, 640);
            for (int i = 0; i < 20; ++i) {
                if (MotionObjDetAlgoProcess(h, &f.param, sizeof(f.param)) != RC_OK || f.param.output.objNum != 1 ||
                    f.param.output.obj[0].xmin != 600 + t) {
                    ++failures[t];
                }
                // Resets one instance midway while the others may be processing; the following
                // frames must still give the right answer.
                if (i == 10 && MotionObjDetAlgoReset(h) != RC_OK) {
                    ++failures[t];
                }
            }
            if (MotionObjDetAlgoDeinit(&h) != RC_OK || h != nullptr) {
                ++failures[t];
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
}

TEST_F(Interface, TraceSectionsCloseOnEveryPath)
{
    // The path must come from the environment the test is started with; nothing in the fixture
    // sets it.
    const char *tracePath = std::getenv("QOMOD_TRACE_FILE");
    ASSERT_NE(tracePath, nullptr) << "the test runs with systrace on";
    InitHandle();
    Frame f;
    ASSERT_EQ(MotionObjDetAlgoProcess(handle, &f.param, sizeof(f.param)), RC_OK);
    // Makes the second frame fail in its first stage, so that sections left through an early exit
    // are covered as well. The call still returns RC_OK.
    fake::Ctl().results["ModRegis.Process"] = RC_Error;
    ASSERT_EQ(MotionObjDetAlgoProcess(handle, &f.param, sizeof(f.param)), RC_OK);
    // Sections nest and every one opened is closed (ends carry no name).
    std::string trace = ReadFile(tracePath);
    // Relies on name, cat and ph being written in this order. A name containing an escaped quote
    // would not match.
    std::regex event("\\{\"name\":\"([^\"]*)\",\"cat\":\"camera\",\"ph\":\"([BE])\"");
    std::vector<std::string> open;
    std::map<std::string, int> opened;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), event); it != std::sregex_iterator(); ++it) {
        if ((*it)[2] == "B") {
            open.push_back((*it)[1]);
            ++opened[(*it)[1]];
        } else {
            // Stops the test here, because pop_back on an empty vector is undefined.
            ASSERT_FALSE(open.empty()) << "an end without a begin";
            open.pop_back();
        }
    }
    // The instance is still alive at this point, so no section may stay open for the lifetime of a
    // handle.
    EXPECT_TRUE(open.empty()) << "left open: " << (open.empty() ? "" : open.back());
    // Lower bounds, since other tests running in the same process can add sections to the same
    // file. The two ProcessAlgo sections include the one of the failing frame.
    EXPECT_GE(opened["MotionObjDetAlgoInit"], 1);
    EXPECT_GE(opened["MotionObjDetAlgoProcess"], 2);
    EXPECT_GE(opened["CMotionObjDetAlgo_ProcessAlgo"], 2);
}

} // namespace
