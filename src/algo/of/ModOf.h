#pragma once

// The optical-flow stage: dense flow between the previous half-resolution
// frame and the registered current one, computed by the vision engine and
// published in the frame metadata (or the caller's flow, when bypassed).

#include <cstdint>

#include "Algo/Core/eva.h"
#include "algo/ModBase.h"

namespace QOCF {

class ModOf : public ModBase {
public:
    explicit ModOf(MetaData *metaData);
    ~ModOf() override;

    KRetCode Init() override;
    KRetCode Process() override;
    KRetCode Reset() override;
    KRetCode ResetState() override;
    KRetCode DeInit() override;

    KRetCode EvaAllocBuff();
    KRetCode EvaFreeBuff();
    KRetCode SetEvaOfConfig();

    static constexpr int kInitConfigCount = 9;
    static constexpr int kFrameConfigCount = 13;
    static const char *const kInitConfigNames[kInitConfigCount];
    static const char *const kFrameConfigNames[kFrameConfigCount];

    // Engine image geometry and the flow layout (320 vectors per row).
    static constexpr uint32_t kEvaWidth = 320;
    static constexpr uint32_t kEvaHeight = 240;

    // Read access for tests and the dumps.
    const evaConfigList &InitConfigList() const { return sInitConfigList; }
    const evaConfigList &FrameConfigList() const { return sFrameConfigList; }
    const evaImage &RefImage() const { return sRefImage; }
    const evaImage &CurImage() const { return sCurImage; }
    const evaOFOutput &OfOutput() const { return sOfOutput; }
    int32_t DumpCount() const { return mDumpCount; }
    evaSession Session() const { return hSession; }
    evaHandle OfHandle() const { return hOf; }

private:
    KRetCode DeleteSession();
    KRetCode CopyInputs(int32_t dsW, int32_t dsH);
    KRetCode DumpFlow(const int16_t *flow, int32_t width, int32_t height);

    evaSession hSession = nullptr;
    evaHandle hOf = nullptr;

    evaConfig sInitConfigs[kInitConfigCount]{};
    evaConfigList sInitConfigList{0, nullptr};
    evaConfig sFrameConfigs[kFrameConfigCount]{};
    evaConfigList sFrameConfigList{0, nullptr};

    // Values the configuration entries carry or point to.
    uint32_t mActualFps = 30;
    uint32_t mOperationalFps = 30;
    int32_t mAmFilterConfig[5] = {128, 0, 0, 0, 0};
    bool mConfOutputEnable = true;
    bool mSlicOutputEnable = true;
    int32_t mMvPackFormat = 1;
    int32_t mOfDirection = 1;
    bool mAmFilterEnable = false;
    bool mHoleFillEnable = false;
    int32_t mHoleFillConfig[4] = {128, 128, 1, 0};
    int32_t mP1Config[6] = {1, 11, 10, 22, 8, 2};
    int32_t mP2Config[4] = {1, 33, 22, 63};
    int32_t mCensusConfig[4] = {0, 0, 0, 0};
    int32_t mConfWeight[4] = {14, 7, 7, 4};
    uint8_t mDsThresh = 1;
    uint8_t mFlatnessThresh = 4;
    uint8_t mFlatnessOverride = 0;
    uint8_t mMvVarThresh = 1;
    int32_t mMvCandPrun = 0;
    bool mDs4MaxOverwrite = false;

    evaImageInfo sRefImageInfo{};
    evaImageInfo sCurImageInfo{};
    evaImage sRefImage{};
    evaImage sCurImage{};
    evaOFOutBuffReq sOfOutBuffReq{};
    evaOFOutput sOfOutput{};

    int32_t mDumpCount = 0;
};

} // namespace QOCF
