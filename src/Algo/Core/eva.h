#pragma once

// Declarations of the vision engine (optical flow and feature points) as the
// stages use it. The host engine in platform/eva implements them.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t evaStatus;  // 0 is success
#define EVA_SUCCESS 0
#define EVA_ERROR_FAIL (-1)
#define EVA_ERROR_BAD_PARAM (-2)
#define EVA_ERROR_NO_MEMORY (-3)
#define EVA_ERROR_BAD_STATE (-4)
#define EVA_ERROR_NOT_FOUND (-5)

typedef void *evaSession;
typedef void *evaHandle;

// Colour formats understood by evaQueryImageInfo.
#define EVA_COLORFORMAT_GRAY_8BIT 0u
#define EVA_COLORFORMAT_NV12 2u

// A buffer of engine memory (filled by evaMemAlloc).
typedef struct evaMem {
    uint32_t nFlags;   // offset 0: flags given to evaMemAlloc
    uint32_t nSize;    // offset 4: byte size
    int32_t nFd;       // offset 8: host: -1
    uint32_t reserved; // offset 12
    void *pAddress;    // offset 16: CPU address
} evaMem;

// Layout of an image (filled by evaQueryImageInfo).
typedef struct evaImageInfo {
    uint32_t eFormat;       // offset 0
    uint32_t nWidth;        // offset 4
    uint32_t nHeight;       // offset 8
    uint32_t nPlanes;       // offset 12: preset to 1 by the feature-point caller
    uint32_t nTotalSize;    // offset 16: bytes
    uint32_t nWidthStride[2];   // bytes per row of each plane
    uint32_t nAlignedHeight[2]; // rows of each plane
    uint32_t reserved;
} evaImageInfo;

typedef struct evaImage {
    evaMem *pBuffer;
    evaImageInfo sImageInfo;
} evaImage;

// A configuration entry: index resolved from a name, then a value.
#define EVA_CONFIG_INDEX_UNSET 0xFFFFFFFFu
#define EVA_CONFIG_TYPE_DEFAULT 5u
typedef union evaConfigValue {
    uint32_t u32;
    int32_t s32;
    uint8_t u8;
    uint8_t b;
    void *ptr;
    uint64_t raw;
} evaConfigValue;

typedef struct evaConfig {
    uint32_t nIndex;  // EVA_CONFIG_INDEX_UNSET until queried
    uint32_t eType;   // EVA_CONFIG_TYPE_DEFAULT
    evaConfigValue uValue;
} evaConfig;

typedef struct evaConfigList {
    uint32_t nConfigs;
    evaConfig *pConfigs;
} evaConfigList;

// ---- session and memory -------------------------------------------------

evaSession evaCreateSession(void *callback, void *priv, void *reserved);
evaStatus evaDeleteSession(evaSession session);
evaStatus evaStartSession(evaSession session);
evaStatus evaStopSession(evaSession session);

evaStatus evaQueryImageInfo(uint32_t colorFormat, uint32_t width, uint32_t height, evaImageInfo *info);

// Allocates *mem (a new record with its CPU memory); evaMemFree releases both.
evaStatus evaMemAlloc(evaSession session, uint32_t size, uint32_t flags, evaMem **mem);
evaStatus evaMemFree(evaSession session, evaMem *mem);

// ---- feature points (FPX) ------------------------------------------------

typedef struct evaFpxOutBuffReq {
    uint32_t nFpxOutputSize;  // bytes for the corner list
} evaFpxOutBuffReq;

// Corners of one frame: nNumPoints 64-bit entries at pBuffer->pAddress,
// x in bits 0..15, y in bits 16..31, unsigned score in bits 32..63.
typedef struct evaFpxOutput {
    evaMem *pBuffer;
    uint32_t nNumPoints;
} evaFpxOutput;

typedef struct evaFpxZoneDim {
    uint32_t nZonesX;
    uint32_t nZonesY;
} evaFpxZoneDim;

// Configuration names of the feature-point extractor.
// Init list (evaInitFpx):
//   FPX_ICONFIG_ACTUAL_FPS       u32, > 0: frame rate of the source
//   FPX_ICONFIG_OPERATIONAL_FPS  u32, > 0: frame rate the extractor runs at
//   FPX_ICONFIG_IMAGE_INFO       ptr to evaImageInfo: geometry of every frame
//   FPX_ICONFIG_ZONE_MODE        u32: EVA_FPX_ZONE_MODE_FIXED or _ADJUST
//   FPX_ICONFIG_ZONE_DIM         ptr to evaFpxZoneDim: zones across and down
// Frame list (evaFpx_Sync):
//   FPX_FCONFIG_GRAD_FILTER_X    ptr to 3 int32: smoothing taps of the x gradient
//   FPX_FCONFIG_GRAD_FILTER_Y    ptr to 3 int32: smoothing taps of the y gradient
//   FPX_FCONFIG_GRAD_SHIFT       u32: right shift applied to each gradient
//   FPX_FCONFIG_LPF_COEFFS       ptr to 3 int32 {a, b, c}: window a b c b a
//   FPX_FCONFIG_THRESHOLD        u32: corners need a score above this
//   FPX_FCONFIG_STEREO           u32: must be 0 (mono)
//   FPX_FCONFIG_X_OFFSET         u32: added to every reported x
//   FPX_FCONFIG_ROBUSTNESS       u32: noise robustness r: r > 0 smooths the frame by
//                                the window before the gradients; reported corners
//                                are at least r / 2 pixels apart
#define FPX_ICONFIG_ACTUAL_FPS "FPX_ICONFIG_ACTUAL_FPS"
#define FPX_ICONFIG_OPERATIONAL_FPS "FPX_ICONFIG_OPERATIONAL_FPS"
#define FPX_ICONFIG_IMAGE_INFO "FPX_ICONFIG_IMAGE_INFO"
#define FPX_ICONFIG_ZONE_MODE "FPX_ICONFIG_ZONE_MODE"
#define FPX_ICONFIG_ZONE_DIM "FPX_ICONFIG_ZONE_DIM"
#define FPX_FCONFIG_GRAD_FILTER_X "FPX_FCONFIG_GRAD_FILTER_X"
#define FPX_FCONFIG_GRAD_FILTER_Y "FPX_FCONFIG_GRAD_FILTER_Y"
#define FPX_FCONFIG_GRAD_SHIFT "FPX_FCONFIG_GRAD_SHIFT"
#define FPX_FCONFIG_LPF_COEFFS "FPX_FCONFIG_LPF_COEFFS"
#define FPX_FCONFIG_THRESHOLD "FPX_FCONFIG_THRESHOLD"
#define FPX_FCONFIG_STEREO "FPX_FCONFIG_STEREO"
#define FPX_FCONFIG_X_OFFSET "FPX_FCONFIG_X_OFFSET"
#define FPX_FCONFIG_ROBUSTNESS "FPX_FCONFIG_ROBUSTNESS"

#define EVA_FPX_ZONE_MODE_FIXED 0u
#define EVA_FPX_ZONE_MODE_ADJUST 1u

// Fills each entry's index from names[i], i < list->nConfigs. An unknown or
// null name fails with EVA_ERROR_NOT_FOUND.
evaStatus evaFpxQueryConfigIndices(const char *const names[], evaConfigList *list);
evaHandle evaInitFpx(evaSession session, const evaConfigList *initConfig, evaFpxOutBuffReq *outReq, void *callback,
                     void *priv);
evaStatus evaFpx_Sync(evaHandle fpx, const evaImage *image, evaFpxOutput *output, const evaConfigList *frameConfig);
evaStatus evaDeInitFpx(evaHandle fpx);
evaStatus evaFpxAdjustZoneDim(uint32_t width, uint32_t height, evaFpxZoneDim *zones);

// ---- optical flow (OF) ----------------------------------------------------

typedef struct evaOFOutBuffReq {
    uint32_t nSizes[4];  // bytes of output buffers 1 to 4
} evaOFOutBuffReq;

typedef struct evaOFOutput {
    evaMem *pFwdMvMap;     // 1: forward vectors, interleaved int16 (x, y) in 1/16 pixel
    evaMem *pFwdSlicMap;   // 2
    evaMem *pFwdConfMap;   // 3: confidence, one byte per vector
    evaMem *pBwdMvMap;     // 4
} evaOFOutput;

evaStatus evaOFQueryConfigIndices(const char *const names[], evaConfigList *list);
evaHandle evaInitOF(evaSession session, const evaConfigList *initConfig, evaOFOutBuffReq *outReq, void *callback,
                    void *priv);
evaStatus evaOF_Sync(evaHandle of, const evaImage *ref, const evaImage *cur, uint32_t reserved, evaOFOutput *output,
                     const evaConfigList *frameConfig);
evaStatus evaDeInitOF(evaHandle of);

#ifdef __cplusplus
}

static_assert(sizeof(evaMem) == 24, "");
static_assert(__builtin_offsetof(evaMem, nSize) == 4, "");
static_assert(__builtin_offsetof(evaMem, pAddress) == 16, "");
static_assert(__builtin_offsetof(evaImageInfo, nWidth) == 4, "");
static_assert(__builtin_offsetof(evaImageInfo, nHeight) == 8, "");
static_assert(__builtin_offsetof(evaImageInfo, nPlanes) == 12, "");
static_assert(__builtin_offsetof(evaImageInfo, nTotalSize) == 16, "");
static_assert(sizeof(evaConfig) == 16, "");
#endif
