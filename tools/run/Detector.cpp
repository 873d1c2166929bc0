/*
 * Drives the motion-detection library through a single handle and finds its configuration file.
 * Init creates the handle and fills the flow, confidence and depth buffers with zeros; Process
 * points the library's records at those buffers and at a private copy of the frame, then copies
 * the result out. Init has to come before Process, because until then the handle is null and the
 * buffers are empty.
 */
#include "Detector.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qomod_tools {

Detector::~Detector()
{
    if (mHandle != nullptr) {
        MotionObjDetAlgoDeinit(&mHandle);
    }
}

KRetCode Detector::Init(const std::string &configPath)
{
    MotionObjDetAlgoInitParam param;
    std::memset(&param, 0, sizeof(param));
    param.configPath = configPath.c_str();
    param.pAllocator = mAllocator;
    // The caller's flow: a camera service hands its own field; without one
    // the field is zero (the detector computes its own flow unless bypassed).
    mFlow.assign(320 * 240 * 2, 0);
    mConfidence.assign(320 * 240, 0);
    mDepth.assign(640 * 480, 0);
    return MotionObjDetAlgoInit(&mHandle, &param, sizeof(param));
}

KRetCode Detector::Process(const Nv12Frame &frame, int cameraState, float zoomRatio, MotionObjDetOutput &output,
                           double &microseconds)
{
    mWork = frame;
    MotionObjDetImage img;
    std::memset(&img, 0, sizeof(img));
    img.data = mWork.data.data();
    img.size = mWork.data.size();
    img.capacity = mWork.data.size();
    img.width = mWork.width;
    img.height = mWork.height;
    img.strideWidth = mWork.width;
    img.strideHeight = mWork.height;

    MotionObjDetFlow flow;
    std::memset(&flow, 0, sizeof(flow));
    flow.flow = mFlow.data();
    flow.confidence = mConfidence.data();
    flow.height = 240;
    flow.width = 320;
    flow.stride = 320;

    MotionObjDetDepth depth;
    std::memset(&depth, 0, sizeof(depth));
    depth.alignedDepthData = mDepth.data();

    MotionObjDetAlgoProcessParam param;
    std::memset(&param, 0, sizeof(param));
    param.input.img = &img;
    param.input.of = &flow;
    param.depth = &depth;
    param.cameraState = cameraState;
    param.zoomRatio = zoomRatio;

    // The clock covers the library call alone, so copying the frame and filling the records don't
    // count in microseconds.
    const auto start = std::chrono::steady_clock::now();
    KRetCode rc = MotionObjDetAlgoProcess(mHandle, &param, sizeof(param));
    const auto stop = std::chrono::steady_clock::now();
    microseconds = std::chrono::duration<double, std::micro>(stop - start).count();
    output = param.output;
    // Callers index obj up to objNum, so a count outside 0..MOTION_OBJ_MAX_NUM becomes 0; valid
    // and rc stay as returned.
    if (output.objNum < 0 || output.objNum > MOTION_OBJ_MAX_NUM) {
        output.objNum = 0;
    }
    return rc;
}

KRetCode Detector::Reset() { return MotionObjDetAlgoReset(mHandle); }

std::string DefaultConfigPath()
{
    const char *env = std::getenv("QOMOD_CONFIG");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    char exe[PATH_MAX] = {0};
    // readlink adds no terminator, so the string below is built from the returned length n.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        // For example, /opt/q/bin/qomod-run leads to /opt/q/bin/../share/qomod/ModConfig.xml.
        dir = dir.substr(0, dir.rfind('/'));
        const std::string installed = dir + "/../share/qomod/ModConfig.xml";
        if (access(installed.c_str(), R_OK) == 0) {
            return installed;
        }
    }
    return QOMOD_SOURCE_CONFIG;
}

} // namespace qomod_tools
