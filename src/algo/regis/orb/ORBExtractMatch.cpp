// The five entry points of the ORB engine.

#include "ORBExtractMatch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "ORBExtractMatchHandle.h"
#include "OrbWarp.h"
#include "infra/log/Log.h"
#include "infra/safe/SecureFunc.h"
#include "infra/timer/Timer.h"
#include "interface/RetCode.h"

#undef LOG_TAG
#define LOG_TAG "OrbExtractMatchPipeline"

namespace {

// Count reported when corner detection is switched off, before it is capped by the caller's
// needFeaturePointNum.
constexpr uint32_t kBypassFeaturePointNum = 120;
// Row-major 3x3 identity, handed out as the homography when there are too few pairs to estimate
// one: a warp with it takes each pixel from its own position.
constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A timer and trace section around one step; the line prints only when the
// step calls Done().
class Step {
public:
    // The members start in declaration order, trace before timer, so the trace section encloses
    // the timed span. A step that fails returns from the function without Done() and so leaves no
    // time line.
    explicit Step(const char *label) : mTrace(label), mTimer("OrbExtractMatchPipeline") { mTimer.Start(label); }
    void Done() { mTimer.Stop(); }

private:
    Vex::ScopedTrace mTrace;
    Vex::Timer mTimer;
};

// Runs before anything is allocated, so a rejected record costs nothing to undo. Sizes have only
// upper bounds here: a zero width, height or point count passes.
bool CheckInitParam(const ORBExtractMatchInitParam &p)
{
    // Stride and slice height may exceed the visible size but never fall below it: width 1900 with
    // stride 1920 passes, width 1920 with stride 1900 is refused.
    if (p.width > ORB_MAX_WIDTH || p.height > ORB_MAX_HEIGHT || p.stride < p.width || p.sliceHeight < p.height) {
        QLOGE("width = %u, height = %u, stride = %u, sliceHeight = %u", p.width, p.height, p.stride, p.sliceHeight);
        return false;
    }
    if (p.maxFeaturePointNum > ORB_MAX_FEATURE_POINTS) {
        QLOGE("maxFeaturePointNum = %d", static_cast<int>(p.maxFeaturePointNum));
        return false;
    }
    QLOGD("featurePointType = %d, maxFeaturePointNum = %u, enableDescriptorCalculate = %d, descriptorType = %d",
          static_cast<int>(p.featurePointType), p.maxFeaturePointNum, p.enableDescriptorCalculate,
          static_cast<int>(p.descriptorType));
    // The record carries the descriptor type twice, once for extraction and once for matching.
    // They must agree, since the matcher compares descriptors that the extraction produced.
    if (p.matchConfig.descriptorType != p.descriptorType || p.maxMatchResultNum > ORB_MAX_MATCH_RESULTS) {
        QLOGE("matchConfig.descriptorType = %d, maxMatchResultNum = %u", static_cast<int>(p.matchConfig.descriptorType),
              p.maxMatchResultNum);
        return false;
    }
    QLOGD("matchConfig.descriptorType = %d, maxMatchResultNum = %u", static_cast<int>(p.matchConfig.descriptorType),
          p.maxMatchResultNum);
    return true;
}

// Checks one frame's record against the engine limits and against the choices made at init.
// Nothing in the record is changed, so a refused call leaves the image unfiltered.
bool CheckExtractProcessParam(const ORBExtractMatchHandle &h, const ORBExtractProcessParam &p)
{
    if (p.featurePointInfos == nullptr) {
        QLOGE("featurePointInfos = %p", static_cast<void *>(p.featurePointInfos));
        return false;
    }
    QLOGD("featurePointInfos = %p", static_cast<void *>(p.featurePointInfos));
    // Whether descriptors are wanted is fixed when the handle is created, not per call. A handle
    // made without them accepts a null descriptors pointer.
    if (h.initParam.enableDescriptorCalculate != 0) {
        if (p.descriptors == nullptr) {
            QLOGE("descriptors = %p", static_cast<void *>(p.descriptors));
            return false;
        }
        QLOGD("descriptors = %p", static_cast<void *>(p.descriptors));
    }
    if (p.needFeaturePointNum > ORB_MAX_FEATURE_POINTS) {
        QLOGE("needFeaturePointNum = %u", p.needFeaturePointNum);
        return false;
    }
    QLOGD("needFeaturePointNum = %u", p.needFeaturePointNum);
    // The frame size is checked on each call against the fixed engine limits, not against the size
    // given at init.
    if (p.img == nullptr || p.width > ORB_MAX_WIDTH || p.height > ORB_MAX_HEIGHT || p.width > p.stride ||
        p.height > p.sliceHeight) {
        QLOGE("img = %p, width = %u, height = %u, stride = %u, sliceHeight = %u", static_cast<void *>(p.img), p.width,
              p.height, p.stride, p.sliceHeight);
        return false;
    }
    QLOGD("img = %p, width = %u, height = %u, stride = %u, sliceHeight = %u", static_cast<void *>(p.img), p.width,
          p.height, p.stride, p.sliceHeight);
    return true;
}

// Leaves matchResults unchecked, because ORBMatchAlgoProcess needs that array only once at least
// four pairs have been found. Empty point sets pass too, as long as their pointers are set.
bool CheckMatchProcessParam(const ORBExtractMatchHandle &h, const ORBMatchProcessParam &p)
{
    if (p.needFeaturePointPairNum > h.initParam.maxMatchResultNum) {
        QLOGE("needFeaturePointPairNum = %d, maxFeaturePointPairNum = %u", static_cast<int>(p.needFeaturePointPairNum),
              h.initParam.maxMatchResultNum);
        return false;
    }
    QLOGD("needFeaturePointPairNum = %d, enablePriorHMatrixMatchOpt = %d, enableBidirectionalMatchOpt = %d, "
          "enableRANSACOpt = %d, enableHMatrixCalculate = %d",
          static_cast<int>(p.needFeaturePointPairNum), p.enablePriorHMatrixMatchOpt, p.enableBidirectionalMatchOpt,
          p.enableRANSACOpt, p.enableHMatrixCalculate);
    // The point counts are 64-bit in this record and are compared at that width, so a huge value
    // is refused here and not cut down to a small one first.
    const bool bad = p.fixedFeaturePointInfos == nullptr || p.fixedDescriptors == nullptr ||
                     p.targetFeaturePointInfos == nullptr || p.targetDescriptors == nullptr ||
                     p.fixedFeaturePointNum > ORB_MAX_FEATURE_POINTS || p.targetFeaturePointNum > ORB_MAX_FEATURE_POINTS;
// One argument list for the error line and the debug line, so the two can't drift apart. The
// counts are cast because uint64_t is not unsigned long long on every platform, while %llu expects
// exactly that.
#define QOMOD_ORB_MATCH_ARGS                                                                                     \
    static_cast<void *>(p.fixedFeaturePointInfos), static_cast<void *>(p.fixedDescriptors),                      \
        static_cast<void *>(p.targetFeaturePointInfos), static_cast<void *>(p.targetDescriptors),                \
        static_cast<unsigned long long>(p.fixedFeaturePointNum), static_cast<unsigned long long>(p.targetFeaturePointNum)
    if (bad) {
        QLOGE("fixedFeaturePointInfos = %p, fixedDescriptors = %p, targetFeaturePointInfos = %p, "
              "targetDescriptors= %p, fixedFeaturePointNum = %llu, targetFeaturePointNum = %llu",
              QOMOD_ORB_MATCH_ARGS);
        return false;
    }
    QLOGD("fixedFeaturePointInfos = %p, fixedDescriptors = %p, targetFeaturePointInfos = %p, "
          "targetDescriptors= %p, fixedFeaturePointNum = %llu, targetFeaturePointNum = %llu",
          QOMOD_ORB_MATCH_ARGS);
#undef QOMOD_ORB_MATCH_ARGS
    return true;
}

} // namespace

// Builds the engine in a local pointer and publishes it last: on every failure path *handle keeps
// its former value and the new object is deleted.
KRetCode ORBExtractMatchAlgoInit(ORBExtractMatchHandle **handle, ORBExtractMatchInitParam *param, uint64_t sizeOfParam)
{
    // The size test comes before any field is read, so a caller built with another record layout
    // is turned away before its bytes can be misread.
    if (handle == nullptr || param == nullptr || sizeOfParam != sizeof(ORBExtractMatchInitParam)) {
        QLOGE("handle = %p, param = %p, sizeOfParam = %llu, sizeof(ORBExtractMatchInitParam) = %llu",
              static_cast<void *>(handle), static_cast<void *>(param), static_cast<unsigned long long>(sizeOfParam),
              static_cast<unsigned long long>(sizeof(ORBExtractMatchInitParam)));
        return RC_InvalidArgument;
    }
    if (!CheckInitParam(*param)) {
        QLOGE("CheckInitParam failed, ret = %s", RetCodeToStr(RC_InvalidArgument));
        return RC_InvalidArgument;
    }
    ORBExtractMatchHandle *handleTmp = new (std::nothrow) ORBExtractMatchHandle();
    // nothrow covers the handle's own storage; a buffer the handle still lacks after construction
    // shows as a null orientationValueMaxX. One branch serves both cases, as deleting a null
    // pointer does nothing.
    if (handleTmp == nullptr || handleTmp->orientationValueMaxX == nullptr) {
        QLOGE("new failed!");
        delete handleTmp;
        return RC_NullPointer;
    }
    KRetCode ret = handleTmp->Init(*param);
    if (ret != RC_OK) {
        QLOGE("handleTmp Init failed, ret = %s", RetCodeToStr(ret));
        delete handleTmp;
        return ret;
    }
    // Both outputs are written only here, after the last step that can fail. The caller can size
    // its descriptor buffers from descriptorSize times the number of points.
    param->descriptorSize = handleTmp->descriptorSize;
    *handle = handleTmp;
    QLOGI("ORBExtractMatchAlgoInit successed, *handle =  %p", static_cast<void *>(*handle));
    return RC_OK;
}

KRetCode ORBExtractMatchAlgoDeinit(ORBExtractMatchHandle **handle)
{
    if (handle == nullptr) {
        QLOGE("handle = %p", static_cast<void *>(handle));
        return RC_NullPointer;
    }
    // Deinit nulls the caller's pointer, so a second call with the same variable ends here and
    // frees nothing twice.
    if (*handle == nullptr) {
        QLOGE("*handle = %p", static_cast<void *>(*handle));
        return RC_NullPointer;
    }
    KRetCode ret = RC_OK;
    // A failed release is remembered, not returned at once, so that the delete below still takes
    // place and the caller is never left holding a half-released handle.
    if ((*handle)->Deinit() != RC_OK) {
        QLOGE("ORBExtractMatchAlgoDeinit deinit failed");
        ret = static_cast<KRetCode>(-1);
    }
    delete *handle;
    *handle = nullptr;
    QLOGI("ORBExtractMatchAlgoDeinit successed");
    return ret;
}

// Runs up to four steps in a fixed order: equalise, blur, detect corners, describe them. The
// filters rewrite img in place, so each later step sees the filtered pixels, and a failure midway
// leaves the caller's image already changed.
KRetCode ORBExtractAlgoProcess(ORBExtractMatchHandle *handle, ORBExtractProcessParam *param, uint64_t sizeOfParam)
{
    if (handle == nullptr || param == nullptr || sizeOfParam != sizeof(ORBExtractProcessParam)) {
        QLOGE("handle = %p, param = %p, sizeOfParam = %llu, sizeof(ORBExtractProcessParam) = %llu",
              static_cast<void *>(handle), static_cast<void *>(param), static_cast<unsigned long long>(sizeOfParam),
              static_cast<unsigned long long>(sizeof(ORBExtractProcessParam)));
        return RC_InvalidArgument;
    }
    if (!CheckExtractProcessParam(*handle, *param)) {
        QLOGE("CheckExtractProcessParam failed, ret = %s", RetCodeToStr(RC_InvalidArgument));
        return RC_InvalidArgument;
    }
    // Without the blur the equalised frame is what the corner extractor
    // reads: the equalisation writes the engine's copy in the same pass.
    uint8_t *engineCopy = nullptr;
    // The copy is worth making only if the extractor runs and no blur follows: a blur would change
    // img afterwards and leave the copy out of date. One byte per pixel is requested, without row
    // padding.
    if (param->enableHEQ != 0 && param->enableGaussBlur == 0 && param->enableFpx != 0) {
        engineCopy = handle->EngineImage(static_cast<size_t>(param->width) * param->height);
    }
    if (param->enableHEQ != 0) {
        Step step("HEQ_");
        orb::EqualizeHist(param->img, param->width, param->height, engineCopy);
        step.Done();
    }
    if (param->enableGaussBlur != 0) {
        Step step("GaussBlur");
        float kernel[11];
        orb::BuildGaussKernel(1.0f, kernel);
        // Whatever code the blur fails with, the caller gets -1; the extraction and descriptor
        // steps below pass their own codes through.
        KRetCode ret = orb::GaussBlur(param->img, param->width, param->height, kernel);
        if (ret != RC_OK) {
            QLOGE("%s failed, ret = %s", "ORBExtractAlgoProcess", RetCodeToStr(ret));
            return static_cast<KRetCode>(-1);
        }
        step.Done();
    }
    if (param->enableFpx != 0) {
        Step step("ExtractFeatures");
        // The last argument tells the extractor whether its own image was already filled by the
        // equalisation above. The number of points found goes straight into the caller's record,
        // where the descriptor step picks it up.
        KRetCode ret = handle->ExtractFeatures(param->featurePointInfos, &param->featurePointNum, param->img,
                                               param->width, param->height, param->needFeaturePointNum,
                                               engineCopy != nullptr);
        if (ret != RC_OK) {
            QLOGE("Extract Feature failed, ret = %s", RetCodeToStr(ret));
            return ret;
        }
        step.Done();
        QLOGD("run Over FPX process");
    } else {
        // With detection off, the caller must have filled featurePointInfos already, since the
        // descriptor step reads that many entries: needFeaturePointNum 512 gives 120 points, while
        // 50 gives 50.
        QLOGW("byPass FPX process");
        // The caller's array has room for needFeaturePointNum points only.
        param->featurePointNum = std::min(kBypassFeaturePointNum, param->needFeaturePointNum);
    }
    // Must follow detection, as it needs both the points and their count. At 64 bytes per
    // descriptor, 120 points fill 7680 bytes of the caller's buffer.
    if (handle->initParam.enableDescriptorCalculate != 0) {
        Step step("ComputeORBDescriptors");
        KRetCode ret = handle->ComputeORBDescriptors(param->descriptors, param->featurePointInfos,
                                                     param->featurePointNum, param->img, param->width, param->height,
                                                     param->stride);
        if (ret != RC_OK) {
            QLOGE("get Discriptor failed, ret = %s", RetCodeToStr(ret));
            return ret;
        }
        step.Done();
    }
    return RC_OK;
}

// Narrows the matches in stages: best candidates, duplicates removed, RANSAC, then a refinement of
// the homography. Working data lives in the handle, so two match calls must not run on one handle
// at the same time.
KRetCode ORBMatchAlgoProcess(ORBExtractMatchHandle *handle, ORBMatchProcessParam *param, uint64_t sizeOfParam)
{
    if (handle == nullptr || param == nullptr || sizeOfParam != sizeof(ORBMatchProcessParam)) {
        QLOGE("handle = %p, param = %p, sizeOfParam = %llu, sizeof(ORBMatchProcessParam) = %llu",
              static_cast<void *>(handle), static_cast<void *>(param), static_cast<unsigned long long>(sizeOfParam),
              static_cast<unsigned long long>(sizeof(ORBMatchProcessParam)));
        return RC_InvalidArgument;
    }
    if (!CheckMatchProcessParam(*handle, *param)) {
        QLOGE("CheckMatchProcessParam failed, ret = %s", RetCodeToStr(RC_InvalidArgument));
        return RC_InvalidArgument;
    }
    // The handle's buffers, reused from call to call: no allocation per
    // frame once they have grown.
    std::vector<MatchResult> &candidates = handle->matchCandidates;
    {
        // The braces end each step's trace section before the next one begins. This step fills
        // candidates, and the duplicate filter then works on the same vector.
        Step step("FilterBestPoints");
        KRetCode ret = handle->FilterBestPoints(*param, candidates);
        if (ret != RC_OK) {
            QLOGE("filterBestPoints failed, ret = %s", RetCodeToStr(ret));
            return ret;
        }
        step.Done();
    }
    {
        Step step("FilterDuplicatePoints");
        KRetCode ret = handle->FilterDuplicatePoints(candidates);
        if (ret != RC_OK) {
            QLOGE("filterDuplicatePoints failed, ret = %s", RetCodeToStr(ret));
            return ret;
        }
        step.Done();
    }
    const unsigned long candidateNum = static_cast<unsigned long>(candidates.size());
    QLOGI("matched pointpairs vector size:  %lu\n", candidateNum);
    // A homography has eight unknowns and each pair gives two equations, so four pairs are the
    // least that fix it. With three or fewer the call still succeeds with the identity, and
    // matchResults and matchResultNum keep what the caller had in them.
    if (candidates.size() < 4) {
        QLOGE("matched pointpairs not enough:  %lu\n", candidateNum);
        std::memcpy(param->hMatrix, kIdentity, sizeof(kIdentity));
        return RC_OK;
    }
    if (param->matchResults == nullptr) {
        // The inliers have nowhere to go; refuse before anything is written.
        QLOGE("matchResults = %p", static_cast<void *>(param->matchResults));
        return RC_InvalidArgument;
    }

    const size_t n = candidates.size();
    // Target points go to a and fixed points to b, with the same index for both halves of a pair.
    // This order decides the direction of the homography: from target to fixed.
    std::vector<orb::OrbPoint> &a = handle->pairTarget;
    std::vector<orb::OrbPoint> &b = handle->pairFixed;
    std::vector<uint8_t> &scratch = handle->ransacScratch;
    {
        Step step("MemTranster");
        a.resize(n);
        b.resize(n);
        // Unlike the two resizes, assign clears the whole area, so no marks from an earlier
        // frame's larger or smaller set reach the estimation.
        scratch.assign(n * orb::kScratchBytesPerPair, 0);
        for (size_t i = 0; i < n; i++) {
            a[i] = {candidates[i].targetFeaturePointInfo.x, candidates[i].targetFeaturePointInfo.y};
            b[i] = {candidates[i].fixedFeaturePointInfo.x, candidates[i].fixedFeaturePointInfo.y};
        }
        step.Done();
    }
    // Holds bare pointers into the handle's vectors, so neither may be resized while pairs is in
    // use. The count is at most a few thousand and fits 32 bits.
    orb::PairSet pairs{a.data(), b.data(), static_cast<int32_t>(n)};
    // Starts as the identity: with no winning sample and a degenerate
    // refinement nothing else would ever write it.
    float h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    {
        Step step("RansacEstimationFov");
        // Inliers within 4 px (16 px²). A looser tolerance (255 px², 16 px)
        // takes in the matches of objects moving a few pixels against the
        // background, and the refinement over all inliers then bends the
        // camera motion towards them: the warp drags the background along
        // and the objects' flow comes out short.
        const orb::RansacSettings settings{150, 16.0f, 0.9995f};
        // RANSAC supplies the starting homography in h that the refinement below needs, so the two
        // steps can't be swapped. Until both succeed, the caller's record is untouched.
        if (handle->RansacEstimationFov(pairs, h, settings, scratch.data()) != RC_OK) {
            QLOGE("RansacEstimationFov failed");
            return RC_Error;
        }
        step.Done();
    }
    {
        Step step("RefineHomography");
        if (handle->RefineHomography(pairs, h, scratch.data()) != RC_OK) {
            QLOGE("RefineHomography error\n");
            return RC_Error;
        }
        step.Done();
    }
    std::memcpy(param->hMatrix, h, sizeof(h));
    // Only the coordinates are written: score, reserved and fixedIndex keep whatever the caller's
    // array held, because the pair set carries positions alone.
    for (int32_t i = 0; i < pairs.n; i++) {
        MatchResult &r = param->matchResults[i];
        r.targetFeaturePointInfo.x = pairs.a[i].x;
        r.targetFeaturePointInfo.y = pairs.a[i].y;
        r.fixedFeaturePointInfo.x = pairs.b[i].x;
        r.fixedFeaturePointInfo.y = pairs.b[i].y;
    }
    // Takes the count from the pair set after estimation, not from candidateNum, which is the
    // number before it.
    param->matchResultNum = static_cast<uint64_t>(pairs.n);
    QLOGD("============================================:  %lu\n", candidateNum);
    return RC_OK;
}

namespace {

bool CheckWarpProcessParam(const ORBWarpProcessParam &p)
{
    // Sizes are not limited here, because the warp handles zero and very large ones itself.
    if (p.inputImg == nullptr || p.outputImg == nullptr) {
        QLOGE("input or output image not initialized");
        return false;
    }
    return true;
}

} // namespace

// Works backwards: for each output pixel the matrix gives the input position to copy from, so the
// output has no holes. Positions outside the input become zero bytes. With a matrix that adds 5 to
// x and width 960, output column 10 takes column 15, while column 955 would need 960 and turns
// black. Both images have the same size and no row padding, and they must not overlap, as source
// pixels would be overwritten before they are read.
KRetCode ORBWarpAlgoProcess(ORBExtractMatchHandle *handle, ORBWarpProcessParam *param, uint64_t sizeOfParam)
{
    if (handle == nullptr || param == nullptr || sizeOfParam != sizeof(ORBWarpProcessParam)) {
        QLOGE("handle = %p, param = %p, sizeOfParam = %llu, sizeof(ORBWarpProcessParam) = %llu",
              static_cast<void *>(handle), static_cast<void *>(param), static_cast<unsigned long long>(sizeOfParam),
              static_cast<unsigned long long>(sizeof(ORBWarpProcessParam)));
        return RC_InvalidArgument;
    }
    if (!CheckWarpProcessParam(*param)) {
        QLOGE("CheckWarpProcessParam failed, ret = %s", RetCodeToStr(RC_InvalidArgument));
        return RC_InvalidArgument;
    }
    // The record is byte-packed, so its matrix may sit at any address; the kernels get this
    // naturally aligned copy.
    float hm[9];
    std::memcpy(hm, param->hMatrix, sizeof(hm));
    const uint32_t width = param->width, height = param->height, ch = param->channels;
    const uint8_t *in = param->inputImg;
    uint8_t *out = param->outputImg;
    // An empty image is a success with nothing written, and the code below can rely on at least
    // one row and one column.
    if (width == 0 || height == 0 || ch == 0) {
        return RC_OK;
    }
    // A zero denominator gives non-finite coordinates, and those fail the
    // range test like every other outside position.
    const size_t pixels = static_cast<size_t>(width) * height;
    // A 1920x1080 frame has 2073600 pixels and stays far below this limit; 50000x50000, with 2.5
    // billion, takes the slow path.
    if (pixels > static_cast<size_t>(INT32_MAX)) {
        // Beyond the kernels' 32-bit offsets: the plain arithmetic pixel by
        // pixel, addressed in size_t.
        for (uint32_t y = 0; y < height; y++) {
            const float fy = static_cast<float>(static_cast<int32_t>(y));
            for (uint32_t x = 0; x < width; x++) {
                int32_t iu, iv;
                uint8_t *dst = out + (static_cast<size_t>(y) * width + x) * ch;
                // The source coordinates are used only when the test succeeds; otherwise the pixel
                // is blanked.
                if (orb::WarpSource(hm, static_cast<float>(static_cast<int32_t>(x)), fy, width, height, iu, iv)) {
                    std::memcpy(dst, in + (static_cast<size_t>(iv) * width + static_cast<size_t>(iu)) * ch, ch);
                } else {
                    std::memset(dst, 0, ch);
                }
            }
        }
        return RC_OK;
    }
    if (ch == 1) {
        // The registration frames: sources found and copied in one pass.
        orb::WarpGreyKernel()(hm, width, height, in, out);
        return RC_OK;
    }
    // Per row: source offsets first (a vector kernel), then the copies.
    const orb::WarpRowFn rowOffsets = orb::WarpRowKernel();
    // Room for one row of offsets at the widest engine frame, 7680 bytes on the stack, so usual
    // sizes need no allocation.
    int32_t rowBuf[ORB_MAX_WIDTH];
    std::vector<int32_t> wide;
    int32_t *off = rowBuf;
    // The warp accepts rows wider than the engine limit, and those get a heap buffer: a width of
    // 3840 would overrun the array above.
    if (width > ORB_MAX_WIDTH) {
        wide.resize(width);
        off = wide.data();
    }
    // Offsets count pixels, not bytes, which keeps them within 32 bits whatever the channel count.
    // With width 100, source column 7 in row 3 is offset 307, and at three channels the copy
    // starts at byte 921.
    const int32_t rowStep = static_cast<int32_t>(width);
    for (uint32_t y = 0; y < height; y++) {
        rowOffsets(hm, static_cast<float>(static_cast<int32_t>(y)), width, height, rowStep, off);
        uint8_t *orow = out + static_cast<size_t>(y) * width * ch;
        for (uint32_t x = 0; x < width; x++) {
            uint8_t *dst = orow + static_cast<size_t>(x) * ch;
            // A negative offset marks a source outside the input, so zero stays valid for the very
            // first pixel.
            if (off[x] >= 0) {
                std::memcpy(dst, in + static_cast<size_t>(off[x]) * ch, ch);
            } else {
                std::memset(dst, 0, ch);
            }
        }
    }
    return RC_OK;
}
