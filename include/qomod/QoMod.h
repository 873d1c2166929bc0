/*
 * QoMod: moving-object detection on a moving camera's preview stream.
 *
 * The public interface of libQoMod.so: five C functions and the byte-packed
 * records they exchange with the camera service. Every size and offset below
 * is part of the binary contract with callers built separately.
 */
#ifndef QOMOD_QOMOD_H
#define QOMOD_QOMOD_H

#include <stdint.h>

#if defined(_WIN32)
#define QOMOD_API
#else
#define QOMOD_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every exported function except MotionObjDetAlgoGetVersion.
 * 0 is success; failures have the top bit set. */
typedef int32_t KRetCode;

#define RC_OK ((KRetCode)0)
#define RC_NG ((KRetCode)1)
#define RC_Error ((KRetCode)0x80000000u)
#define RC_NoImplementation ((KRetCode)0x80000001u)
#define RC_NullPointer ((KRetCode)0x80000002u)
#define RC_OutOfMemory ((KRetCode)0x80000003u)
#define RC_NoEntity ((KRetCode)0x80000004u)
#define RC_NoInterface ((KRetCode)0x80000005u)
#define RC_Busy ((KRetCode)0x80000006u)
#define RC_InvalidArgument ((KRetCode)0x80000007u)
#define RC_IndexOutOfRange ((KRetCode)0x80000008u)
#define RC_OutOfTime ((KRetCode)0x80000009u)
#define RC_Retry ((KRetCode)0x8000000Au)
/* 0x8000000B is a gap in the enumeration. */
#define RC_OpenFailed ((KRetCode)0x8000000Cu)
#define RC_RWFailed ((KRetCode)0x8000000Du)
#define RC_InitFailed ((KRetCode)0x8000000Eu)

#pragma pack(push, 1)

/* 80 bytes. */
typedef struct MotionObjDetAlgoInitParam {
    const char *configPath; /* XML configuration file, plain or encrypted; not null */
    void *pAllocator;       /* 32-byte allocator description, copied, never called; not null */
    uint8_t reserved[64];
} MotionObjDetAlgoInitParam;

/* 48 bytes read; a caller's record may continue beyond them. */
typedef struct MotionObjDetImage {
    uint8_t *data;     /* luma plane (height rows at strideWidth) then interleaved UV */
    uint64_t size;     /* bytes in use */
    uint64_t capacity; /* bytes allocated at data */
    int32_t width;
    int32_t height;
    int32_t strideWidth;  /* row stride in bytes */
    int32_t strideHeight; /* rows per plane; only logged */
    uint8_t extra[8];     /* carried with the frame, never interpreted */
} MotionObjDetImage;

/* 28 bytes read. Vectors are int16 (dx, dy) pairs in 1/16 pixel. */
typedef struct MotionObjDetFlow {
    int16_t *flow;
    void *confidence; /* carried, read by no stage */
    int32_t height;
    int32_t width;  /* vectors per row in use */
    int32_t stride; /* row stride counted in vectors */
} MotionObjDetFlow;

/* 12 bytes read. */
typedef struct MotionObjDetDepth {
    void *alignedDepthData; /* checked for null, otherwise not read */
    int32_t depthFlag;
} MotionObjDetDepth;

/* 32 bytes: one moving object. Coordinates are pixels of the input frame,
 * velocities are pixels per frame. */
typedef struct MotionObj {
    int32_t xmin;
    int32_t ymin;
    int32_t xmax;
    int32_t ymax;
    float vx;
    float vy;
    float norm; /* speed, |(vx, vy)| */
    uint32_t reserved;
} MotionObj;

#define MOTION_OBJ_MAX_NUM 10

/* 325 bytes. */
typedef struct MotionObjDetOutput {
    MotionObj obj[MOTION_OBJ_MAX_NUM]; /* first objNum entries valid, fastest first */
    int32_t objNum;                    /* 0 to 10 */
    uint8_t valid;                     /* 1 when this frame produced a result */
} MotionObjDetOutput;

typedef struct MotionObjDetInput {
    MotionObjDetImage *img;
    MotionObjDetFlow *of;
} MotionObjDetInput;

/* 577 bytes. */
typedef struct MotionObjDetAlgoProcessParam {
    MotionObjDetInput input;
    MotionObjDetDepth *depth;
    float unused[3];
    int32_t cameraState; /* 0: no detection wanted for this frame */
    float zoomRatio;
    uint8_t reserved0[80];
    MotionObjDetOutput output;
    uint8_t reserved1[128];
} MotionObjDetAlgoProcessParam;

#pragma pack(pop)

/*
 * Accepted frame geometry. MotionObjDetAlgoProcess rejects any other frame
 * with RC_InvalidArgument and an error line naming the values, before the
 * instance's buffers are touched (the instance state is reset as for every
 * other bad argument):
 *
 *   QOMOD_MIN_WIDTH  (64) <= width       <= QOMOD_MAX_WIDTH  (641)
 *   QOMOD_MIN_HEIGHT (64) <= height      <= QOMOD_MAX_HEIGHT (481)
 *   width                 <= strideWidth <= QOMOD_MAX_STRIDE (4096)
 *
 * Why these bounds:
 * - The instance's buffers are sized once for a 640 x 480 stream and the work
 *   images are floor(W/2) x floor(H/2) <= 320 x 240, so a 641-pixel-wide or
 *   481-row frame still fits (its last column or row is dropped by the 2x
 *   reduction) and anything larger would overrun them.
 * - 64 keeps a full 31 x 31 feature patch inside the half-resolution image.
 * - A row stride below the width would make rows overlap; the upper bound
 *   keeps every offset computed from the geometry far inside 32 bits.
 * The frame buffer itself must hold height rows of strideWidth bytes followed
 * by the interleaved chroma plane (height / 2 rows of strideWidth bytes).
 */
#define QOMOD_MIN_WIDTH 64
#define QOMOD_MIN_HEIGHT 64
#define QOMOD_MAX_WIDTH 641
#define QOMOD_MAX_HEIGHT 481
#define QOMOD_MAX_STRIDE 4096

QOMOD_API KRetCode MotionObjDetAlgoInit(void **algo, MotionObjDetAlgoInitParam *param, uint64_t sizeofParam);
QOMOD_API KRetCode MotionObjDetAlgoProcess(void *algo, MotionObjDetAlgoProcessParam *param, uint64_t sizeofParam);
QOMOD_API KRetCode MotionObjDetAlgoReset(void *algo);
QOMOD_API KRetCode MotionObjDetAlgoDeinit(void **algo);
QOMOD_API const char *MotionObjDetAlgoGetVersion(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(void *) == 8, "the records assume 64-bit pointers");
static_assert(sizeof(MotionObjDetAlgoInitParam) == 80, "MotionObjDetAlgoInitParam is 80 bytes");
static_assert(offsetof(MotionObjDetAlgoInitParam, configPath) == 0, "");
static_assert(offsetof(MotionObjDetAlgoInitParam, pAllocator) == 8, "");
static_assert(offsetof(MotionObjDetAlgoInitParam, reserved) == 16, "");
static_assert(sizeof(MotionObjDetImage) == 48, "MotionObjDetImage is 48 bytes");
static_assert(offsetof(MotionObjDetImage, data) == 0, "");
static_assert(offsetof(MotionObjDetImage, size) == 8, "");
static_assert(offsetof(MotionObjDetImage, capacity) == 16, "");
static_assert(offsetof(MotionObjDetImage, width) == 24, "");
static_assert(offsetof(MotionObjDetImage, height) == 28, "");
static_assert(offsetof(MotionObjDetImage, strideWidth) == 32, "");
static_assert(offsetof(MotionObjDetImage, strideHeight) == 36, "");
static_assert(offsetof(MotionObjDetImage, extra) == 40, "");
static_assert(sizeof(MotionObjDetFlow) == 28, "MotionObjDetFlow is 28 bytes");
static_assert(offsetof(MotionObjDetFlow, flow) == 0, "");
static_assert(offsetof(MotionObjDetFlow, confidence) == 8, "");
static_assert(offsetof(MotionObjDetFlow, height) == 16, "");
static_assert(offsetof(MotionObjDetFlow, width) == 20, "");
static_assert(offsetof(MotionObjDetFlow, stride) == 24, "");
static_assert(sizeof(MotionObjDetDepth) == 12, "MotionObjDetDepth is 12 bytes");
static_assert(offsetof(MotionObjDetDepth, alignedDepthData) == 0, "");
static_assert(offsetof(MotionObjDetDepth, depthFlag) == 8, "");
static_assert(sizeof(MotionObj) == 32, "MotionObj is 32 bytes");
static_assert(offsetof(MotionObj, xmin) == 0, "");
static_assert(offsetof(MotionObj, ymin) == 4, "");
static_assert(offsetof(MotionObj, xmax) == 8, "");
static_assert(offsetof(MotionObj, ymax) == 12, "");
static_assert(offsetof(MotionObj, vx) == 16, "");
static_assert(offsetof(MotionObj, vy) == 20, "");
static_assert(offsetof(MotionObj, norm) == 24, "");
static_assert(offsetof(MotionObj, reserved) == 28, "");
static_assert(sizeof(MotionObjDetOutput) == 325, "MotionObjDetOutput is 325 bytes");
static_assert(sizeof(MotionObjDetAlgoProcessParam) == 577, "MotionObjDetAlgoProcessParam is 577 bytes");
static_assert(offsetof(MotionObjDetAlgoProcessParam, input.img) == 0, "");
static_assert(offsetof(MotionObjDetAlgoProcessParam, input.of) == 8, "");
static_assert(offsetof(MotionObjDetAlgoProcessParam, depth) == 16, "");
static_assert(offsetof(MotionObjDetAlgoProcessParam, unused) == 24, "");
static_assert(offsetof(MotionObjDetAlgoProcessParam, cameraState) == 36, "");
static_assert(offsetof(MotionObjDetAlgoProcessParam, zoomRatio) == 40, "");
static_assert(offsetof(MotionObjDetAlgoProcessParam, reserved0) == 44, "");
static_assert(offsetof(MotionObjDetAlgoProcessParam, output) == 124, "");
static_assert(offsetof(MotionObjDetAlgoProcessParam, output.obj) == 124, "");
static_assert(offsetof(MotionObjDetAlgoProcessParam, output.objNum) == 444, "");
static_assert(offsetof(MotionObjDetAlgoProcessParam, output.valid) == 448, "");
static_assert(offsetof(MotionObjDetAlgoProcessParam, reserved1) == 449, "");
#endif

#endif /* QOMOD_QOMOD_H */
