#pragma once

// Runs scenes through the exported interface of libQoMod.so and scores the
// boxes it reports against the scene's truth.

#include <cstdint>
#include <string>
#include <vector>

#include "SceneGenerator.h"
#include "qomod/QoMod.h"

namespace scene {

// One detector instance with the caller's records a camera service would
// pass (its own flow field, a depth map, camera state 1).
class Detector {
public:
    explicit Detector(const std::string &configPath);
    ~Detector();
    bool ok() const { return mHandle != nullptr; }
    KRetCode initResult() const { return mInitResult; }
    // Processes one NV12 frame; the output record stays valid until the next call.
    KRetCode Process(uint8_t *nv12, MotionObjDetOutput *out);

    Detector(const Detector &) = delete;
    Detector &operator=(const Detector &) = delete;

private:
    void *mHandle = nullptr;
    KRetCode mInitResult = RC_Error;
    uint8_t mAllocator[32] = {};
    std::vector<int16_t> mFlow;
    std::vector<uint8_t> mConfidence;
    std::vector<uint8_t> mDepthData;
};

struct Score {
    int frames = 0;                 // frames scored (all but the first)
    std::vector<int> hits;          // per object: frames with a box of IoU >= 0.3 and velocity within 1
    std::vector<int> overlaps;      // per object: frames with a box of IoU >= 0.3, velocity aside
    int framesWithFalseBox = 0;     // frames reporting a box on the static background
    int framesWithAnyBox = 0;
    int failedCalls = 0;            // calls not returning RC_OK
    double velocityErrorSum = 0;    // over the matched boxes
    int velocityErrorCount = 0;
    // Per object, over the frames with an overlapping box: the sum of the
    // closest box's velocity error along the true direction of motion
    // (negative: reported slower than the truth), which tells a flow that
    // falls short from one that scatters.
    std::vector<double> alongError;
    std::vector<std::vector<MotionObj>> boxes;  // every frame's output, for comparisons

    double HitRate(size_t k) const { return frames > 0 ? static_cast<double>(hits[k]) / frames : 0; }
    double OverlapRate(size_t k) const { return frames > 0 ? static_cast<double>(overlaps[k]) / frames : 0; }
    double CleanRate() const { return frames > 0 ? 1.0 - static_cast<double>(framesWithFalseBox) / frames : 0; }
    std::string Summary(const std::string &name) const;
};

// Renders and processes frames 0 .. count-1 of the scene on one detector.
Score RunScene(const SceneSpec &sceneSpec, int count, Detector &detector);

// The shipped configuration, the photos of the test data, if fetched.
std::string ConfigPath();
std::string TestPhoto(const std::string &name);  // "" when absent

} // namespace scene
