/*
 * Wraps the engine's calls for tests. An Engine initialises a handle, Extract fills a Frame from
 * an image, and MatchParam turns two frames into a request that the caller passes to the matcher.
 * Parameter structs are zeroed before use, so fields not set here are 0. Check rc before using the
 * handle.
 */
#pragma once

#include <cstring>
#include <vector>

#include "algo/regis/orb/ORBExtractMatch.h"

namespace orbtest {

inline ORBExtractMatchInitParam DefaultInit(uint32_t w = 640, uint32_t h = 480)
{
    ORBExtractMatchInitParam p;
    std::memset(&p, 0, sizeof(p));
    p.width = w;
    p.height = h;
    p.stride = w;
    p.sliceHeight = h;
    p.imageFormat = ORB_IMAGE_FORMAT_GRAY;
    p.maxFeaturePointNum = 512;
    p.enableDescriptorCalculate = 1;
    p.maxMatchResultNum = 512;
    return p;
}

// Owns an engine handle for the length of a test.
struct Engine {
    explicit Engine(uint32_t w = 640, uint32_t h = 480)
    {
        ORBExtractMatchInitParam p = DefaultInit(w, h);
        rc = ORBExtractMatchAlgoInit(&handle, &p, sizeof(p));
    }
    ~Engine()
    {
        if (handle != nullptr) {
            ORBExtractMatchAlgoDeinit(&handle);
        }
    }
    ORBExtractMatchHandle *handle = nullptr;
    KRetCode rc = RC_Error;
};

// Points and descriptors of one frame.
struct Frame {
    std::vector<FeaturePointInfo> points = std::vector<FeaturePointInfo>(1024);
    // Descriptors take 64 bytes each, so point i has its descriptor at byte i * 64.
    std::vector<uint8_t> desc = std::vector<uint8_t>(1024 * 64);
    uint32_t num = 0;
};

// Expects rows packed without padding, as stride is set to w. Keep need within the 1024 entries a
// Frame holds.
inline KRetCode Extract(ORBExtractMatchHandle *h, uint8_t *img, uint32_t w, uint32_t hgt, Frame &f,
                        uint32_t need = 512, uint8_t heq = 1)
{
    ORBExtractProcessParam p;
    std::memset(&p, 0, sizeof(p));
    p.featurePointInfos = f.points.data();
    p.descriptors = f.desc.data();
    p.needFeaturePointNum = need;
    p.img = img;
    p.width = w;
    p.height = hgt;
    p.stride = w;
    p.sliceHeight = hgt;
    p.enableHEQ = heq;
    p.enableFpx = 1;
    KRetCode rc = ORBExtractAlgoProcess(h, &p, sizeof(p));
    f.num = p.featurePointNum;
    return rc;
}

// The result points into both frames and results, so they must outlive it and not be resized. Fill
// the frames first, since their counts are copied here.
inline ORBMatchProcessParam MatchParam(Frame &target, Frame &fixed, std::vector<MatchResult> &results)
{
    ORBMatchProcessParam p;
    std::memset(&p, 0, sizeof(p));
    results.assign(1024, MatchResult{});
    p.matchResults = results.data();
    p.needFeaturePointPairNum = 512;
    p.fixedFeaturePointInfos = fixed.points.data();
    p.fixedDescriptors = fixed.desc.data();
    p.fixedFeaturePointNum = fixed.num;
    p.targetFeaturePointInfos = target.points.data();
    p.targetDescriptors = target.desc.data();
    p.targetFeaturePointNum = target.num;
    return p;
}

} // namespace orbtest
