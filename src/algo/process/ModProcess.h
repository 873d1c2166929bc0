#pragma once

// Motion extraction, the last stage of the pipeline. Two branches look for
// motion in parallel: the grey difference of the registered images (on a
// worker of the task framework) and the optical-flow magnitude (on the
// caller's thread). The DSP cleans both masks; regions of the flow mask give
// boxes and velocities, the difference pixels inside them confirm and reshape
// the boxes, and the fastest ten are published in the frame metadata.

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/ModBase.h"
#include "dsp/MOJDspAlgo.h"
#include "dsp/Nyx.h"
#include "qomod/QoMod.h"
#include "utils/Utils.h"

namespace QOCF {

// A mask of the stage: a heap block and the number of meaningful bytes.
struct MaskBuffer {
    uint8_t *data = nullptr;
    int32_t len = 0;
};

class ModProcess : public ModBase {
public:
    // Half-resolution work images of a 640 x 480 input.
    static constexpr int32_t kHalfPixels = 320 * 240;        // 76800
    static constexpr int32_t kMaskBytes = kHalfPixels + 100;  // 76900: masks carry 100 spare bytes
    static constexpr int32_t kFlowGrayBytes = 640 * 480;      // 307200
    static constexpr int32_t kDspAlgoNameCapacity = 64;

    explicit ModProcess(MetaData *metaData);
    ~ModProcess() override;

    KRetCode Init() override;
    KRetCode Process() override;
    KRetCode Reset() override;
    KRetCode ResetState() override;
    KRetCode DeInit() override;

    KRetCode MallocAllBuffer();
    bool SetEnv(const char *name, const char *value);

    // The difference branch, run as a CPU task with the stage as argument.
    static KRetCode CreateThreadSourceFrameCalDiff(void *arg);
    // mGrayDiff -> mGrayDiffMask: the most populated difference band is
    // background, everything below or above it foreground.
    KRetCode BinaryGrayDiffByHistogram(int32_t bins);
    // Flow magnitude -> mFlowGrayMask by Otsu's threshold with a floor.
    KRetCode OtsuNeon(const MotionObjDetFlow *of, int32_t bins);
    // For each flow box, the cleaned difference pixels inside it, emptied when
    // the mean squared grey difference of the box is below madThreshold.
    KRetCode CalcFrameDiffPointInBox(const std::vector<MotionObj> &motionObjs, int32_t stride,
                                     DomainList &diffPointInDomain);
    // The same scan keeping only the count and the bounds of each box's
    // points (what the rebuilt boxes need).
    KRetCode CalcFrameDiffExtentInBox(const std::vector<MotionObj> &motionObjs, int32_t stride,
                                      std::vector<DomainExtent> &extents);

private:
    friend struct ModProcessTestAccess;

    KRetCode SourceFrameCalDiff();
    KRetCode CalcGrayDiff();
    // Flow boxes, difference points, rebuilt boxes, merge, sort and output.
    // The flow boxes: one per labelled region of the flow mask, with its mean
    // flow. Reads only the labels and the flow, not the difference branch.
    KRetCode GenFlowBoxes(std::vector<MotionObj> &motionObjs);
    // The rest of the extraction from the flow boxes, once the difference
    // branch has finished.
    KRetCode ExtractObjects(std::vector<MotionObj> &motionObjs);
    // Waits for the difference task on a failure path; logs its failure.
    void JoinDiffTaskOnFailure();
    void ReleaseBuffers();
    void StorePreFrameGeometry();

    std::shared_ptr<Nyx::CTask<KRetCode>> calImgDiffTask;
    struct {
        uint8_t data[kHalfPixels];
        int32_t len;
    } mGrayDiff;
    MaskBuffer mGrayDiffMask;
    MaskBuffer mDiffMorphology;
    MaskBuffer mFlowGrayMask;
    MaskBuffer mFlowMask;
    uint8_t *mTmpGrayDiff;
    uint8_t *mTmpFlowDiff;
    int32_t mParent[kHalfPixels];
    int32_t mRank[kHalfPixels];
    char mDspAlgoName[kDspAlgoNameCapacity];
    int32_t mDspAlgoNameSize;
    uint64_t dspHandle;
    MOJDspAlgo_InitParams mDspInitParams;
    MOJDspAlgo_ProcessInParams mFlowInParams;
    MOJDspAlgo_ProcessOutParms mFlowOutParams;
    MOJDspAlgo_ProcessInParams mDiffInParams;
    MOJDspAlgo_ProcessOutParms mDiffOutParams;
    std::unique_ptr<uint8_t[]> flowGrayUptr;
    float mDepthZoomLimit;
    float mMinFlowThreshold;
    int32_t mMinFlowRange;
};

} // namespace QOCF
