/*
 * Pins down the metadata record that the processing stages share: its starting values, its exact
 * field types and the byte layout of its flow record. The starting values and the flow copy are
 * checked at run time, while types and the match with the configuration record are mostly settled
 * by static assertions, so a mismatch there stops the build before a test runs. The flow test
 * builds a raw 28-byte record by hand and copies it in, which ties field order and packing to what
 * a caller delivers.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "algo/MetaData.h"
#include "config/ModConfig.h"

namespace {

TEST(MetaData, ConstructionValues)
{
    // A const object without an initialiser compiles only if its type supplies the starting values
    // itself, so nothing here depends on what the memory held before.
    const QOCF::MetaData m;
    EXPECT_EQ(m.img, nullptr);
    EXPECT_EQ(m.inputOf, nullptr);
    EXPECT_EQ(m.depth, nullptr);
    EXPECT_EQ(m.cameraState, 0);
    EXPECT_EQ(m.zoomRatio, 1.0f);
    EXPECT_EQ(m.preFrame.data, nullptr);
    EXPECT_EQ(m.preFrame.size, 0u);
    EXPECT_EQ(m.preFrame.capacity, 0u);
    EXPECT_EQ(m.preFrame.width, 0);
    EXPECT_EQ(m.preFrame.height, 0);
    EXPECT_EQ(m.preFrame.strideWidth, 0);
    EXPECT_EQ(m.preFrame.strideHeight, 0);
    EXPECT_TRUE(m.firstFrame);
    EXPECT_EQ(m.of.flow, nullptr);
    EXPECT_EQ(m.of.confidence, nullptr);
    EXPECT_EQ(m.of.height, 0);
    EXPECT_EQ(m.of.width, 0);
    EXPECT_EQ(m.of.stride, 0);
    // The first running minimum and maximum replace the common region.
    EXPECT_EQ(m.commonRegionXMin, 640);
    // The minimum starts high and the maximum at 0: for a first point at y = 50, min(480, 50) and
    // max(0, 50) both give 50.
    EXPECT_EQ(m.commonRegionYMin, 480);
    EXPECT_EQ(m.commonRegionXMax, 0);
    EXPECT_EQ(m.commonRegionYMax, 0);
    for (const QOCF::MotionObjDetBuffer *b : {&m.warpImg, &m.preFrameDs}) {
        EXPECT_EQ(b->data, nullptr);
        EXPECT_EQ(b->size, 0u);
        EXPECT_EQ(b->capacity, 0u);
    }
    EXPECT_EQ(m.preCameraState, 0);
    EXPECT_TRUE(m.motionObjList.empty());
    EXPECT_FALSE(m.resultValid);

    // The braces also reject narrowing: a setting widened to 64 bits would no longer compile here.
    // A failure below prints the value but not which of the 19 settings held it.
    const int32_t settings[] = {m.byPassRegis,        m.byPassOf,          m.byPassProcess,      m.enableDumpDrawOrb,
                                m.enableDumpDrawBox,  m.enableSaveDrawDump, m.enableSaveWarpDump, m.enableSaveDiff,
                                m.enableSaveDiffMask, m.enableSaveDiffMorpho, m.enableSaveOfPgm, m.enableSaveOfGray,
                                m.enableSaveOfMask,   m.enableSaveOfInput, m.ofHeight,           m.ofWidth,
                                m.minBoxBorder,       m.minDiffPointInBox, m.madThreshold};
    for (int32_t s : settings) {
        EXPECT_EQ(s, 0);
    }
    EXPECT_TRUE(m.dspLibSkel.empty());
}

TEST(MetaData, FieldTypes)
{
    using M = QOCF::MetaData;
    // The comparison is exact, so even a change of signedness at the same width fails.
    static_assert(std::is_same_v<decltype(M::img), MotionObjDetImage *>);
    static_assert(std::is_same_v<decltype(M::inputOf), MotionObjDetFlow *>);
    static_assert(std::is_same_v<decltype(M::depth), MotionObjDetDepth *>);
    static_assert(std::is_same_v<decltype(M::cameraState), int32_t>);
    static_assert(std::is_same_v<decltype(M::zoomRatio), float>);
    static_assert(std::is_same_v<decltype(M::preFrame), MotionObjDetImage>);
    static_assert(std::is_same_v<decltype(M::firstFrame), bool>);
    static_assert(std::is_same_v<decltype(M::of), MotionObjDetFlow>);
    static_assert(std::is_same_v<decltype(M::warpImg), QOCF::MotionObjDetBuffer>);
    static_assert(std::is_same_v<decltype(M::preFrameDs), QOCF::MotionObjDetBuffer>);
    static_assert(std::is_same_v<decltype(M::motionObjList), std::vector<MotionObj>>);
    static_assert(std::is_same_v<decltype(M::resultValid), bool>);
    static_assert(std::is_same_v<decltype(M::dspLibSkel), std::string>);
    static_assert(std::is_same_v<decltype(QOCF::MotionObjDetBuffer::size), uint64_t>);
    static_assert(std::is_same_v<decltype(QOCF::MotionObjDetBuffer::capacity), uint64_t>);
    // 307200 equals 640 * 480, and 460800 is one and a half times that.
    EXPECT_EQ(QOCF::kPreFrameBytes, 460800u);
    EXPECT_EQ(QOCF::kWorkImageBytes, 307200u);
}

// The bypassed flow stage copies the caller's record into `of` byte for byte.
TEST(MetaData, FlowRecordKeepsTheCallersLayout)
{
    // Two 8-byte pointers and three 4-byte integers make 28. Without packing, the pointers'
    // alignment would round the size up to 32, and the copy below would read four bytes past
    // `wire`.
    static_assert(sizeof(QOCF::MetaData::of) == 28);
    EXPECT_EQ(offsetof(MotionObjDetFlow, flow), 0u);
    EXPECT_EQ(offsetof(MotionObjDetFlow, confidence), 8u);
    EXPECT_EQ(offsetof(MotionObjDetFlow, height), 16u);
    EXPECT_EQ(offsetof(MotionObjDetFlow, width), 20u);
    EXPECT_EQ(offsetof(MotionObjDetFlow, stride), 24u);

    // The caller's bytes as they arrive: pointer, pointer, three int32, packed.
    int16_t vectors[4] = {1, 2, 3, 4};
    uint8_t confidence[2] = {9, 9};
    uint8_t wire[28];
    const int16_t *flowPtr = vectors;
    const void *confPtr = confidence;
    // Height, width and stride get three different values, so two swapped fields cannot pass
    // unnoticed.
    const int32_t dims[3] = {240, 320, 336};
    // The raw buffer has no alignment guarantee, so the pointers are copied bytewise instead of
    // being stored through a cast. The literal 8 requires 64-bit pointers.
    std::memcpy(wire, &flowPtr, 8);
    std::memcpy(wire + 8, &confPtr, 8);
    std::memcpy(wire + 16, dims, 12);

    QOCF::MetaData m;
    // Packed, yet placed so that its members sit on their natural boundaries.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&m.of) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&m.preFrame) % 8, 0u);
    std::memcpy(&m.of, wire, sizeof(m.of));
    EXPECT_EQ(m.of.flow, vectors);
    EXPECT_EQ(m.of.confidence, confidence);
    EXPECT_EQ(m.of.height, 240);
    EXPECT_EQ(m.of.width, 320);
    EXPECT_EQ(m.of.stride, 336);
}

// Every setting of the configuration record has its namesake, of the same
// type, in the metadata (checked when this file compiles).
#define QOMOD_SAME_TYPE(f) \
    static_assert(std::is_same_v<decltype(QOCF::ModConfig::f), decltype(QOCF::MetaData::f)>, #f)
// A member missing from either record fails to compile as well, so a rename on one side is caught.
// The list is kept by hand: a new setting needs its own line, or nothing compares it.
QOMOD_SAME_TYPE(byPassRegis);
QOMOD_SAME_TYPE(byPassOf);
QOMOD_SAME_TYPE(byPassProcess);
QOMOD_SAME_TYPE(enableDumpDrawOrb);
QOMOD_SAME_TYPE(enableDumpDrawBox);
QOMOD_SAME_TYPE(enableSaveDrawDump);
QOMOD_SAME_TYPE(enableSaveWarpDump);
QOMOD_SAME_TYPE(enableSaveDiff);
QOMOD_SAME_TYPE(enableSaveDiffMask);
QOMOD_SAME_TYPE(enableSaveDiffMorpho);
QOMOD_SAME_TYPE(enableSaveOfPgm);
QOMOD_SAME_TYPE(enableSaveOfGray);
QOMOD_SAME_TYPE(enableSaveOfMask);
QOMOD_SAME_TYPE(enableSaveOfInput);
QOMOD_SAME_TYPE(ofHeight);
QOMOD_SAME_TYPE(ofWidth);
QOMOD_SAME_TYPE(minBoxBorder);
QOMOD_SAME_TYPE(minDiffPointInBox);
QOMOD_SAME_TYPE(madThreshold);
QOMOD_SAME_TYPE(dspLibSkel);
#undef QOMOD_SAME_TYPE

} // namespace
