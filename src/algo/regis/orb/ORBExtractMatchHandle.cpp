#include "ORBExtractMatchHandle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "OrbBestMatch.h"
#include "OrbDescriptor.h"
#include "OrbHamming.h"
#include "OrbPattern.h"
#include "OrbRansac.h"
#include "infra/log/Log.h"
#include "infra/safe/SecureFunc.h"
#include "infra/timer/Timer.h"
#include "interface/RetCode.h"

#undef LOG_TAG
#define LOG_TAG "OrbExtractMatchHandle"

namespace {

// Pixel format of the engine records -> colour format of the vision engine.
const std::map<uint32_t, uint32_t> &FormatTable()
{
    static std::once_flag once;
    static std::map<uint32_t, uint32_t> *table = nullptr;
    std::call_once(once, [] {
        table = new std::map<uint32_t, uint32_t>{
            {ORB_IMAGE_FORMAT_GRAY, EVA_COLORFORMAT_GRAY_8BIT},
            {ORB_IMAGE_FORMAT_NV12, EVA_COLORFORMAT_NV12},
        };
    });
    return *table;
}

// Frame settings of the corner extractor: Sobel-type gradients, the
// 1 4 6 4 1 window, and the response threshold of the extractor.
const int32_t kGradTaps[3] = {1, 2, 1};
const int32_t kLowPassTaps[3] = {1, 4, 6};
constexpr uint32_t kFpxThreshold = 1025000;
constexpr uint32_t kFpxRobustness = 10;

constexpr int32_t kPatchRadius = 15;

// The pattern as floats, converted once.
const float *PatternX()
{
    static const float *table = [] {
        static float t[kOrbPatternPoints];
        for (int i = 0; i < kOrbPatternPoints; i++) {
            t[i] = static_cast<float>(kOrbPattern[i][0]);
        }
        return t;
    }();
    return table;
}

const float *PatternY()
{
    static const float *table = [] {
        static float t[kOrbPatternPoints];
        for (int i = 0; i < kOrbPatternPoints; i++) {
            t[i] = static_cast<float>(kOrbPattern[i][1]);
        }
        return t;
    }();
    return table;
}

// Distance from the point inside which every rotated pattern point stays,
// whatever the orientation: the pattern's largest radius rounded up, plus
// one. A point this far from every border keeps its rotated coordinates more
// than a pixel inside the image (the sampling then mirrors nothing).
int32_t PatternReach()
{
    static const int32_t reach = [] {
        int32_t r2 = 0;
        for (const auto &p : kOrbPattern) {
            r2 = std::max(r2, p[0] * p[0] + p[1] * p[1]);
        }
        int32_t r = 0;
        while (r * r < r2) {
            r++;
        }
        return r + 1;
    }();
    return reach;
}

} // namespace

ORBExtractMatchHandle::ORBExtractMatchHandle()
    : initParam(),
      descriptorSize(ORB_DESCRIPTOR_BYTES),
      halfPatchSize(kPatchRadius),
      orientationValueMaxX(new (std::nothrow) int32_t[16]()),
      initialized(false),
      evaSession(nullptr, [](void *) {}),
      fpxHandle(nullptr, [](void *) {}),
      evaIMG(nullptr),
      fpxOutput(),
      sFpxOutBuffReq()
{
    deleteEVASessionFunc = [](void *session) {
        evaStatus status = evaDeleteSession(session);
        if (status != EVA_SUCCESS) {
            QLOGE_FN("operator()", "evaDeleteSession failed, status = %d", status);
        }
    };
    deleteEVAFpxHandleFunc = [](void *fpx) {
        evaStatus status = evaDeInitFpx(fpx);
        if (status != EVA_SUCCESS) {
            QLOGE_FN("operator()", "evaDeInitFeaturePoint failed, status = %d", status);
        }
    };
}

ORBExtractMatchHandle::~ORBExtractMatchHandle()
{
    delete evaIMG;
    evaIMG = nullptr;
}

KRetCode ORBExtractMatchHandle::Init(const ORBExtractMatchInitParam &param)
{
    initParam = param;
    descriptorSize = ORB_DESCRIPTOR_BYTES;
    halfPatchSize = kPatchRadius;
    initialized = false;
    orientationValueMaxX.reset(new (std::nothrow) int32_t[16]());
    if (orientationValueMaxX == nullptr) {
        return RC_Error;
    }

    const auto &formats = FormatTable();
    auto format = formats.find(param.imageFormat);
    if (format == formats.end()) {
        QLOGE("imageFormat = 0x%x not supported", param.imageFormat);
        return RC_InvalidArgument;
    }

    evaIMG = new (std::nothrow) evaImage();
    if (evaIMG == nullptr) {
        QLOGE("create evaIMG failed!");
        return RC_InitFailed;
    }
    evaIMG->sImageInfo.nPlanes = 1;
    auto fail = [this]() {
        delete evaIMG;
        evaIMG = nullptr;
        return RC_InitFailed;
    };

    evaSession = std::unique_ptr<void, EvaDeleter>(evaCreateSession(nullptr, nullptr, nullptr), deleteEVASessionFunc);
    if (evaSession == nullptr) {
        QLOGE("evaCreateSession failed!");
        return fail();
    }
    evaStatus status = evaQueryImageInfo(format->second, param.width, param.height, &evaIMG->sImageInfo);
    if (status != EVA_SUCCESS) {
        QLOGE("evaQueryImageInfo failed, eStatus = %d", status);
        return fail();
    }
    status = evaMemAlloc(evaSession.get(), evaIMG->sImageInfo.nTotalSize, 0, &evaIMG->pBuffer);
    if (status != EVA_SUCCESS) {
        QLOGE("evaQueryImageInfo failed, eStatus = %d", status);
        return fail();
    }

    // Zone mode 0 keeps the zone pair as it is; only mode 1 would fit it to
    // the image through evaFpxAdjustZoneDim.
    evaFpxZoneDim zones{2, 2};
    const uint32_t zoneMode = EVA_FPX_ZONE_MODE_FIXED;
    if (zoneMode == EVA_FPX_ZONE_MODE_ADJUST &&
        evaFpxAdjustZoneDim(param.width, param.height, &zones) != EVA_SUCCESS) {
        QLOGE("Failed to Adjust zone Params\n");
        return fail();
    }
    const char *const initNames[] = {FPX_ICONFIG_ACTUAL_FPS, FPX_ICONFIG_OPERATIONAL_FPS, FPX_ICONFIG_IMAGE_INFO,
                                     FPX_ICONFIG_ZONE_MODE, FPX_ICONFIG_ZONE_DIM};
    evaConfig initEntries[5];
    for (evaConfig &e : initEntries) {
        e.nIndex = EVA_CONFIG_INDEX_UNSET;
        e.eType = EVA_CONFIG_TYPE_DEFAULT;
        e.uValue.raw = 0;
    }
    evaConfigList initList{5, initEntries};
    status = evaFpxQueryConfigIndices(initNames, &initList);
    if (status != EVA_SUCCESS) {
        QLOGE("Failed to Query Indcies ");
        return fail();
    }
    initEntries[0].uValue.u32 = 30;
    initEntries[1].uValue.u32 = 30;
    initEntries[2].uValue.ptr = &evaIMG->sImageInfo;
    initEntries[3].uValue.u32 = zoneMode;
    initEntries[4].uValue.ptr = &zones;

    fpxHandle = std::unique_ptr<void, EvaDeleter>(
        evaInitFpx(evaSession.get(), &initList, &sFpxOutBuffReq, nullptr, nullptr), deleteEVAFpxHandleFunc);
    if (fpxHandle == nullptr) {
        QLOGE("evaInitFpx failed!");
        return fail();
    }
    status = evaMemAlloc(evaSession.get(), sFpxOutBuffReq.nFpxOutputSize, 0, &fpxOutput.pBuffer);
    if (status != EVA_SUCCESS) {
        QLOGE("Failed to evaMemAlloc sFpxOutBuffReq");
        return fail();
    }
    status = evaStartSession(evaSession.get());
    if (status != EVA_SUCCESS) {
        QLOGE("evaStartSession failed, eStatus = %d", status);
        return fail();
    }
    QLOGD("evaStartSession succeed");
    initialized = true;

    if (param.enableDescriptorCalculate != 0) {
        // Half widths of the circular patch, symmetric in rows and columns.
        int32_t *d = orientationValueMaxX.get();
        const float r = static_cast<float>(halfPatchSize);
        const int32_t vmax = static_cast<int32_t>(std::floor(r * 1.4142135f / 2.0f + 1.0f));
        const int32_t vmin = static_cast<int32_t>(std::ceil(r * 1.4142135f / 2.0f));
        for (int32_t v = 0; v <= vmax; v++) {
            d[v] = static_cast<int32_t>(std::round(std::sqrt(r * r - static_cast<float>(v * v))));
        }
        for (int32_t v = static_cast<int32_t>(halfPatchSize), k = 0; v >= vmin; v--) {
            while (d[k] == d[k + 1]) {
                k++;
            }
            d[v] = k;
            k++;
        }
    }
    return RC_OK;
}

KRetCode ORBExtractMatchHandle::Deinit()
{
    KRetCode ret = RC_OK;
    if (fpxOutput.pBuffer != nullptr) {
        evaStatus status = evaMemFree(evaSession.get(), fpxOutput.pBuffer);
        if (status != EVA_SUCCESS) {
            QLOGE("evaMemFree %p failed, status = %d", static_cast<void *>(fpxOutput.pBuffer), status);
            ret = RC_Error;
        }
        fpxOutput.pBuffer = nullptr;
    }
    if (evaIMG != nullptr) {
        if (evaIMG->pBuffer != nullptr) {
            evaStatus status = evaMemFree(evaSession.get(), evaIMG->pBuffer);
            if (status != EVA_SUCCESS) {
                QLOGE("evaMemFree %p failed, status = %d", static_cast<void *>(evaIMG->pBuffer), status);
                ret = RC_Error;
            }
        }
        delete evaIMG;
        evaIMG = nullptr;
    }
    evaStatus status = evaStopSession(evaSession.get());
    if (status != EVA_SUCCESS) {
        QLOGE("evaStopSession failed!");
        ret = RC_Error;
    }
    return ret;
}

uint8_t *ORBExtractMatchHandle::EngineImage(size_t bytes) const
{
    if (evaIMG == nullptr || evaIMG->pBuffer == nullptr || evaIMG->pBuffer->pAddress == nullptr ||
        evaIMG->pBuffer->nSize < bytes) {
        return nullptr;
    }
    return static_cast<uint8_t *>(evaIMG->pBuffer->pAddress);
}

KRetCode ORBExtractMatchHandle::ExtractFeatures(FeaturePointInfo *featurePointInfos, uint32_t *featurePointNum,
                                                const uint8_t *img, uint32_t width, uint32_t height,
                                                uint32_t needFeaturePointNum, bool imageInEngine)
{
    const char *const frameNames[] = {FPX_FCONFIG_GRAD_FILTER_X, FPX_FCONFIG_GRAD_FILTER_Y, FPX_FCONFIG_GRAD_SHIFT,
                                      FPX_FCONFIG_LPF_COEFFS,    FPX_FCONFIG_THRESHOLD,     FPX_FCONFIG_STEREO,
                                      FPX_FCONFIG_X_OFFSET,      FPX_FCONFIG_ROBUSTNESS};
    evaConfig frameEntries[8];
    evaConfigList frameList{8, frameEntries};
    {
        Vex::ScopedTrace trace("_set_frame_config");
        Vex::Timer timer("OrbExtractMatchHandle");
        timer.Start("_set_frame_config");
        for (evaConfig &e : frameEntries) {
            e.nIndex = EVA_CONFIG_INDEX_UNSET;
            e.eType = EVA_CONFIG_TYPE_DEFAULT;
            e.uValue.raw = 0;
        }
        if (evaFpxQueryConfigIndices(frameNames, &frameList) != EVA_SUCCESS) {
            QLOGE("Failed to Query Frame Indcies");
            return RC_InitFailed;
        }
        frameEntries[0].uValue.ptr = const_cast<int32_t *>(kGradTaps);
        frameEntries[1].uValue.ptr = const_cast<int32_t *>(kGradTaps);
        frameEntries[2].uValue.u32 = 0;
        frameEntries[3].uValue.ptr = const_cast<int32_t *>(kLowPassTaps);
        frameEntries[4].uValue.u32 = kFpxThreshold;
        frameEntries[5].uValue.u32 = 0;
        frameEntries[6].uValue.u32 = 0;
        frameEntries[7].uValue.u32 = kFpxRobustness;
        timer.Stop();
    }

    // The limit is what the engine buffer holds, so a frame larger than the
    // one the engine was set up for is refused instead of overrunning it.
    const size_t bytes = static_cast<size_t>(width) * height;
    const size_t capacity = (evaIMG != nullptr && evaIMG->pBuffer != nullptr) ? evaIMG->pBuffer->nSize : 0;
    void *dst = capacity != 0 ? evaIMG->pBuffer->pAddress : nullptr;
    if (imageInEngine && EngineImage(bytes) == nullptr) {
        imageInEngine = false;  // not true of this frame: copy (and refuse) as usual
    }
    if (!imageInEngine && memcpy_s(dst, std::min(capacity, bytes), img, bytes) != 0) {
        QLOGE("memcpy evaIMG->pBuffer->pAddress failed");
        return RC_Error;
    }
    {
        Vex::ScopedTrace trace("_evaFeaturePoint_Sync");
        Vex::Timer timer("OrbExtractMatchHandle");
        timer.Start("_evaFeaturePoint_Sync");
        evaStatus status = evaFpx_Sync(fpxHandle.get(), evaIMG, &fpxOutput, &frameList);
        if (status != EVA_SUCCESS) {
            QLOGE("evaFeaturePoint_Sync failed, eStatus = %d", status);
            return RC_Error;
        }
        timer.Stop();
    }

    // Never trust the count beyond the buffer that holds the entries.
    uint32_t n = fpxOutput.nNumPoints;
    const uint32_t room = fpxOutput.pBuffer != nullptr ? fpxOutput.pBuffer->nSize / 8u : 0u;
    n = std::min(n, room);
    mCorners.resize(n);
    if (n != 0) {
        std::memcpy(mCorners.data(), fpxOutput.pBuffer->pAddress, static_cast<size_t>(n) * 8u);
    }
    QLOGD("features vectors size:  %d\n", static_cast<int>(n));
    const uint32_t taken = orb::SelectCorners(mCorners.data(), n, needFeaturePointNum, featurePointInfos);
    *featurePointNum = taken;
    QLOGD("features:  %d\n", static_cast<int>(taken));
    return RC_OK;
}

KRetCode ORBExtractMatchHandle::ComputeORBDescriptors(uint8_t *descriptors, const FeaturePointInfo *featurePointInfos,
                                                      uint32_t featurePointNum, const uint8_t *img, uint32_t width,
                                                      uint32_t height, uint32_t stride)
{
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    const int32_t st = static_cast<int32_t>(stride);
    if (w <= 0 || h <= 0) {
        // Nothing to sample: every comparison is between equal (absent) pixels.
        std::memset(descriptors, 0, static_cast<size_t>(featurePointNum) * ORB_DESCRIPTOR_BYTES);
        return RC_OK;
    }
    const int32_t *d = orientationValueMaxX.get();
    const orb::DescribeFn describe = orb::DescribeKernel();
    const int32_t reach = PatternReach();
    alignas(32) int32_t cols[kOrbPatternPoints];
    alignas(32) int32_t rows[kOrbPatternPoints];
    orb::MomentWeights weights;
    const orb::MomentsFn vectorMoments = orb::BuildMomentWeights(d, weights) ? orb::VectorMomentsFor(describe) : nullptr;
    // Points in row order: neighbouring points sample the same image rows,
    // which then stay in the cache. Each descriptor still goes to its point's
    // slot, so the order changes nothing in the output.
    mOrder.resize(featurePointNum);
    mRowCount.assign(static_cast<size_t>(h) + 2, 0);
    for (uint32_t k = 0; k < featurePointNum; k++) {
        mRowCount[std::min<uint32_t>(featurePointInfos[k].y, static_cast<uint32_t>(h)) + 1]++;
    }
    for (int32_t r = 0; r <= h; r++) {
        mRowCount[static_cast<size_t>(r) + 1] += mRowCount[static_cast<size_t>(r)];
    }
    for (uint32_t k = 0; k < featurePointNum; k++) {
        mOrder[mRowCount[std::min<uint32_t>(featurePointInfos[k].y, static_cast<uint32_t>(h))]++] = k;
    }
    // A block of points in three passes, moments, orientations, samplings:
    // the maths library calls of one point no longer hold up the start of
    // its sampling (which needs their results), and the moments of
    // neighbouring points, then their library calls, overlap one another.
    constexpr uint32_t kBlock = 32;
    struct Steered {
        float c, s;
        int32_t x, y;
        uint32_t k;
    };
    Steered block[kBlock];
    int32_t mom[kBlock][2];
    for (uint32_t base = 0; base < featurePointNum; base += kBlock) {
        const uint32_t count = std::min(kBlock, featurePointNum - base);
        for (uint32_t n = 0; n < count; n++) {
            const uint32_t k = mOrder[base + n];
            const FeaturePointInfo &fp = featurePointInfos[k];
            // Coordinates beyond 32-bit signed range are folded by Reflect like any
            // other outside position.
            const int32_t x = static_cast<int32_t>(std::min<uint32_t>(fp.x, 0x3FFFFFFF));
            const int32_t y = static_cast<int32_t>(std::min<uint32_t>(fp.y, 0x3FFFFFFF));

            int32_t m10 = 0, m01 = 0;
            const bool inside = x >= kPatchRadius && y >= kPatchRadius && x + kPatchRadius < w && y + kPatchRadius < h;
            if (inside) {
                const uint8_t *c = img + static_cast<size_t>(y) * stride + x;
                // The vector moments read one column more on the left.
                if (vectorMoments != nullptr && x >= kPatchRadius + 1) {
                    vectorMoments(c, st, weights, m10, m01);
                } else {
                    orb::MomentsRef(c, st, d, m10, m01);
                }
            } else {
                // The mirrored patch copied once (rows and columns mirrored as
                // their indices), then summed like an inside one: the same pixels
                // in the same sums.
                alignas(32) uint8_t patch[2 * kPatchRadius + 1][32];
                int32_t col[32];
                for (int32_t j = 0; j < 32; j++) {
                    col[j] = orb::Reflect(x - 16 + j, w);
                }
                // Columns j0 .. j1 - 1 lie inside (mirroring leaves them where
                // they are): copied as one run; only the others go by index.
                const int32_t j0 = std::max(0, 16 - x), j1 = std::min(32, w - x + 16);
                for (int32_t r = 0; r <= 2 * kPatchRadius; r++) {
                    const uint8_t *src = img + static_cast<size_t>(orb::Reflect(y - kPatchRadius + r, h)) * stride;
                    if (j0 == 0 && j1 == 32) {
                        std::memcpy(patch[r], src + (x - 16), 32);
                        continue;
                    }
                    for (int32_t j = 0; j < j0; j++) {
                        patch[r][j] = src[col[j]];
                    }
                    if (j0 < j1) {
                        std::memcpy(patch[r] + j0, src + (x - 16 + j0), static_cast<size_t>(j1 - j0));
                    }
                    for (int32_t j = std::max(j0, j1); j < 32; j++) {
                        patch[r][j] = src[col[j]];
                    }
                }
                const uint8_t *c = &patch[kPatchRadius][16];
                if (vectorMoments != nullptr) {
                    vectorMoments(c, 32, weights, m10, m01);
                } else {
                    orb::MomentsRef(c, 32, d, m10, m01);
                }
            }
            mom[n][0] = m10;
            mom[n][1] = m01;
            block[n].x = x;
            block[n].y = y;
            block[n].k = k;
        }
        for (uint32_t n = 0; n < count; n++) {
            // Single-precision results taken from the double functions: those are
            // (nearly always) correctly rounded, so x86-64 and aarch64 agree where
            // the float functions of their maths libraries would not.
            const float theta =
                static_cast<float>(std::atan2(static_cast<double>(mom[n][1]), static_cast<double>(mom[n][0])));
            block[n].c = static_cast<float>(std::cos(static_cast<double>(theta)));
            block[n].s = static_cast<float>(std::sin(static_cast<double>(theta)));
        }
        for (uint32_t n = 0; n < count; n++) {
            const Steered &p = block[n];
            const bool colsInside = p.x >= reach && p.x + reach < w, rowsInside = p.y >= reach && p.y + reach < h;
            const int32_t far = colsInside ? (rowsInside ? orb::kReachInside : orb::kReachMirrorRows)
                                           : (rowsInside ? orb::kReachMirrorCols : orb::kReachMirrorBoth);
            describe(PatternX(), PatternY(), p.c, p.s, static_cast<float>(p.x), static_cast<float>(p.y), far, w, h, st,
                     img, cols, rows, descriptors + static_cast<size_t>(p.k) * ORB_DESCRIPTOR_BYTES);
        }
    }
    return RC_OK;
}

KRetCode ORBExtractMatchHandle::FilterBestPoints(const ORBMatchProcessParam &param,
                                                 std::vector<MatchResult> &candidates)
{
    candidates.clear();
    candidates.reserve(1024);
    const uint32_t targetNum = std::min<uint32_t>(static_cast<uint32_t>(param.targetFeaturePointNum), 1024u);
    const uint32_t fixedNum = std::min<uint32_t>(static_cast<uint32_t>(param.fixedFeaturePointNum), 1024u);
    const FeaturePointInfo *fixed = param.fixedFeaturePointInfos;
    const FeaturePointInfo *target = param.targetFeaturePointInfos;
    const FeaturePointInfo none{};

    // Coordinates side by side for the window test.
    alignas(32) int32_t txs[ORB_MAX_FEATURE_POINTS], tys[ORB_MAX_FEATURE_POINTS];
    alignas(32) int32_t fxs[ORB_MAX_FEATURE_POINTS], fys[ORB_MAX_FEATURE_POINTS];
    for (uint32_t f = 0; f < fixedNum; f++) {
        fxs[f] = static_cast<int32_t>(fixed[f].x);
        fys[f] = static_cast<int32_t>(fixed[f].y);
    }
    for (uint32_t t = 0; t < targetNum; t++) {
        txs[t] = static_cast<int32_t>(target[t].x);
        tys[t] = static_cast<int32_t>(target[t].y);
    }
    uint16_t bestIndex[ORB_MAX_FEATURE_POINTS];
    uint16_t bestDist[ORB_MAX_FEATURE_POINTS];
    const orb::BestMatchInput in{txs, tys, param.targetDescriptors, targetNum,
                                 fxs, fys, param.fixedDescriptors,  fixedNum};
    orb::BestMatchKernel()(in, bestIndex, bestDist);
    // The sort goes through (score, target) pairs: std::sort makes the same
    // comparisons and moves whatever the element type, so equal scores end in
    // the same order as if the 56-byte records were sorted, at a seventh of
    // the bytes moved.
    struct Order {
        uint32_t score;
        uint32_t target;
    };
    Order order[ORB_MAX_FEATURE_POINTS];
    for (uint32_t t = 0; t < targetNum; t++) {
        order[t] = {512u - bestDist[t], t};
    }
    std::sort(order, order + targetNum, [](const Order &a, const Order &b) { return a.score > b.score; });
    for (uint32_t i = 0; i < targetNum; i++) {
        const uint32_t t = order[i].target;
        MatchResult r;
        std::memset(&r, 0, sizeof(r));
        r.targetFeaturePointInfo = target[t];
        // An empty fixed set still yields index 0; pair it with an empty record
        // rather than reading past the caller's array.
        r.fixedFeaturePointInfo = fixedNum != 0 ? fixed[bestIndex[t]] : none;
        r.score = order[i].score;
        r.fixedIndex = bestIndex[t];
        candidates.push_back(r);
    }
    return RC_OK;
}

KRetCode ORBExtractMatchHandle::FilterDuplicatePoints(std::vector<MatchResult> &candidates)
{
    uint64_t seen[65536 / 64] = {0};
    size_t out = 0;
    for (size_t i = 0; i < candidates.size(); i++) {
        const uint32_t f = candidates[i].fixedIndex & 0xFFFFu;
        if (((seen[f >> 6] >> (f & 63)) & 1u) != 0) {
            continue;
        }
        seen[f >> 6] |= uint64_t{1} << (f & 63);
        candidates[out++] = candidates[i];
    }
    candidates.resize(out);
    return RC_OK;
}

KRetCode ORBExtractMatchHandle::RansacEstimationFov(orb::PairSet &pairs, float hMatrix[9],
                                                    const orb::RansacSettings &settings, uint8_t *scratch)
{
    return orb::RansacLoop(pairs, hMatrix, settings, scratch);
}

KRetCode ORBExtractMatchHandle::RefineHomography(orb::PairSet &pairs, float hMatrix[9], uint8_t *scratch)
{
    KRetCode ret = orb::Homest2d(pairs.a, pairs.b, pairs.n, hMatrix, 30, scratch);
    if (ret != RC_OK) {
        QLOGE("Homest2d failed");
        return ret;
    }
    return RC_OK;
}
