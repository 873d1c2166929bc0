// Engine creation and release: argument checks, the vision-engine set-up and
// its failures, the orientation table.

#include <gtest/gtest.h>

#include "OrbLogCapture.h"
#include "OrbTestSupport.h"
#include "algo/regis/orb/ORBExtractMatchHandle.h"
#include "qomod_platform/fault.h"

namespace {

using orbtest::DefaultInit;
using orbtest::LogCapture;

// One row of the set-up argument checks. mutate changes an otherwise valid default parameter
// block, size is passed as the size argument of the call, and expected and message are what the
// return code and the log must then show. The mutators are lambdas without captures, so they
// convert to plain function pointers and the table can stay constant data.
struct InitCase {
    const char *name;
    void (*mutate)(ORBExtractMatchInitParam &);
    uint64_t size;
    KRetCode expected;
    const char *message;  // expected error text, "" for success
};

// Limits are tested from both sides, such as 1920 accepted and 1921 refused, or 1024 and 1025, so
// a bound that is off by one shows up in either direction. The literal 505 pins the size of the
// parameter block: a new member changes that size, and these rows must then change with it.
const InitCase kInitCases[] = {
    {"default", [](ORBExtractMatchInitParam &) {}, 505, RC_OK, ""},
    {"size 504", [](ORBExtractMatchInitParam &) {}, 504, RC_InvalidArgument,
     "sizeOfParam = 504, sizeof(ORBExtractMatchInitParam) = 505"},
    {"size 506", [](ORBExtractMatchInitParam &) {}, 506, RC_InvalidArgument,
     "sizeOfParam = 506, sizeof(ORBExtractMatchInitParam) = 505"},
    {"1920 x 1080",
     [](ORBExtractMatchInitParam &p) {
         // The default frame is 640 x 480, as the messages below show. stride and sliceHeight have
         // to grow along with it, because a stride below the width is refused on its own account.
         p.width = p.stride = 1920;
         p.height = p.sliceHeight = 1080;
     },
     505, RC_OK, ""},
    {"width 1921",
     [](ORBExtractMatchInitParam &p) { p.width = p.stride = 1921; }, 505, RC_InvalidArgument,
     "width = 1921, height = 480, stride = 1921, sliceHeight = 480"},
    {"height 1081", [](ORBExtractMatchInitParam &p) { p.height = p.sliceHeight = 1081; }, 505, RC_InvalidArgument,
     "width = 640, height = 1081"},
    {"stride below width", [](ORBExtractMatchInitParam &p) { p.stride = 639; }, 505, RC_InvalidArgument,
     "stride = 639"},
    {"sliceHeight below height", [](ORBExtractMatchInitParam &p) { p.sliceHeight = 479; }, 505, RC_InvalidArgument,
     "sliceHeight = 479"},
    {"1024 points and results",
     [](ORBExtractMatchInitParam &p) {
         p.maxFeaturePointNum = 1024;
         p.maxMatchResultNum = 1024;
     },
     505, RC_OK, ""},
    {"1025 points", [](ORBExtractMatchInitParam &p) { p.maxFeaturePointNum = 1025; }, 505, RC_InvalidArgument,
     "maxFeaturePointNum = 1025"},
    {"1025 results", [](ORBExtractMatchInitParam &p) { p.maxMatchResultNum = 1025; }, 505, RC_InvalidArgument,
     "matchConfig.descriptorType = 0, maxMatchResultNum = 1025"},
    {"descriptor types differ", [](ORBExtractMatchInitParam &p) { p.matchConfig.descriptorType = 1; }, 505,
     RC_InvalidArgument, "matchConfig.descriptorType = 1, maxMatchResultNum = 512"},
    {"NV12", [](ORBExtractMatchInitParam &p) { p.imageFormat = ORB_IMAGE_FORMAT_NV12; }, 505, RC_OK, ""},
    {"unknown format", [](ORBExtractMatchInitParam &p) { p.imageFormat = 0x59555956; }, 505, RC_InvalidArgument,
     "handleTmp Init failed, ret = RC_InvalidArgument"},
};

class InitChecks : public testing::TestWithParam<InitCase> {};

TEST_P(InitChecks, CodeMessageAndOutputs)
{
    const InitCase &c = GetParam();
    LogCapture &log = LogCapture::Get();
    // The capture is shared between tests, so text left by an earlier case could satisfy the
    // checks below.
    log.Clear();
    ORBExtractMatchInitParam p = DefaultInit();
    c.mutate(p);
    // Set after mutate, so the marker survives whatever the row changed. A successful call
    // replaces 7 by 64, a refused one must leave it alone.
    p.descriptorSize = 7;
    // This address is only compared. Starting from a non-null value tells "left alone" apart from
    // "set to null", which a null start could not.
    ORBExtractMatchHandle *sentinel = reinterpret_cast<ORBExtractMatchHandle *>(0x1234);
    ORBExtractMatchHandle *h = sentinel;
    KRetCode rc = ORBExtractMatchAlgoInit(&h, &p, c.size);
    EXPECT_EQ(rc, c.expected);
    if (c.expected == RC_OK) {
        // These two are fatal assertions because the lines below dereference h and release it.
        ASSERT_NE(h, sentinel);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(p.descriptorSize, 64u);
        EXPECT_TRUE(h->initialized);
        EXPECT_TRUE(log.Has("ORBExtractMatchAlgoInit successed, *handle =  0x"));
        EXPECT_EQ(ORBExtractMatchAlgoDeinit(&h), RC_OK);
        EXPECT_EQ(h, nullptr);
    } else {
        EXPECT_EQ(h, sentinel);
        EXPECT_EQ(p.descriptorSize, 7u);
        EXPECT_TRUE(log.Has(c.message)) << log.All();
        // The rows with a wrong size are not expected to log the CheckInitParam line, and the
        // unknown format is reported by the handleTmp Init step instead.
        if (c.size == 505 && std::string(c.name) != "unknown format") {
            EXPECT_TRUE(log.Has("CheckInitParam failed, ret = RC_InvalidArgument"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Orb, InitChecks, testing::ValuesIn(kInitCases),
                         [](const testing::TestParamInfo<InitCase> &i) {
                             std::string n = i.param.name;
                             // Test names may not contain blanks, so "size 504" becomes size_504.
                             // Two row names that differ only in punctuation would collide here.
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             for (char &ch : n) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

TEST(OrbInit, NullArguments)
{
    ORBExtractMatchInitParam p = DefaultInit();
    ORBExtractMatchHandle *h = nullptr;
    EXPECT_EQ(ORBExtractMatchAlgoInit(nullptr, &p, sizeof(p)), RC_InvalidArgument);
    EXPECT_EQ(ORBExtractMatchAlgoInit(&h, nullptr, sizeof(p)), RC_InvalidArgument);
    EXPECT_EQ(h, nullptr);
}

TEST(OrbInit, OrientationTableOfRadius15)
{
    orbtest::Engine e;
    ASSERT_EQ(e.rc, RC_OK);
    // Entry v is the last column inside the circle on row v: row 4 gives sqrt(225 - 16) = 14.5,
    // stored as 14. The table is its own mirror image: rows 0 to 3 reach column 15, so row 15
    // reaches column 3, not 0.
    const int32_t expected[16] = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};
    for (int v = 0; v < 16; v++) {
        EXPECT_EQ(e.handle->orientationValueMaxX[v], expected[v]) << "row " << v;
    }
    EXPECT_EQ(e.handle->descriptorSize, 64u);
    EXPECT_EQ(e.handle->halfPatchSize, 15u);
}

TEST(OrbInit, TableStaysZeroWithoutDescriptors)
{
    ORBExtractMatchInitParam p = DefaultInit();
    // With descriptors off the table is not filled, yet its entries must read as zero and not as
    // leftover memory.
    p.enableDescriptorCalculate = 0;
    ORBExtractMatchHandle *h = nullptr;
    ASSERT_EQ(ORBExtractMatchAlgoInit(&h, &p, sizeof(p)), RC_OK);
    for (int v = 0; v < 16; v++) {
        EXPECT_EQ(h->orientationValueMaxX[v], 0);
    }
    EXPECT_EQ(ORBExtractMatchAlgoDeinit(&h), RC_OK);
}

// faults has the form "function:n", where n picks the call that fails: evaMemAlloc:1 and
// evaMemAlloc:2 lead to different messages below.
struct FaultCase {
    const char *faults;
    const char *message;
};

// Every vision-engine step of the set-up failing in turn: the call reports
// RC_InitFailed, leaves *handle alone and releases what it made (the sanitizer
// build checks the leaks).
TEST(OrbInit, EngineFailuresGiveInitFailed)
{
    const FaultCase cases[] = {
        {"evaCreateSession:1", "evaCreateSession failed!"},
        {"evaQueryImageInfo:1", "evaQueryImageInfo failed, eStatus = "},
        {"evaMemAlloc:1", "evaQueryImageInfo failed, eStatus = "},
        {"evaFpxQueryConfigIndices:1", "Failed to Query Indcies "},
        {"evaInitFpx:1", "evaInitFpx failed!"},
        {"evaMemAlloc:2", "Failed to evaMemAlloc sFpxOutBuffReq"},
        {"evaStartSession:1", "evaStartSession failed, eStatus = "},
    };
    LogCapture &log = LogCapture::Get();
    for (const FaultCase &c : cases) {
        log.Clear();
        // The fault is set only around the call under test, so it cannot reach the set-up of the
        // next case or a later test.
        qomod_fault_configure(c.faults);
        ORBExtractMatchInitParam p = DefaultInit();
        ORBExtractMatchHandle *sentinel = reinterpret_cast<ORBExtractMatchHandle *>(0x99);
        ORBExtractMatchHandle *h = sentinel;
        EXPECT_EQ(ORBExtractMatchAlgoInit(&h, &p, sizeof(p)), RC_InitFailed) << c.faults;
        qomod_fault_configure("");
        EXPECT_EQ(h, sentinel) << c.faults;
        EXPECT_TRUE(log.Has(c.message)) << c.faults << "\n" << log.All();
        EXPECT_TRUE(log.Has("handleTmp Init failed, ret = RC_InitFailed")) << c.faults;
    }
}

TEST(OrbDeinit, NullPointers)
{
    LogCapture &log = LogCapture::Get();
    log.Clear();
    EXPECT_EQ(ORBExtractMatchAlgoDeinit(nullptr), RC_NullPointer);
    // "(nil)" is how glibc prints a null pointer with %p, so this text is tied to that C library.
    EXPECT_TRUE(log.Has("handle = (nil)"));
    ORBExtractMatchHandle *h = nullptr;
    EXPECT_EQ(ORBExtractMatchAlgoDeinit(&h), RC_NullPointer);
    EXPECT_TRUE(log.Has("*handle = (nil)"));
}

TEST(OrbDeinit, ReleaseFailuresStillFreeTheHandle)
{
    const FaultCase cases[] = {
        {"evaMemFree:1", "evaMemFree 0x"},
        {"evaMemFree:2", "evaMemFree 0x"},
        {"evaStopSession:1", "evaStopSession failed!"},
        {"evaDeInitFpx:1", "evaDeInitFeaturePoint failed, status = "},
        {"evaDeleteSession:1", "evaDeleteSession failed, status = "},
    };
    LogCapture &log = LogCapture::Get();
    for (const FaultCase &c : cases) {
        ORBExtractMatchInitParam p = DefaultInit();
        ORBExtractMatchHandle *h = nullptr;
        ASSERT_EQ(ORBExtractMatchAlgoInit(&h, &p, sizeof(p)), RC_OK);
        log.Clear();
        // Set after the engine was created without faults, so the failure hits the release and not
        // the set-up.
        qomod_fault_configure(c.faults);
        KRetCode rc = ORBExtractMatchAlgoDeinit(&h);
        qomod_fault_configure("");
        // The handle is gone whatever the return code says, so a caller must not try the release
        // again after an error.
        EXPECT_EQ(h, nullptr) << c.faults;
        EXPECT_TRUE(log.Has(c.message)) << c.faults << "\n" << log.All();
        EXPECT_TRUE(log.Has("ORBExtractMatchAlgoDeinit successed"));
        // rfind with position 0 is a prefix test: it matches evaDeInitFpx and evaDeleteSession,
        // but not evaMemFree or evaStopSession, whose failures come back as -1.
        const bool deleterFault = std::string(c.faults).rfind("evaDe", 0) == 0;
        // Failures inside the deleters are logged only.
        EXPECT_EQ(rc, deleterFault ? RC_OK : static_cast<KRetCode>(-1)) << c.faults;
    }
}

} // namespace
