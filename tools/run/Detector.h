#pragma once

#include <string>
#include <vector>

#include "Detections.h"
#include "Frame.h"
#include "qomod/QoMod.h"

namespace qomod_tools {

// One detector instance driven only through the exported interface, fed
// like a camera service feeds it: a 640 x 480 NV12 frame, a flow record, a
// depth record, a camera state and a zoom ratio.
class Detector {
public:
    ~Detector();
    // RC_OK or the code MotionObjDetAlgoInit returned.
    KRetCode Init(const std::string &configPath);
    // Runs one frame; the frame is copied first (the library equalises and
    // may draw into the caller's luma plane). Boxes are in 640 x 480 pixels,
    // inclusive, velocities as the library reports them.
    KRetCode Process(const Nv12Frame &frame, int cameraState, float zoomRatio, MotionObjDetOutput &output,
                     double &microseconds);
    KRetCode Reset();

private:
    void *mHandle = nullptr;
    Nv12Frame mWork;
    std::vector<int16_t> mFlow;
    std::vector<uint8_t> mConfidence;
    std::vector<uint16_t> mDepth;
    uint8_t mAllocator[32] = {0};
};

// The shipped configuration: $QOMOD_CONFIG, else share/qomod/ModConfig.xml
// next to the installed tools, else the source tree's data/ModConfig.xml.
std::string DefaultConfigPath();

} // namespace qomod_tools
