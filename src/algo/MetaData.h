#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qomod/QoMod.h"

namespace QOCF {

// {data, bytes in use, bytes allocated}.
struct MotionObjDetBuffer {
    uint8_t *data = nullptr;
    uint64_t size = 0;
    uint64_t capacity = 0;
};

// Frame buffer sizes, fixed for a 640 x 480 input.
constexpr uint64_t kPreFrameBytes = 640 * 480 * 3 / 2;  // 460800
constexpr uint64_t kWorkImageBytes = 640 * 480;         // 307200

// The record the algorithm frame shares with the three stages; the stages
// talk to each other only through it.
struct MetaData {
    // The caller's records for the current Process call only.
    MotionObjDetImage *img = nullptr;
    MotionObjDetFlow *inputOf = nullptr;
    MotionObjDetDepth *depth = nullptr;
    int32_t cameraState = 0;
    float zoomRatio = 1.0f;

    // Previous half-resolution grey frame, rows packed (stride = half width).
    alignas(8) MotionObjDetImage preFrame{};
    bool firstFrame = true;

    // Flow of the current frame; keeps the caller's 28-byte layout because the
    // bypassed flow stage copies the caller's record into it byte for byte.
    // The record is packed; aligning it keeps its pointers and sizes on their
    // natural boundaries, so references to its members are valid.
    alignas(8) MotionObjDetFlow of{};

    // Region the previous and current frames share, full-resolution pixels.
    int32_t commonRegionXMin = 640;
    int32_t commonRegionYMin = 480;
    int32_t commonRegionXMax = 0;
    int32_t commonRegionYMax = 0;

    MotionObjDetBuffer warpImg;     // registered half-resolution image
    MotionObjDetBuffer preFrameDs;  // half-resolution current image
    // The registration's homography of this frame: full-resolution points of
    // the previous frame onto the current one; the identity when the frame
    // was not registered. The motion stage works in the previous frame's
    // geometry and carries its boxes into the current frame by it.
    float prevToCur[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    int32_t preCameraState = 0;

    std::vector<MotionObj> motionObjList;  // fastest first
    bool resultValid = false;

    // Settings copied from the configuration at initialisation.
    int32_t byPassRegis = 0;
    int32_t byPassOf = 0;
    int32_t byPassProcess = 0;
    int32_t enableDumpDrawOrb = 0;
    int32_t enableDumpDrawBox = 0;
    int32_t enableSaveDrawDump = 0;
    int32_t enableSaveWarpDump = 0;
    int32_t enableSaveDiff = 0;
    int32_t enableSaveDiffMask = 0;
    int32_t enableSaveDiffMorpho = 0;
    int32_t enableSaveOfPgm = 0;
    int32_t enableSaveOfGray = 0;
    int32_t enableSaveOfMask = 0;
    int32_t enableSaveOfInput = 0;
    int32_t ofHeight = 0;
    int32_t ofWidth = 0;
    int32_t minBoxBorder = 0;
    int32_t minDiffPointInBox = 0;
    int32_t madThreshold = 0;
    std::string dspLibSkel;
};

static_assert(sizeof(MotionObjDetFlow) == 28, "the embedded flow record keeps the caller's layout");

} // namespace QOCF
