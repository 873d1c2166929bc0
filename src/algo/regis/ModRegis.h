#pragma once

// The registration stage: ORB points of the current frame are matched with
// those kept from the previous frame, and the current half-resolution image
// is warped into the previous frame's geometry, cancelling the camera's own
// motion. Also keeps the common region of the matched points.

#include "algo/ModBase.h"
#include "algo/regis/orb/ORBExtractMatch.h"

namespace QOCF {

class ModRegis : public ModBase {
public:
    explicit ModRegis(MetaData *metaData);
    ~ModRegis() override;

    KRetCode Init() override;
    KRetCode Process() override;
    KRetCode Reset() override;
    KRetCode ResetState() override;
    KRetCode DeInit() override;

    KRetCode ActualInit();
    KRetCode MallocBuff();
    KRetCode FreeBuff();
    // Folds the target points of the last match into the common region.
    KRetCode UpdateCommonRegion();

    static constexpr uint32_t kMaxFeaturePointNum = 512;
    static constexpr uint32_t kMaxMatchResultNum = 512;

    // Read access for tests and tools.
    bool IsRegisInit() const { return isRegisInit; }
    const ORBMatchProcessParam &MatchParam() const { return mMatchProcessParam; }
    ORBMatchProcessParam &MatchParam() { return mMatchProcessParam; }
    const ORBWarpProcessParam &WarpParam() const { return mWarpProcessParam; }
    const ORBExtractProcessParam &CurExtractParam() const { return mCurExtractProcessParam; }
    const ORBExtractProcessParam &RefExtractParam() const { return mRefExtractProcessParam; }

private:
    void FillUncoveredFromPrevious(const float *h, int32_t dsW, int32_t dsH);
    KRetCode ByPass(int32_t state);
    KRetCode ReleaseEngine(const char *fn);

    ORBExtractMatchHandle *mHandle = nullptr;
    ORBExtractMatchInitParam mInitParam{};
    ORBExtractProcessParam mRefExtractProcessParam{};
    ORBExtractProcessParam mCurExtractProcessParam{};
    ORBMatchProcessParam mMatchProcessParam{};
    ORBWarpProcessParam mWarpProcessParam{};
    // The records above are packed, so their pointers sit at unaligned
    // offsets where leak checkers do not look; the stage keeps the buffers
    // it allocates here as well, on natural boundaries, and frees them from here.
    struct OwnedBuffers {
        FeaturePointInfo *refPoints = nullptr;
        uint8_t *refDescriptors = nullptr;
        FeaturePointInfo *curPoints = nullptr;
        uint8_t *curDescriptors = nullptr;
        MatchResult *matchResults = nullptr;
    } mOwned;
    bool isRegisInit = false;
};

} // namespace QOCF
