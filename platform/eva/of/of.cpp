// Optical flow of the host vision engine: configuration, handle and the
// per-frame call around the dense inverse search of OfDis.

#include <algorithm>
#include <new>

#include "OfDis.h"
#include "core.h"
#include "qomod_platform/fault.h"

namespace {

// The values form two blocks: init entries run from 0x200 to 0x208 and frame entries start at
// 0x280. IsInitIndex tests the first block by its two ends, so a new init entry must stay between
// kActualFps and kOfDirection.
enum OfConfigIndex : uint32_t {
    kActualFps = 0x200,
    kOperationalFps,
    kRefImageInfo,
    kCurImageInfo,
    kAmFilterConfig,
    kConfOutputEnable,
    kSlicOutputEnable,
    kMvPackFormat,
    kOfDirection,
    kAmFilterEnable = 0x280,
    kHoleFillEnable,
    kHoleFillConfig,
    kP1Config,
    kP2Config,
    kCensusConfig,
    kConfWeight,
    kDsThresh,
    kFlatnessThresh,
    kFlatnessOverride,
    kMvVarThresh,
    kMvCandPrun,
    kDs4MaxOverwrite,
};

// Callers get an index by name through evaOFQueryConfigIndices, which searches this table, so a
// new enum value needs a row here as well.
const eva::ConfigName kOfNames[] = {
    {"ICONFIG_ACTUAL_FPS", kActualFps},
    {"ICONFIG_OPERATIONAL_FPS", kOperationalFps},
    {"ICONFIG_REF_IMAGE_INFO", kRefImageInfo},
    {"ICONFIG_CUR_IMAGE_INFO", kCurImageInfo},
    {"ICONFIG_AM_FILTER_CONFIG", kAmFilterConfig},
    {"ICONFIG_CONF_OUTPUT_ENABLE", kConfOutputEnable},
    {"ICONFIG_SLIC_OUTPUT_ENABLE", kSlicOutputEnable},
    {"ICONFIG_MV_PACK_FORMAT", kMvPackFormat},
    {"ICONFIG_OF_DIRECTION", kOfDirection},
    {"FCONFIG_AM_FILTER_ENABLE", kAmFilterEnable},
    {"FCONFIG_HOLE_FILL_ENABLE", kHoleFillEnable},
    {"FCONFIG_HOLE_FILL_CONFIG", kHoleFillConfig},
    {"FCONFIG_P1_CONFIG", kP1Config},
    {"FCONFIG_P2_CONFIG", kP2Config},
    {"FCONFIG_CENSUS_CONFIG", kCensusConfig},
    {"FCONFIG_CONF_WEIGHT", kConfWeight},
    {"FCONFIG_DS_THRESH", kDsThresh},
    {"FCONFIG_FLATNESS_THRESH", kFlatnessThresh},
    {"FCONFIG_FLATNESS_OVERRIDE", kFlatnessOverride},
    {"FCONFIG_MV_VAR_THRESH", kMvVarThresh},
    {"FCONFIG_MV_CAND_PRUN", kMvCandPrun},
    {"FCONFIG_DS4_MAX_OVERWRITE", kDs4MaxOverwrite},
};

// Pack format 1: interleaved int16 (x, y) in 1/16 pixel. Direction 1: forward
// (reference -> current). The host engine offers only these.
constexpr int32_t kPackInterleavedQ4 = 1;
constexpr int32_t kDirectionForward = 1;

// Both ends are included: kConfOutputEnable (0x205) passes, kAmFilterEnable (0x280) does not.
bool IsInitIndex(uint32_t i) { return i >= kActualFps && i <= kOfDirection; }

// The object behind an evaHandle. ref and cur keep the image descriptions agreed at init, and
// evaOF_Sync holds every frame against them, because the buffers of dis are sized for that one
// width and height.
struct Of {
    evaSession session = nullptr;
    evaImageInfo ref{};
    evaImageInfo cur{};
    // When false, evaOF_Sync neither checks the confidence buffer nor hands it to Compute.
    bool confOutput = true;
    // First value of the AM filter configuration; 0 keeps the 3 x 3 median
    // of the flow off even when a frame enables it.
    int32_t amStrength = 128;
    // Bytes per output buffer, in the order of evaOFOutBuffReq::nSizes. evaOF_Sync checks the
    // caller's buffers against entries 0 and 2.
    uint32_t sizes[4] = {0, 0, 0, 0};
    qomod_eva_of::DisFlow dis;
};

// Null stands for both a missing entry and a null pointer value, so callers need one test. The
// length of the array is not known here: the caller must supply as many values as the entry's
// reader takes, four for kConfWeight.
const int32_t *IntsOf(const evaConfig *c)
{
    return c != nullptr ? static_cast<const int32_t *>(c->uValue.ptr) : nullptr;
}

// The 4096 limit also keeps the size arithmetic of evaInitOF within 32 bits: 4096 * 4096 * 4 is
// 67108864.
bool InfoUsable(const evaImageInfo *ii)
{
    return ii != nullptr && ii->eFormat == EVA_COLORFORMAT_GRAY_8BIT && ii->nWidth >= 16 && ii->nHeight >= 16 &&
           ii->nWidth <= 4096 && ii->nHeight <= 4096 && ii->nWidthStride[0] >= ii->nWidth;
}

bool ImageUsable(const Of *o, const evaImage *img, const evaImageInfo &want)
{
    if (img == nullptr || img->pBuffer == nullptr || img->pBuffer->pAddress == nullptr ||
        !eva::SessionOwnsMem(o->session, img->pBuffer)) {
        return false;
    }
    const evaImageInfo &ii = img->sImageInfo;
    // The stride is not compared with the one given at init, since Compute receives the stride of
    // each frame.
    if (ii.eFormat != want.eFormat || ii.nWidth != want.nWidth || ii.nHeight != want.nHeight ||
        ii.nWidthStride[0] < ii.nWidth) {
        return false;
    }
    // The last row needs only its pixels, not its padding: 640 x 480 with a stride of 704 needs
    // 704 * 479 + 640 = 337856 bytes. The cast comes before the product so that a large stride
    // cannot wrap. The height equals the one accepted at init, at least 16, so the subtraction
    // stays positive.
    uint64_t need = static_cast<uint64_t>(ii.nWidthStride[0]) * (ii.nHeight - 1) + ii.nWidth;
    return img->pBuffer->nSize >= need;
}

// Reads the frame list into p. Every entry must be a frame entry; pointer
// values must not be null.
bool ReadFrameConfig(const evaConfigList *list, qomod_eva_of::DisFrameParams &p)
{
    // No list is a valid request and leaves the defaults of DisFrameParams in place.
    if (list == nullptr) {
        return true;
    }
    if (list->nConfigs != 0 && list->pConfigs == nullptr) {
        return false;
    }
    // Entries apply in list order, so the last of two equal entries wins. A rejected list may
    // leave p half changed, and the caller must then drop it.
    for (uint32_t i = 0; i < list->nConfigs; i++) {
        const evaConfig &c = list->pConfigs[i];
        switch (c.nIndex) {
        case kAmFilterEnable:
            p.medianFilter = c.uValue.b != 0;
            break;
        case kHoleFillEnable:
            p.holeFill = c.uValue.b != 0;
            break;
        case kHoleFillConfig:
            if (IntsOf(&c) == nullptr) {
                return false;
            }
            // Confidence is one byte, so the two ends have a clear effect: at 0 no vector lies
            // below the threshold, at 256 every vector does. An input of 300 becomes 256.
            p.holeFillThresh = std::min(std::max(IntsOf(&c)[0], 0), 256);
            break;
        case kConfWeight: {
            const int32_t *w = IntsOf(&c);
            if (w == nullptr) {
                return false;
            }
            for (int k = 0; k < 4; k++) {
                if (w[k] < 0 || w[k] > 255) {
                    return false;
                }
                p.confWeight[k] = w[k];
            }
            break;
        }
        case kFlatnessThresh:
            p.flatnessThresh = c.uValue.u8;
            break;
        case kFlatnessOverride:
            p.flatnessOverride = c.uValue.u8 != 0;
            break;
        case kP1Config:
        case kP2Config:
        case kCensusConfig:
        case kMvCandPrun:
            // Penalties and census settings of a matching-cost engine: the
            // inverse search has no counterpart, but the list must be sound.
            if (c.uValue.ptr == nullptr) {
                return false;
            }
            break;
        // Accepted without reading the value, so unlike the group above a null pointer here does
        // not reject the list.
        case kDsThresh:
        case kMvVarThresh:
        case kDs4MaxOverwrite:
            break;
        default:
            return false;  // unresolved or an init entry
        }
    }
    return true;
}

} // namespace

extern "C" {

evaStatus evaOFQueryConfigIndices(const char *const names[], evaConfigList *list)
{
    if (QOMOD_FAULT("evaOFQueryConfigIndices")) {
        return EVA_ERROR_FAIL;
    }
    return eva::ResolveConfigIndices(kOfNames, sizeof(kOfNames) / sizeof(kOfNames[0]), names, list);
}

// Checks all its arguments before allocating, so the early returns have nothing to release. outReq
// is written only on success, and the returned handle belongs to the caller until evaDeInitOF.
evaHandle evaInitOF(evaSession session, const evaConfigList *initConfig, evaOFOutBuffReq *outReq, void *callback,
                    void *priv)
{
    if (QOMOD_FAULT("evaInitOF")) {
        return nullptr;
    }
    (void)callback;
    (void)priv;
    if (!eva::SessionIsLive(session) || initConfig == nullptr || outReq == nullptr ||
        (initConfig->nConfigs != 0 && initConfig->pConfigs == nullptr)) {
        return nullptr;
    }
    // Frame entries are refused here, just as ReadFrameConfig refuses init entries. An init entry
    // that is not looked up below, such as kSlicOutputEnable, is accepted without effect.
    for (uint32_t i = 0; i < initConfig->nConfigs; i++) {
        if (!IsInitIndex(initConfig->pConfigs[i].nIndex)) {
            return nullptr;
        }
    }
    const evaConfig *fps = eva::FindConfig(initConfig, kActualFps);
    const evaConfig *opFps = eva::FindConfig(initConfig, kOperationalFps);
    const evaConfig *refInfo = eva::FindConfig(initConfig, kRefImageInfo);
    const evaConfig *curInfo = eva::FindConfig(initConfig, kCurImageInfo);
    const evaConfig *am = eva::FindConfig(initConfig, kAmFilterConfig);
    const evaConfig *confEnable = eva::FindConfig(initConfig, kConfOutputEnable);
    const evaConfig *pack = eva::FindConfig(initConfig, kMvPackFormat);
    const evaConfig *dir = eva::FindConfig(initConfig, kOfDirection);
    // Both rates are optional and are not stored; a given rate must just not be zero.
    if ((fps != nullptr && fps->uValue.u32 == 0) || (opFps != nullptr && opFps->uValue.u32 == 0)) {
        return nullptr;
    }
    if (refInfo == nullptr || curInfo == nullptr || pack == nullptr || dir == nullptr) {
        return nullptr;
    }
    const evaImageInfo *ri = static_cast<const evaImageInfo *>(refInfo->uValue.ptr);
    const evaImageInfo *ci = static_cast<const evaImageInfo *>(curInfo->uValue.ptr);
    // InfoUsable rejects null first, so the size comparisons can dereference both pointers.
    if (!InfoUsable(ri) || !InfoUsable(ci) || ri->nWidth != ci->nWidth || ri->nHeight != ci->nHeight) {
        return nullptr;
    }
    const int32_t *packValue = IntsOf(pack);
    const int32_t *dirValue = IntsOf(dir);
    if (packValue == nullptr || *packValue != kPackInterleavedQ4 || dirValue == nullptr ||
        *dirValue != kDirectionForward) {
        return nullptr;
    }
    if (am != nullptr && IntsOf(am) == nullptr) {
        return nullptr;
    }

    Of *o = new (std::nothrow) Of();
    if (o == nullptr) {
        return nullptr;
    }
    o->session = session;
    o->ref = *ri;
    o->cur = *ci;
    // Confidence output is on unless an entry turns it off.
    o->confOutput = confEnable == nullptr || confEnable->uValue.b != 0;
    if (am != nullptr) {
        o->amStrength = IntsOf(am)[0];
    }
    // The handle is not registered yet, so a plain delete undoes everything done so far.
    if (!o->dis.Init(static_cast<int>(ri->nWidth), static_cast<int>(ri->nHeight))) {
        delete o;
        return nullptr;
    }
    // The output has one vector per input pixel: 640 x 480 gives 307200 vectors, thus 1228800
    // bytes of motion and 307200 of confidence.
    const uint32_t vectors = ri->nWidth * ri->nHeight;
    o->sizes[0] = vectors * 4;  // forward vectors, 2 x int16
    o->sizes[1] = vectors * 2;  // superpixel labels (not produced by the host engine)
    o->sizes[2] = vectors;      // confidence, one byte per vector
    o->sizes[3] = vectors * 4;  // backward vectors (forward-only engine: not written)
    std::copy(o->sizes, o->sizes + 4, outReq->nSizes);
    // Registered last, so a handle that counts as live is fully set up.
    eva::RegisterHandle(o);
    return o;
}

// Every check comes before Compute, so a rejected call leaves the output buffers untouched. No
// lock is taken and the frames of one handle share the work buffers of dis, so calls on the same
// handle must not overlap.
evaStatus evaOF_Sync(evaHandle of, const evaImage *ref, const evaImage *cur, uint32_t reserved, evaOFOutput *output,
                     const evaConfigList *frameConfig)
{
    if (QOMOD_FAULT("evaOF_Sync")) {
        return EVA_ERROR_FAIL;
    }
    (void)reserved;
    if (!eva::HandleIsLive(of) || output == nullptr) {
        return EVA_ERROR_BAD_PARAM;
    }
    Of *o = static_cast<Of *>(of);
    if (!eva::SessionIsStarted(o->session)) {
        return EVA_ERROR_BAD_STATE;
    }
    if (!ImageUsable(o, ref, o->ref) || !ImageUsable(o, cur, o->cur)) {
        return EVA_ERROR_BAD_PARAM;
    }
    evaMem *mv = output->pFwdMvMap;
    evaMem *conf = output->pFwdConfMap;
    if (mv == nullptr || mv->pAddress == nullptr || mv->nSize < o->sizes[0] ||
        !eva::SessionOwnsMem(o->session, mv)) {
        return EVA_ERROR_BAD_PARAM;
    }
    if (o->confOutput && (conf == nullptr || conf->pAddress == nullptr || conf->nSize < o->sizes[2] ||
                          !eva::SessionOwnsMem(o->session, conf))) {
        return EVA_ERROR_BAD_PARAM;
    }
    // Starts from the defaults on each call: settings of one frame do not carry over to the next.
    qomod_eva_of::DisFrameParams params;
    if (!ReadFrameConfig(frameConfig, params)) {
        return EVA_ERROR_BAD_PARAM;
    }
    // The median needs both the frame's enable and a positive strength from init.
    params.medianFilter = params.medianFilter && o->amStrength > 0;

    // Output rows are packed, w vectors apart, which is the layout that sizes was computed for.
    const int w = static_cast<int>(o->ref.nWidth);
    o->dis.Compute(static_cast<const uint8_t *>(ref->pBuffer->pAddress), static_cast<int>(ref->sImageInfo.nWidthStride[0]),
                   static_cast<const uint8_t *>(cur->pBuffer->pAddress), static_cast<int>(cur->sImageInfo.nWidthStride[0]),
                   params, static_cast<int16_t *>(mv->pAddress), w,
                   o->confOutput ? static_cast<uint8_t *>(conf->pAddress) : nullptr, w);
    return EVA_SUCCESS;
}

evaStatus evaDeInitOF(evaHandle of)
{
    const bool fault = QOMOD_FAULT("evaDeInitOF");  // releases, then reports the fault
    if (!eva::HandleIsLive(of)) {
        return EVA_ERROR_BAD_PARAM;
    }
    // Unregistered before the delete, so the registry does not list a freed object.
    eva::UnregisterHandle(of);
    delete static_cast<Of *>(of);
    return fault ? EVA_ERROR_FAIL : EVA_SUCCESS;
}

} // extern "C"
