// Feature-point extractor of the host vision engine.

#include <algorithm>
#include <new>

#include "core.h"
#include "fpx_detector.h"
#include "qomod_platform/fault.h"

namespace {

// Puts a C interface around the corner detector eva::FpxDetect. Option names are first resolved to
// the indices below, because evaInitFpx and evaFpx_Sync refuse entries with other indices.
// evaInitFpx checks the image layout and zones and keeps them in an Fpx, whose address becomes the
// handle. evaFpx_Sync then needs a started session; it checks each frame against that layout,
// builds the detector parameters from the frame options and writes packed corners to the caller's
// buffer. evaDeInitFpx ends the handle.
enum FpxConfigIndex : uint32_t {
    kActualFps = 0x100,
    kOperationalFps,
    kImageInfo,
    kZoneMode,
    kZoneDim,
    // Frame options start a range of their own, apart from the init options, which end at 0x104.
    // IsInitIndex and IsFrameIndex test only the ends of each range, so a new option must go
    // between the first and last of its group, or the test must change.
    kGradFilterX = 0x180,
    kGradFilterY,
    kGradShift,
    kLpfCoeffs,
    kThreshold,
    kStereo,
    kXOffset,
    kRobustness,
};

const eva::ConfigName kFpxNames[] = {
    {FPX_ICONFIG_ACTUAL_FPS, kActualFps},       {FPX_ICONFIG_OPERATIONAL_FPS, kOperationalFps},
    {FPX_ICONFIG_IMAGE_INFO, kImageInfo},       {FPX_ICONFIG_ZONE_MODE, kZoneMode},
    {FPX_ICONFIG_ZONE_DIM, kZoneDim},           {FPX_FCONFIG_GRAD_FILTER_X, kGradFilterX},
    {FPX_FCONFIG_GRAD_FILTER_Y, kGradFilterY},  {FPX_FCONFIG_GRAD_SHIFT, kGradShift},
    {FPX_FCONFIG_LPF_COEFFS, kLpfCoeffs},       {FPX_FCONFIG_THRESHOLD, kThreshold},
    {FPX_FCONFIG_STEREO, kStereo},              {FPX_FCONFIG_X_OFFSET, kXOffset},
    {FPX_FCONFIG_ROBUSTNESS, kRobustness},
};

// Corners one extraction can report: the most the ORB side ever describes.
constexpr uint32_t kMaxCorners = 1024;

// The session is only referred to, not owned. scratch is reused from frame to frame without a
// lock, so evaFpx_Sync calls on one handle must not overlap.
struct Fpx {
    evaSession session;
    evaImageInfo info;
    uint32_t zonesX;
    uint32_t zonesY;
    eva::FpxScratch scratch;
};

bool IsInitIndex(uint32_t i) { return i >= kActualFps && i <= kZoneDim; }
bool IsFrameIndex(uint32_t i) { return i >= kGradFilterX && i <= kRobustness; }

// The pointer must lead to three int32_t values. A missing entry gives false, which makes the
// option mandatory for the caller.
bool ReadTaps(const evaConfig *c, int32_t out[3])
{
    if (c == nullptr || c->uValue.ptr == nullptr) {
        return false;
    }
    const int32_t *t = static_cast<const int32_t *>(c->uValue.ptr);
    std::copy(t, t + 3, out);
    return true;
}

} // namespace

extern "C" {

evaStatus evaFpxQueryConfigIndices(const char *const names[], evaConfigList *list)
{
    if (QOMOD_FAULT("evaFpxQueryConfigIndices")) {
        return EVA_ERROR_FAIL;
    }
    return eva::ResolveConfigIndices(kFpxNames, sizeof(kFpxNames) / sizeof(kFpxNames[0]), names, list);
}

evaStatus evaFpxAdjustZoneDim(uint32_t width, uint32_t height, evaFpxZoneDim *zones)
{
    if (QOMOD_FAULT("evaFpxAdjustZoneDim")) {
        return EVA_ERROR_FAIL;
    }
    if (zones == nullptr || width == 0 || height == 0) {
        return EVA_ERROR_BAD_PARAM;
    }
    // A zone narrower than 32 pixels holds too few corners to be worth a share.
    uint32_t maxX = std::max(1u, std::min(16u, width / 32));
    uint32_t maxY = std::max(1u, std::min(16u, height / 32));
    // Clamps the request in place: for 640 x 480 the limits are min(16, 20) = 16 and min(16, 15) =
    // 15, so 20 x 20 becomes 16 x 15, and a request of 0 becomes 1.
    zones->nZonesX = std::min(std::max(zones->nZonesX, 1u), maxX);
    zones->nZonesY = std::min(std::max(zones->nZonesY, 1u), maxY);
    return EVA_SUCCESS;
}

evaHandle evaInitFpx(evaSession session, const evaConfigList *initConfig, evaFpxOutBuffReq *outReq, void *callback,
                     void *priv)
{
    if (QOMOD_FAULT("evaInitFpx")) {
        return nullptr;
    }
    (void)callback;
    (void)priv;
    if (!eva::SessionIsLive(session) || initConfig == nullptr || outReq == nullptr ||
        (initConfig->nConfigs != 0 && initConfig->pConfigs == nullptr)) {
        return nullptr;
    }
    for (uint32_t i = 0; i < initConfig->nConfigs; i++) {
        if (!IsInitIndex(initConfig->pConfigs[i].nIndex)) {
            return nullptr;  // unresolved or foreign entry
        }
    }
    const evaConfig *fps = eva::FindConfig(initConfig, kActualFps);
    const evaConfig *opFps = eva::FindConfig(initConfig, kOperationalFps);
    const evaConfig *info = eva::FindConfig(initConfig, kImageInfo);
    const evaConfig *mode = eva::FindConfig(initConfig, kZoneMode);
    const evaConfig *dim = eva::FindConfig(initConfig, kZoneDim);
    if (fps == nullptr || opFps == nullptr || info == nullptr || mode == nullptr || dim == nullptr ||
        fps->uValue.u32 == 0 || opFps->uValue.u32 == 0 || info->uValue.ptr == nullptr || dim->uValue.ptr == nullptr) {
        return nullptr;
    }
    const evaImageInfo *ii = static_cast<const evaImageInfo *>(info->uValue.ptr);
    // Same size limits as FpxDetect, which would report no corners outside them; positions are
    // packed in 16 bits per axis. NV12 is accepted because only its first plane is read.
    if ((ii->eFormat != EVA_COLORFORMAT_GRAY_8BIT && ii->eFormat != EVA_COLORFORMAT_NV12) || ii->nWidth < 7 ||
        ii->nHeight < 7 || ii->nWidth > 0xFFFF || ii->nHeight > 0xFFFF || ii->nWidthStride[0] < ii->nWidth) {
        return nullptr;
    }
    // Works on a copy, so the adjusted zone counts do not reach the caller's configuration.
    evaFpxZoneDim zones = *static_cast<const evaFpxZoneDim *>(dim->uValue.ptr);
    if (mode->uValue.u32 == EVA_FPX_ZONE_MODE_ADJUST) {
        if (evaFpxAdjustZoneDim(ii->nWidth, ii->nHeight, &zones) != EVA_SUCCESS) {
            return nullptr;
        }
    } else if (mode->uValue.u32 != EVA_FPX_ZONE_MODE_FIXED) {
        return nullptr;
    }
    // In fixed mode nothing is clamped: a count of 0 or above 16 fails here.
    if (zones.nZonesX == 0 || zones.nZonesY == 0 || zones.nZonesX > 16 || zones.nZonesY > 16) {
        return nullptr;
    }
    Fpx *f = new (std::nothrow) Fpx();
    if (f == nullptr) {
        return nullptr;
    }
    f->session = session;
    f->info = *ii;
    f->zonesX = zones.nZonesX;
    f->zonesY = zones.nZonesY;
    // One 64-bit value per corner: x in the low 16 bits, y in the next 16, the score in the high
    // 32. That makes 1024 * 8 = 8192 bytes.
    outReq->nFpxOutputSize = kMaxCorners * sizeof(uint64_t);
    eva::RegisterHandle(f);
    return f;
}

evaStatus evaFpx_Sync(evaHandle fpx, const evaImage *image, evaFpxOutput *output, const evaConfigList *frameConfig)
{
    if (QOMOD_FAULT("evaFpx_Sync")) {
        return EVA_ERROR_FAIL;
    }
    if (!eva::HandleIsLive(fpx) || image == nullptr || output == nullptr || frameConfig == nullptr) {
        return EVA_ERROR_BAD_PARAM;
    }
    Fpx *f = static_cast<Fpx *>(fpx);
    // Also false when the session has been deleted since evaInitFpx.
    if (!eva::SessionIsStarted(f->session)) {
        return EVA_ERROR_BAD_STATE;
    }
    const evaImageInfo &ii = f->info;
    // Frames must have the geometry the extractor was set up for, in memory
    // large enough for it.
    const uint64_t need = static_cast<uint64_t>(ii.nWidthStride[0]) * (ii.nHeight - 1) + ii.nWidth;
    // The last row needs only its pixels, not a full stride: 640 x 480 with stride 704 needs 704 *
    // 479 + 640 = 337856 bytes. Rows are read with the stride given to evaInitFpx.
    if (image->pBuffer == nullptr || image->pBuffer->pAddress == nullptr || image->pBuffer->nSize < need ||
        image->sImageInfo.nWidth != ii.nWidth || image->sImageInfo.nHeight != ii.nHeight) {
        return EVA_ERROR_BAD_PARAM;
    }
    if (output->pBuffer == nullptr || output->pBuffer->pAddress == nullptr ||
        output->pBuffer->nSize < sizeof(uint64_t)) {
        return EVA_ERROR_BAD_PARAM;
    }
    if (frameConfig->nConfigs != 0 && frameConfig->pConfigs == nullptr) {
        return EVA_ERROR_BAD_PARAM;
    }
    for (uint32_t i = 0; i < frameConfig->nConfigs; i++) {
        if (!IsFrameIndex(frameConfig->pConfigs[i].nIndex)) {
            return EVA_ERROR_BAD_PARAM;
        }
    }
    eva::FpxParams p;
    p.zonesX = f->zonesX;
    p.zonesY = f->zonesY;
    const evaConfig *shift = eva::FindConfig(frameConfig, kGradShift);
    const evaConfig *thr = eva::FindConfig(frameConfig, kThreshold);
    // Both gradient filters, the window, the shift and the threshold are required in every call;
    // stereo, x offset and robustness may be left out.
    if (!ReadTaps(eva::FindConfig(frameConfig, kGradFilterX), p.gradX) ||
        !ReadTaps(eva::FindConfig(frameConfig, kGradFilterY), p.gradY) ||
        !ReadTaps(eva::FindConfig(frameConfig, kLpfCoeffs), p.lpf) || shift == nullptr || thr == nullptr) {
        return EVA_ERROR_BAD_PARAM;
    }
    p.gradShift = shift->uValue.u32;
    p.threshold = thr->uValue.u32;
    if (const evaConfig *c = eva::FindConfig(frameConfig, kStereo)) {
        if (c->uValue.u32 != 0) {
            return EVA_ERROR_BAD_PARAM;  // one camera only
        }
    }
    if (const evaConfig *c = eva::FindConfig(frameConfig, kXOffset)) {
        p.xOffset = c->uValue.u32;
    }
    // Robustness against noise: non-zero smooths the frame by the window
    // before the gradients and reports a corner only when no stronger one lies
    // within robustness / 2 + 1 pixels, so that one noisy structure yields one
    // corner, the same in two views of it (10, the ORB engine's value: 6).
    if (const evaConfig *c = eva::FindConfig(frameConfig, kRobustness)) {
        p.preSmooth = c->uValue.u32 != 0;
        p.suppressRadius = c->uValue.u32 != 0 ? c->uValue.u32 / 2 + 1 : 0;
        if (c->uValue.u32 > 255) {
            return EVA_ERROR_BAD_PARAM;
        }
    }
    // Also refuses filters and windows so heavy that the detector's 32-bit sums would overflow.
    if (!eva::FpxParamsValid(p)) {
        return EVA_ERROR_BAD_PARAM;
    }
    // A smaller buffer lowers the limit (4096 bytes hold 512 corners); a larger one does not raise
    // it above 1024.
    uint32_t capacity = std::min<uint32_t>(kMaxCorners, output->pBuffer->nSize / sizeof(uint64_t));
    output->nNumPoints = eva::FpxDetect(static_cast<const uint8_t *>(image->pBuffer->pAddress), ii.nWidth, ii.nHeight,
                                        ii.nWidthStride[0], p, f->scratch,
                                        static_cast<uint64_t *>(output->pBuffer->pAddress), capacity);
    return EVA_SUCCESS;
}

evaStatus evaDeInitFpx(evaHandle fpx)
{
    const bool fault = QOMOD_FAULT("evaDeInitFpx");  // releases, then reports the fault
    if (!eva::HandleIsLive(fpx)) {
        return EVA_ERROR_BAD_PARAM;
    }
    // Unregistered before the delete, so that the registry does not list a freed address.
    // evaDeleteSession does not release extractors, so each one needs this call; it works after
    // the session is gone too.
    eva::UnregisterHandle(fpx);
    delete static_cast<Fpx *>(fpx);
    return fault ? EVA_ERROR_FAIL : EVA_SUCCESS;
}

} // extern "C"
