#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoSessionOption.h"
#include "algo/BaseAlgo.h"
#include "algo/MetaData.h"
#include "algo/ModBase.h"
#include "algo/StageFactory.h"
#include "config/ModConfig.h"
#include "qomod/QoMod.h"

namespace QOCF {

// The object behind a handle: the configuration, the three stages in
// pipeline order, the frame metadata they share and its frame buffers.
class CMotionObjDetAlgo : public CBaseAlgo {
public:
    static constexpr int32_t kStageCount = 3;

    // factory: DefaultStageFactory() for the real stages.
    CMotionObjDetAlgo(const AlgoSessionOption &option, StageFactory factory);
    ~CMotionObjDetAlgo() override;

    // These take the exported records and hide the IAlgo operations of the
    // same names, which they call directly.
    KRetCode Init(MotionObjDetAlgoInitParam *param);
    KRetCode Process(MotionObjDetAlgoProcessParam *param);
    KRetCode Reset();       // always RC_OK
    KRetCode ResetState();  // always RC_OK
    KRetCode Deinit() override;

    const MetaData &GetMetaData() const { return mMetaData; }
    MetaData &GetMetaData() { return mMetaData; }
    int32_t GetIdleFrameCount() const { return mIdleFrameCount; }
    const std::vector<std::shared_ptr<ModBase>> &GetAlgoList() const { return mAlgoList; }

private:
    KRetCode InitAlgo(MotionObjDetAlgoInitParam *param);
    KRetCode CreateAlgoList();
    KRetCode MallocBuff();
    void FreeBuff();
    KRetCode ProcessAlgo(MotionObjDetAlgoProcessParam *param);
    void SetInpData(const MotionObjDetAlgoProcessParam *param);
    KRetCode GetOutData(MotionObjDetOutput *output);
    void SaveDrawDump(const MotionObjDetOutput *output, size_t objectsInList);
    KRetCode ResetAlgo();
    KRetCode ResetAlgoState();
    KRetCode DeinitAlgo();

    int32_t mIdleFrameCount = 0;
    ModConfig mConfig;
    std::vector<std::shared_ptr<ModBase>> mAlgoList;
    MetaData mMetaData;
    std::string mConfigPath = "/odm/etc/camera/semanticEngine/mod/ModConfig.xml";
    std::string mAlgoNames[kStageCount] = {"ModRegis", "ModOf", "ModProcess"};
    int32_t mIdleFrameLimit = 30;
    StageFactory mFactory;
};

} // namespace QOCF
