/*
 * Builds the input for one call of the exported processing function and the configuration that
 * makes its answer predictable. A test writes the XML to a file, passes its path to the init
 * helper, hands the frame's parameter record to the processing call, and compares the returned
 * object with the one fixed box. The helpers release nothing, so the caller has to deinitialise
 * the handle.
 */
#pragma once

// A 640 x 480 frame with a zero flow field and the records around it, for
// driving the exported interface.

#include <cstring>
#include <vector>

#include "qomod/QoMod.h"

namespace qomod_test {

// The records point at each other and into the vectors, so an object must stay at its address, and
// its vectors must keep their size, while param is in use.
struct FrameRecords {
    static constexpr int kW = 640, kH = 480;

    // The pixel buffer holds 640 * 480 * 3 / 2 = 460800 bytes: 307200 of luma, then 153600 of
    // chroma. The flow has two values for each of its 320 x 240 cells.
    FrameRecords() : pixels(kW * kH * 3 / 2), flow(320 * 240 * 2, 0), confidence(320 * 240, 0), depthMap(kW * kH, 0)
    {
        for (int r = 0; r < kH; ++r) {
            for (int c = 0; c < kW; ++c) {
                // The gradient lets a test compute any untouched pixel: row 120, column 160 gives
                // 360 + 800 = 1160, and the low byte is 136.
                pixels[r * kW + c] = static_cast<uint8_t>((r * 3 + c * 5) & 0xFF);
            }
        }
        // 128 is neutral chroma, so the picture is grey and any drawn colour shows up in this
        // plane.
        std::memset(pixels.data() + kW * kH, 128, kW * kH / 2);
        img = {};
        img.data = pixels.data();
        img.size = pixels.size();
        img.capacity = pixels.size();
        img.width = kW;
        img.height = kH;
        img.strideWidth = kW;
        img.strideHeight = kH;
        of = {};
        of.flow = flow.data();
        of.confidence = confidence.data();
        of.height = 240;
        of.width = 320;
        of.stride = 320;
        depth = {};
        depth.alignedDepthData = depthMap.data();
        std::memset(&param, 0, sizeof(param));
        param.input.img = &img;
        param.input.of = &of;
        param.depth = &depth;
        param.cameraState = 1;
        param.zoomRatio = 1.0f;
    }

    std::vector<uint8_t> pixels;
    std::vector<int16_t> flow;
    std::vector<uint8_t> confidence;
    std::vector<uint16_t> depthMap;
    MotionObjDetImage img;
    MotionObjDetFlow of;
    MotionObjDetDepth depth;
    MotionObjDetAlgoProcessParam param;
};

// Everything but the processing stage bypassed, so the stage's fixed box
// comes back when (and only when) the configuration reached the stages.
constexpr const char kBypassAllXml[] = "<ModConfig>\n"
                                       "  <ByPassAlgo byPassRegis=\"1\" byPassOf=\"1\" byPassProcess=\"1\"/>\n"
                                       "  <MinBoxBorder minBoxBorder=\"4\"/>\n"
                                       "</ModConfig>\n";

inline KRetCode InitWith(const std::string &path, void **handle)
{
    // Static storage keeps this address valid after the function returns; every call passes the
    // same 32 bytes.
    static uint8_t allocator[32] = {};
    MotionObjDetAlgoInitParam init{};
    init.configPath = path.c_str();
    init.pAllocator = allocator;
    return MotionObjDetAlgoInit(handle, &init, sizeof(init));
}

inline bool IsBypassBox(const MotionObj &o)
{
    // Exact float comparison works here because 3, 4 and 5 are all represented exactly.
    return o.xmin == 160 && o.ymin == 120 && o.xmax == 380 && o.ymax == 360 && o.vx == 3.0f && o.vy == 4.0f &&
           o.norm == 5.0f;
}

} // namespace qomod_test
