#pragma once

// State of one ORB engine instance: the copy of its init record, the
// orientation table and the feature-point extractor of the vision engine.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Algo/Core/eva.h"
#include "ORBExtractMatch.h"
#include "OrbExtractBase.h"

class ORBExtractMatchHandle {
public:
    ORBExtractMatchHandle();
    virtual ~ORBExtractMatchHandle();

    ORBExtractMatchHandle(const ORBExtractMatchHandle &) = delete;
    ORBExtractMatchHandle &operator=(const ORBExtractMatchHandle &) = delete;

    KRetCode Init(const ORBExtractMatchInitParam &param);
    KRetCode Deinit();

    // imageInEngine: the frame is already in the engine's image buffer (see
    // EngineImage), the copy is skipped.
    KRetCode ExtractFeatures(FeaturePointInfo *featurePointInfos, uint32_t *featurePointNum, const uint8_t *img,
                             uint32_t width, uint32_t height, uint32_t needFeaturePointNum,
                             bool imageInEngine = false);
    // The engine's image buffer when it holds bytes bytes, else null.
    uint8_t *EngineImage(size_t bytes) const;
    KRetCode ComputeORBDescriptors(uint8_t *descriptors, const FeaturePointInfo *featurePointInfos,
                                   uint32_t featurePointNum, const uint8_t *img, uint32_t width, uint32_t height,
                                   uint32_t stride);

    KRetCode FilterBestPoints(const ORBMatchProcessParam &param, std::vector<MatchResult> &candidates);
    KRetCode FilterDuplicatePoints(std::vector<MatchResult> &candidates);

    KRetCode RansacEstimationFov(orb::PairSet &pairs, float hMatrix[9], const orb::RansacSettings &settings,
                                 uint8_t *scratch);
    KRetCode RefineHomography(orb::PairSet &pairs, float hMatrix[9], uint8_t *scratch);

    using EvaDeleter = std::function<void(void *)>;

    ORBExtractMatchInitParam initParam;
    uint64_t descriptorSize;
    uint64_t halfPatchSize;
    std::unique_ptr<int32_t[]> orientationValueMaxX;
    bool initialized;
    std::unique_ptr<void, EvaDeleter> evaSession;
    std::unique_ptr<void, EvaDeleter> fpxHandle;
    evaImage *evaIMG;
    evaFpxOutput fpxOutput;
    evaFpxOutBuffReq sFpxOutBuffReq;
    EvaDeleter deleteEVASessionFunc;
    EvaDeleter deleteEVAFpxHandleFunc;

    // Working buffers of the match call, kept across frames.
    std::vector<MatchResult> matchCandidates;
    std::vector<orb::OrbPoint> pairTarget;
    std::vector<orb::OrbPoint> pairFixed;
    std::vector<uint8_t> ransacScratch;

private:
    std::vector<uint64_t> mCorners;  // sorted copy of the extractor's output
    std::vector<uint32_t> mOrder;     // points in row order for the descriptors
    std::vector<uint32_t> mRowCount;  // counting sort of the points by row
};
