/*
 * Aligns each frame with its predecessor so that the two can be compared at half resolution.
 * Process extracts ORB features from the full-size image, halves the image into preFrameDs,
 * matches the features against those kept from the previous registered frame, and warps the half
 * image with the resulting homography into warpImg. Pixels the warp could not cover are then
 * filled from the previous image, and the matched points update the common region in the shared
 * metadata. The engine and its buffers are created by the first Process call that is not bypassed,
 * since they need a frame's size, and live until Reset or DeInit. A bypassed frame skips the
 * engine and publishes the plain half image in both places.
 */
#include "algo/regis/ModRegis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "infra/dump/DumpUtils.h"
#include "infra/log/Log.h"
#include "infra/safe/SecureFunc.h"
#include "infra/timer/Timer.h"
#include "qomod_platform/fault.h"
#include "utils/Utils.h"

#undef LOG_TAG
#define LOG_TAG "ModRegis"

namespace QOCF {

namespace {

// A timed step: a trace section and a microsecond timer under one label; the
// timer prints only when the step reports success.
class TimedStep {
public:
    explicit TimedStep(const char *label) : mTrace(label), mTimer("ModRegis") { mTimer.Start(label); }
    void Done() { mTimer.Stop(); }

private:
    Vex::ScopedTrace mTrace;
    Vex::Timer mTimer;
};

// These sizes serve both the allocations and the reference copy at the end of Process, so the
// current and the reference buffers must keep the same capacity.
constexpr size_t kPointBytes = ModRegis::kMaxFeaturePointNum * sizeof(FeaturePointInfo);
constexpr size_t kDescriptorBytes = ModRegis::kMaxFeaturePointNum * ORB_DESCRIPTOR_BYTES;
constexpr size_t kMatchBytes = ModRegis::kMaxMatchResultNum * sizeof(MatchResult);

// The two null pointers matter beyond tidiness: MallocBuff allocates a buffer only where the
// record still holds null.
void InitExtractParam(ORBExtractProcessParam &p)
{
    p.featurePointInfos = nullptr;
    p.descriptors = nullptr;
    p.featurePointNum = 0;
    p.needFeaturePointNum = ModRegis::kMaxFeaturePointNum;
    p.img = nullptr;
    p.width = 0;
    p.height = 0;
    p.stride = 0;
    p.sliceHeight = 0;
    p.enableHEQ = 1;
    p.enableGaussBlur = 0;
    p.enableFpx = 1;
}

// The fault name lets a test force the null return of one particular allocation. The memory is not
// initialised, and the caller must give it back with std::free.
template <typename T>
T *Alloc(const char *fault, size_t bytes)
{
    if (QOMOD_FAULT(fault)) {
        return nullptr;
    }
    return static_cast<T *>(std::malloc(bytes));
}

} // namespace

ModRegis::ModRegis(MetaData *metaData) : ModBase(metaData)
{
    mInitParam.imageFormat = ORB_IMAGE_FORMAT_GRAY;
    mInitParam.featurePointType = 0;
    mInitParam.maxFeaturePointNum = kMaxFeaturePointNum;
    mInitParam.enableDescriptorCalculate = 1;
    mInitParam.descriptorType = 0;
    mInitParam.matchConfig.descriptorType = 0;
    mInitParam.maxMatchResultNum = kMaxMatchResultNum;
    InitExtractParam(mRefExtractProcessParam);
    InitExtractParam(mCurExtractProcessParam);
    mMatchProcessParam.needFeaturePointPairNum = kMaxMatchResultNum;
    mMatchProcessParam.enablePriorHMatrixMatchOpt = 1;
    mMatchProcessParam.enableBidirectionalMatchOpt = 1;
    mMatchProcessParam.enableRANSACOpt = 1;
    mMatchProcessParam.enableHMatrixCalculate = 1;
    QLOGD_FN("ModRegis", "Enter ModRegis");
}

ModRegis::~ModRegis()
{
    QLOGD_FN("~ModRegis", "Enter ModRegis");
}

// Creates nothing yet: the engine is sized from a frame, which ActualInit reads during Process.
KRetCode ModRegis::Init()
{
    QLOGD("Enter ModRegis::Init");
    return RC_OK;
}

// Engine, buffers and reference features all survive this call; Reset is the one that releases
// them.
KRetCode ModRegis::ResetState()
{
    QLOGD("Enter ModRegis::ResetState");
    return RC_OK;
}

// Each buffer is allocated only if its record pointer is null, so a repeated call keeps what
// exists. Every pointer is stored twice: in mOwned, from which FreeBuff releases it, and in the
// packed record handed to the engine. The two must be set and cleared together.
KRetCode ModRegis::MallocBuff()
{
    QLOGD("MallocBuff ENTER");
    // The records are packed: their pointer members are read and written
    // by value, never through a pointer to the member.
    if (mRefExtractProcessParam.featurePointInfos == nullptr) {
        FeaturePointInfo *p = Alloc<FeaturePointInfo>("malloc.refFeaturePointInfos", kPointBytes);
        if (p == nullptr) {
            QLOGE("mRefExtractProcessParam.featurePointInfos malloc failed.");
            return RC_Error;
        }
        mOwned.refPoints = p;
        mRefExtractProcessParam.featurePointInfos = p;
    }
    if (mRefExtractProcessParam.descriptors == nullptr) {
        uint8_t *p = Alloc<uint8_t>("malloc.refDescriptors", kDescriptorBytes);
        if (p == nullptr) {
            QLOGE("mRefExtractProcessParam.descriptors malloc failed.");
            FreeBuff();
            return RC_Error;
        }
        mOwned.refDescriptors = p;
        mRefExtractProcessParam.descriptors = p;
    }
    if (mCurExtractProcessParam.featurePointInfos == nullptr) {
        FeaturePointInfo *p = Alloc<FeaturePointInfo>("malloc.curFeaturePointInfos", kPointBytes);
        if (p == nullptr) {
            QLOGE("mCurExtractProcessParam.featurePointInfos malloc failed.");
            FreeBuff();
            return RC_Error;
        }
        mOwned.curPoints = p;
        mCurExtractProcessParam.featurePointInfos = p;
    }
    if (mCurExtractProcessParam.descriptors == nullptr) {
        uint8_t *p = Alloc<uint8_t>("malloc.curDescriptors", kDescriptorBytes);
        if (p == nullptr) {
            QLOGE("mCurExtractProcessParam.descriptors malloc failed.");
            FreeBuff();
            return RC_Error;
        }
        mOwned.curDescriptors = p;
        mCurExtractProcessParam.descriptors = p;
    }
    if (mMatchProcessParam.matchResults == nullptr) {
        MatchResult *p = Alloc<MatchResult>("malloc.matchResults", kMatchBytes);
        if (p == nullptr) {
            QLOGE("mMatchProcessParam.matchResults malloc failed.");
            FreeBuff();
            return RC_Error;
        }
        mOwned.matchResults = p;
        mMatchProcessParam.matchResults = p;
    }
    return RC_OK;
}

// Can be called at any time and more than once, because free accepts null and every pointer is
// cleared afterwards. ActualInit relies on this when MallocBuff has already cleaned up after
// itself. Clearing the record pointers is also what makes the next MallocBuff allocate again.
KRetCode ModRegis::FreeBuff()
{
    QLOGD("FreeBuff ENTER");
    std::free(mOwned.refPoints);
    mOwned.refPoints = nullptr;
    mRefExtractProcessParam.featurePointInfos = nullptr;
    std::free(mOwned.refDescriptors);
    mOwned.refDescriptors = nullptr;
    mRefExtractProcessParam.descriptors = nullptr;
    std::free(mOwned.curPoints);
    mOwned.curPoints = nullptr;
    mCurExtractProcessParam.featurePointInfos = nullptr;
    std::free(mOwned.curDescriptors);
    mOwned.curDescriptors = nullptr;
    mCurExtractProcessParam.descriptors = nullptr;
    std::free(mOwned.matchResults);
    mOwned.matchResults = nullptr;
    mMatchProcessParam.matchResults = nullptr;
    return RC_OK;
}

// Builds the engine for the size of the current frame, then the buffers. The caller must have
// checked that img is not null. isRegisInit is raised only when both parts succeeded, so after a
// failure the next frame that needs the engine tries again from the start.
KRetCode ModRegis::ActualInit()
{
    QLOGD("ORBExtractMatchAlgoInit FIRST");
    const MotionObjDetImage *img = mMetaData->img;
    mInitParam.width = static_cast<uint32_t>(img->width);
    mInitParam.height = static_cast<uint32_t>(img->height);
    mInitParam.stride = static_cast<uint32_t>(img->width);
    mInitParam.sliceHeight = static_cast<uint32_t>(img->height);
    mInitParam.imageFormat = ORB_IMAGE_FORMAT_GRAY;
    mInitParam.featurePointType = 0;
    mInitParam.maxFeaturePointNum = kMaxFeaturePointNum;
    mInitParam.enableDescriptorCalculate = 1;
    mInitParam.descriptorType = 0;
    mInitParam.matchConfig.descriptorType = 0;
    mInitParam.maxMatchResultNum = kMaxMatchResultNum;
    {
        TimedStep step("ORBExtractMatchAlgoInit");
        if (ORBExtractMatchAlgoInit(&mHandle, &mInitParam, sizeof(ORBExtractMatchInitParam)) != RC_OK) {
            QLOGE("ORBExtractMatchAlgoInit failed");
            return RC_Error;
        }
        step.Done();
    }
    if (MallocBuff() != RC_OK) {
        QLOGE("MallocBuff failed.");
        // The flag is still false here, so ReleaseEngine would return early and never close this
        // handle; it has to be closed on the spot.
        if (ORBExtractMatchAlgoDeinit(&mHandle) != RC_OK) {
            QLOGE("ORBExtractMatchAlgoDeinit failed");
        }
        FreeBuff();
        return RC_Error;
    }
    isRegisInit = true;
    return RC_OK;
}

// Halves the frame straight into warpImg and copies the result to preFrameDs, so both hold the
// same unwarped image, while prevToCur stays the identity Process has just set. A 640 x 480 frame
// gives 320 x 240, or 76800 bytes. Relies on the checks of Process for the image pointer and for
// both capacities; state is used for the log alone.
KRetCode ModRegis::ByPass(int32_t state)
{
    QLOGD_FN("Process", "ByPass Mod Registration, camera state is : %d", state);
    TimedStep bypass("__ByPassRegis__");
    const MotionObjDetImage *img = mMetaData->img;
    const int32_t dsW = img->width / 2;
    const int32_t dsH = img->height / 2;
    {
        TimedStep step("__AvgDownSample2x__");
        if (Utils::AvgDownSample2x(img->data, mMetaData->warpImg.data, img->width, img->height, img->strideWidth, dsW,
                                   dsH) != RC_OK) {
            QLOGE_FN("Process", "AvgDownSample2x failed.");
            return RC_Error;
        }
        step.Done();
    }
    // Set before the copy below, which takes its length from this field. Widening the first factor
    // makes the product 64-bit.
    mMetaData->warpImg.size = static_cast<uint64_t>(dsW) * dsH;
    if (memcpy_s(mMetaData->preFrameDs.data, mMetaData->preFrameDs.capacity, mMetaData->warpImg.data,
                 mMetaData->warpImg.size) != 0) {
        QLOGE_FN("Process", "memcpy_s failed");
        return RC_Error;
    }
    // The motion stage keeps this image as the previous frame by its size:
    // left unset when registration is bypassed from the first frame on, that
    // copy failed and every frame returned an error.
    mMetaData->preFrameDs.size = mMetaData->warpImg.size;
    bypass.Done();
    return RC_OK;
}

// The order of steps carries the state from frame to frame: the current features are matched
// against the reference set first and replace it only at the end. An error in any earlier step
// therefore leaves the reference set as it was.
KRetCode ModRegis::Process()
{
    TimedStep whole("__ModRegis__");
    MetaData *md = mMetaData;
    QLOGD("Enter ModRegis::Process");
    QLOGD("metaData->cameraState : %d, metaData->preCameraState = %d", md->cameraState, md->preCameraState);
    // Until a match of this frame says otherwise, the frames share one geometry.
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(md->prevToCur, identity, sizeof(identity));

    const MotionObjDetImage *img = md->img;
    if (img == nullptr || img->data == nullptr) {
        QLOGE("metaData->img = %p.", static_cast<const void *>(img));
        return RC_Error;
    }
    const int32_t W = img->width;
    const int32_t H = img->height;
    const int32_t dsW = W / 2;
    const int32_t dsH = H / 2;
    // Both half-resolution images are written in full: refuse a frame whose
    // half size does not fit the buffers the frame allocated for them.
    const uint64_t dsBytes = static_cast<uint64_t>(std::max(dsW, 0)) * static_cast<uint64_t>(std::max(dsH, 0));
    // The sign tests are needed besides the capacity tests: a width of -2 is clamped to a half
    // image of 0 bytes, which would fit any buffer.
    if (W <= 0 || H <= 0 || dsBytes > md->warpImg.capacity || dsBytes > md->preFrameDs.capacity) {
        QLOGE("width = %d, height = %d: half image of %llu bytes, warpImg.capacity = %llu, preFrameDs.capacity = %llu",
              W, H, static_cast<unsigned long long>(dsBytes), static_cast<unsigned long long>(md->warpImg.capacity),
              static_cast<unsigned long long>(md->preFrameDs.capacity));
        return RC_Error;
    }

    // Without the explicit flag, both the current and the previous camera state must be 2; one of
    // them alone still goes through registration.
    if (md->byPassRegis != 0 || (md->cameraState == 2 && md->preCameraState == 2)) {
        KRetCode ret = ByPass(md->byPassRegis != 0 ? md->preCameraState : 2);
        if (ret == RC_OK) {
            whole.Done();
        }
        return ret;
    }

    // The short circuit runs ActualInit only while no engine exists, so the first frame that is
    // not bypassed bears the cost of creating it.
    if (!isRegisInit && ActualInit() != RC_OK) {
        QLOGE("ActualInit failed");
        return RC_Error;
    }
    QLOGD("isOfInit %d, mCurExtractProcessParam.featurePointInfos = %p, mCurExtractProcessParam.descriptors = %p.",
          isRegisInit ? 1 : 0, static_cast<void *>(mCurExtractProcessParam.featurePointInfos),
          static_cast<void *>(mCurExtractProcessParam.descriptors));

    mCurExtractProcessParam.needFeaturePointNum = kMaxFeaturePointNum;
    mCurExtractProcessParam.img = img->data;
    mCurExtractProcessParam.width = static_cast<uint32_t>(W);
    mCurExtractProcessParam.height = static_cast<uint32_t>(H);
    mCurExtractProcessParam.stride = static_cast<uint32_t>(W);
    mCurExtractProcessParam.sliceHeight = static_cast<uint32_t>(H);
    mCurExtractProcessParam.enableHEQ = 1;
    mCurExtractProcessParam.enableGaussBlur = 0;
    mCurExtractProcessParam.enableFpx = 1;
    {
        TimedStep step("__ORBExtractAlgoProcess__");
        if (ORBExtractAlgoProcess(mHandle, &mCurExtractProcessParam, sizeof(ORBExtractProcessParam)) != RC_OK) {
            QLOGE("ORBExtractAlgoProcess failed.");
            return RC_Error;
        }
        step.Done();
    }

    {
        TimedStep step("__AvgDownSample2x__");
        // Despite its name, preFrameDs receives the current frame here. It is the input of the
        // warp below.
        if (Utils::AvgDownSample2x(img->data, md->preFrameDs.data, W, H, img->strideWidth, dsW, dsH) != RC_OK) {
            QLOGE("AvgDownSample2x failed.");
            return RC_Error;
        }
        step.Done();
    }
    md->preFrameDs.size = dsBytes;

    // The first frame has nothing to match against: it is extracted, halved and stored as
    // reference, while warpImg is not written and prevToCur stays the identity.
    if (!md->firstFrame) {
        mMatchProcessParam.needFeaturePointPairNum = kMaxMatchResultNum;
        mMatchProcessParam.enablePriorHMatrixMatchOpt = 1;
        mMatchProcessParam.enableBidirectionalMatchOpt = 1;
        mMatchProcessParam.enableRANSACOpt = 1;
        mMatchProcessParam.enableHMatrixCalculate = 1;
        // Target is the previous frame and fixed the current one. This choice gives the homography
        // its direction, previous to current, and makes the target points read in
        // UpdateCommonRegion previous-frame coordinates. Swapping the two would invert both.
        mMatchProcessParam.targetFeaturePointInfos = mRefExtractProcessParam.featurePointInfos;
        mMatchProcessParam.targetDescriptors = mRefExtractProcessParam.descriptors;
        mMatchProcessParam.targetFeaturePointNum = mRefExtractProcessParam.featurePointNum;
        mMatchProcessParam.fixedFeaturePointInfos = mCurExtractProcessParam.featurePointInfos;
        mMatchProcessParam.fixedDescriptors = mCurExtractProcessParam.descriptors;
        mMatchProcessParam.fixedFeaturePointNum = mCurExtractProcessParam.featurePointNum;
        {
            TimedStep step("__ORBMatchAlgoProcess__");
            if (ORBMatchAlgoProcess(mHandle, &mMatchProcessParam, sizeof(ORBMatchProcessParam)) != RC_OK) {
                QLOGE("ORBMatchAlgoProcess failed .");
                return RC_Error;
            }
            step.Done();
        }

        // The homography maps full-resolution points of the previous frame
        // onto the current one; the images warped here are half the size.
        // With S = diag(1/2, 1/2, 1) the half-resolution matrix is S H S^-1:
        // translation halved, the two perspective terms doubled.
        // (Both records are packed: the matrices are copied, not addressed.)
        float h[9];
        std::memcpy(h, mMatchProcessParam.hMatrix, sizeof(h));
        // The metadata gets the full-resolution matrix; the rescaled one below is for the
        // half-size images alone.
        std::memcpy(md->prevToCur, h, sizeof(h));
        // For example, a shift of 10 pixels becomes 5. A perspective term of 0.001 becomes 0.002,
        // so that x = 100 at full size and x = 50 at half size both contribute 0.1 to the
        // denominator.
        const float hw[9] = {h[0], h[1], h[2] * 0.5f, h[3], h[4], h[5] * 0.5f, h[6] * 2.0f, h[7] * 2.0f, h[8]};
        std::memcpy(mWarpProcessParam.hMatrix, hw, sizeof(hw));
        // The current half image goes in and comes out in the geometry of the previous frame: each
        // output pixel takes its value from the place in the current frame to which the matrix
        // maps it.
        mWarpProcessParam.inputImg = md->preFrameDs.data;
        mWarpProcessParam.width = static_cast<uint32_t>(dsW);
        mWarpProcessParam.height = static_cast<uint32_t>(dsH);
        mWarpProcessParam.channels = 1;
        mWarpProcessParam.outputImg = md->warpImg.data;
        {
            TimedStep step("__ORBWarpAlgoProcess__");
            if (ORBWarpAlgoProcess(mHandle, &mWarpProcessParam, sizeof(ORBWarpProcessParam)) != RC_OK) {
                QLOGE("ORBWarpAlgoProcess failed.");
                return RC_Error;
            }
            step.Done();
        }
        md->warpImg.size = dsBytes;
        // Has to follow the warp, whose zeros it looks for, and needs the half-resolution matrix
        // the warp used. The dump below thus shows the filled image.
        FillUncoveredFromPrevious(hw, dsW, dsH);
        if (md->enableSaveWarpDump != 0) {
            std::string dir = Vex::DumpDir("warp");
            (void)Vex::SaveBuffToFile(dir.c_str(), md->warpImg.data, static_cast<uint32_t>(dsH),
                                      static_cast<uint32_t>(dsW), md->warpImg.size);
        }
        if (UpdateCommonRegion() != RC_OK) {
            QLOGE("UpdateCommonRegion failed.");
            return RC_Error;
        }
    }

    // The points are drawn into the frame itself, so this must stay after extraction and halving;
    // otherwise the marks would enter the features and the half image.
    if (md->enableDumpDrawOrb != 0) {
        // A capacity of 0 counts as not given, and the image size bounds the drawing instead.
        const uint64_t frameBytes = img->capacity != 0 ? img->capacity : img->size;
        for (uint32_t i = 0; i < mCurExtractProcessParam.featurePointNum; ++i) {
            const FeaturePointInfo &p = mCurExtractProcessParam.featurePointInfos[i];
            Vex::DrawPoint(img->data, frameBytes, W, H, static_cast<int>(p.x), static_cast<int>(p.y), 255, 0, 0);
        }
    }

    // Runs for the first frame too, which gives the second one its reference. The full capacity is
    // copied whatever the number of points found; featurePointNum, set below, tells how many
    // entries are valid.
    if (memcpy_s(mRefExtractProcessParam.featurePointInfos, kPointBytes, mCurExtractProcessParam.featurePointInfos,
                 kPointBytes) != 0 ||
        memcpy_s(mRefExtractProcessParam.descriptors, kDescriptorBytes, mCurExtractProcessParam.descriptors,
                 kDescriptorBytes) != 0) {
        QLOGE("memcpy_s failed");
        return RC_Error;
    }
    mRefExtractProcessParam.featurePointNum = mCurExtractProcessParam.featurePointNum;
    whole.Done();
    return RC_OK;
}

// The warp leaves 0 where the current frame does not cover the previous one
// (the strip the camera moved away from). Against the previous image that
// strip is a strong false edge: the flow over it reaches tens of pixels, lifts
// the flow threshold of the frame above the real objects and yields boxes
// along the border. Those pixels take the previous image's value instead, so
// the region the two frames do not share shows no motion. The test is the
// warp's own mapping and rounding, in the same single-precision steps.
void ModRegis::FillUncoveredFromPrevious(const float *h, int32_t dsW, int32_t dsH)
{
    MetaData *md = mMetaData;
    const uint8_t *prev = md->preFrame.data;
    uint8_t *out = md->warpImg.data;
    const uint64_t bytes = static_cast<uint64_t>(dsW) * static_cast<uint64_t>(dsH);
    // Without a previous image of exactly this half size there is nothing to fill from, and the
    // zeros of the warp stay.
    if (prev == nullptr || out == nullptr || md->preFrame.width != dsW || md->preFrame.height != dsH ||
        md->preFrame.capacity < bytes || md->warpImg.capacity < bytes) {
        return;
    }
    const float maxU = static_cast<float>(dsW - 1), maxV = static_cast<float>(dsH - 1);
    for (int32_t y = 0; y < dsH; ++y) {
        const float fy = static_cast<float>(y);
        uint8_t *row = out + static_cast<size_t>(y) * dsW;
        const uint8_t *prevRow = prev + static_cast<size_t>(y) * dsW;
        for (int32_t x = 0; x < dsW; ++x) {
            // Outside pixels are 0; anything else was copied. Eight bytes
            // without a 0 are passed over at once.
            if (x + 8 <= dsW && (x & 7) == 0) {
                uint64_t word;
                std::memcpy(&word, row + x, sizeof(word));
                // The expression is nonzero exactly when some byte is 0. A 0x00 byte wraps to 0xFF
                // and keeps its top bit, while 0x80 becomes 0x7F and 0x01 becomes 0x00, which both
                // drop out.
                if (((word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull) == 0) {
                    // Seven, because the loop's own increment adds the eighth.
                    x += 7;
                    continue;
                }
            }
            // A 0 is only a candidate: a black pixel that the current frame does cover maps inside
            // the image below and is kept.
            if (row[x] != 0) {
                continue;
            }
            const float fx = static_cast<float>(x);
            // The constant 1 stands in the place of h[8], so the matrix must be scaled to have 1
            // there.
            const float w = 1.0f / (h[6] * fx + h[7] * fy + 1.0f);
            float u = w * (h[2] + (h[0] * fx + h[1] * fy));
            float v = w * (h[5] + (h[3] * fx + h[4] * fy));
            // Rounds to the nearest integer, halves away from zero. With a width of 320, u = -0.4
            // gives 0 and 319.4 gives 319, both inside; -0.5 gives -1 and 319.5 gives 320, both
            // outside.
            u = std::trunc(u > 0.0f ? u + 0.5f : u - 0.5f);
            v = std::trunc(v > 0.0f ? v + 0.5f : v - 0.5f);
            // Written as a negated range test so that a NaN, possible when the denominator is 0,
            // counts as outside; the direct comparisons with < and > would let it pass as inside.
            if (!(u >= 0.0f && u <= maxU && v >= 0.0f && v <= maxV)) {
                row[x] = prevRow[x];
            }
        }
    }
}

// Widens the region in the metadata to take in the matched previous-frame points, then trims its
// size to a multiple of 4 across and 8 down. The limits are not reset here, so they grow from
// whatever values they hold on entry; with no matches only the trimming applies.
KRetCode ModRegis::UpdateCommonRegion()
{
    if (mMatchProcessParam.matchResults == nullptr) {
        QLOGE("mMatchProcessParam.matchResults : %p.", static_cast<void *>(mMatchProcessParam.matchResults));
        return RC_Error;
    }
    MetaData *md = mMetaData;
    const uint64_t found = mMatchProcessParam.matchResultNum;  // by value: packed record
    // The reported count is capped at the number of entries matchResults was allocated for.
    const uint64_t n = std::min<uint64_t>(found, kMaxMatchResultNum);
    for (uint64_t i = 0; i < n; ++i) {
        const FeaturePointInfo &p = mMatchProcessParam.matchResults[i].targetFeaturePointInfo;
        const int32_t x = static_cast<int32_t>(p.x);
        const int32_t y = static_cast<int32_t>(p.y);
        md->commonRegionXMin = std::min(md->commonRegionXMin, x);
        md->commonRegionYMin = std::min(md->commonRegionYMin, y);
        md->commonRegionXMax = std::max(md->commonRegionXMax, x);
        md->commonRegionYMax = std::max(md->commonRegionYMax, y);
    }
    // Integer division truncates toward zero, as the widths must.
    const int64_t w = (static_cast<int64_t>(md->commonRegionXMax) - md->commonRegionXMin) / 4 * 4;
    // The minimum corner stays and the maximum moves in. With x from 10 to 117 the width 107
    // becomes 104 and the maximum 114; with y from 5 to 100 the height 95 becomes 88 and the
    // maximum 93. The 64-bit difference cannot overflow even for limits at the ends of the int32
    // range.
    const int64_t h = (static_cast<int64_t>(md->commonRegionYMax) - md->commonRegionYMin) / 8 * 8;
    md->commonRegionXMax = static_cast<int32_t>(md->commonRegionXMin + w);
    md->commonRegionYMax = static_cast<int32_t>(md->commonRegionYMin + h);
    QLOGD("metaData->commonRegionXMin = %d, metaData->commonRegionYMin = %d, w = %d, h = %d.", md->commonRegionXMin,
          md->commonRegionYMin, static_cast<int>(w), static_cast<int>(h));
    return RC_OK;
}

// Shared by Reset and DeInit; fn only names the caller in the log. Without an engine it succeeds
// at once, so it may be called before any frame or twice in a row.
KRetCode ModRegis::ReleaseEngine(const char *fn)
{
    if (!isRegisInit) {
        return RC_OK;
    }
    FreeBuff();
    if (ORBExtractMatchAlgoDeinit(&mHandle) != RC_OK) {
        QLOGE_FN(fn, "ORBExtractMatchAlgoDeinit failed");
        return RC_Error;
    }
    // With the flag down, the next Process that is not bypassed creates a new engine.
    isRegisInit = false;
    return RC_OK;
}

// Gives up the engine and all five buffers, so the stage can go on with frames of another size:
// the next engine is built from the frame it meets first.
KRetCode ModRegis::Reset()
{
    QLOGD("Enter ModRegis::Reset");
    return ReleaseEngine("Reset");
}

KRetCode ModRegis::DeInit()
{
    QLOGD("Enter ModRegis::DeInit");
    return ReleaseEngine("DeInit");
}

} // namespace QOCF
