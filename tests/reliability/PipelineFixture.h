/*
 * Renders a preset scene into NV12 frames, packs each frame into the records that the process call
 * takes, and compares two outputs. A test renders its frames once, then calls Fill for each frame
 * and passes the returned param on. That param points into the CallerRecords object that filled
 * it, so the object must outlive the call and can serve one running instance at a time.
 */
#pragma once

// Frames of a moving-camera scene and a thin driver of the exported
// interface, shared by the reliability tests.

#include <cstring>
#include <string>
#include <vector>

#include "Frame.h"
#include "Scene.h"
#include "qomod/QoMod.h"

namespace qomod_reliability {

inline std::vector<qomod_tools::Nv12Frame> RenderFrames(const char *preset, int count, uint32_t seed = 3)
{
    qomod_tools::SceneParams p;
    qomod_tools::ScenePreset(preset, p);
    p.frames = count;
    p.seed = seed;
    qomod_tools::SceneRenderer scene;
    std::string error;
    std::vector<qomod_tools::Nv12Frame> frames;
    // A failed Init gives an empty vector and drops the error text, so callers check the size
    // before they index.
    if (!scene.Init(p, error)) {
        return frames;
    }
    frames.resize(count);
    for (int t = 0; t < count; ++t) {
        scene.Render(t, frames[t]);
    }
    return frames;
}

// Buffers a camera service hands in with each frame.
struct CallerRecords {
    qomod_tools::Nv12Frame work;
    std::vector<int16_t> flow = std::vector<int16_t>(320 * 240 * 2, 0);
    std::vector<uint8_t> confidence = std::vector<uint8_t>(320 * 240, 0);
    std::vector<uint16_t> depth = std::vector<uint16_t>(640 * 480, 0);
    MotionObjDetImage img{};
    MotionObjDetFlow of{};
    MotionObjDetDepth dep{};
    MotionObjDetAlgoProcessParam param{};

    MotionObjDetAlgoProcessParam &Fill(const qomod_tools::Nv12Frame &frame, int cameraState = 1)
    {
        // The copy comes before the pointers are taken, as assigning to work may move its buffer.
        // It also keeps the shared source frame as rendered.
        work = frame;
        std::memset(&img, 0, sizeof(img));
        img.data = work.data.data();
        img.size = img.capacity = work.data.size();
        img.width = work.width;
        img.height = work.height;
        img.strideWidth = work.width;
        img.strideHeight = work.height;
        of.flow = flow.data();
        of.confidence = confidence.data();
        of.height = 240;
        of.width = 320;
        of.stride = 320;
        dep.alignedDepthData = depth.data();
        dep.depthFlag = 0;
        // This clears param.output too, so a test that plants old output values must do so after
        // Fill.
        std::memset(&param, 0, sizeof(param));
        param.input.img = &img;
        param.input.of = &of;
        param.depth = &dep;
        param.cameraState = cameraState;
        param.zoomRatio = 1.0f;
        return param;
    }
};

inline bool SameOutput(const MotionObjDetOutput &a, const MotionObjDetOutput &b)
{
    if (a.valid != b.valid || a.objNum != b.objNum) {
        return false;
    }
    // Records are compared only for a count from 0 to MOTION_OBJ_MAX_NUM, which keeps memcmp
    // inside the array; otherwise valid and objNum alone decide.
    return a.objNum < 0 || a.objNum > MOTION_OBJ_MAX_NUM ||
           std::memcmp(a.obj, b.obj, sizeof(MotionObj) * static_cast<size_t>(a.objNum)) == 0;
}

inline std::string ConfigPath()
{
    return QOMOD_SHIPPED_CONFIG;
}

} // namespace qomod_reliability
