#pragma once

// The DSP morphology service as the motion extraction stage sees it: the
// records and the five functions of the client library (libMOJDspAlgo_stub.so).
// The client marshals the records to the service library named by the session
// URI; the layout below is the contract with the client, natural alignment on
// a 64-bit target.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// FastRPC form: the service library, its invoke entry, the interface version
// and the compute DSP domain.
#define MOJDSPALGO_URI "file:///libMOJDspAlgo_skel.so?MOJDspAlgo_skel_handle_invoke&_modver=1.0"
#define MOJDSPALGO_DOMAIN "&_dom=cdsp"
#define MOJDSPALGO_SESSION_URI MOJDSPALGO_URI MOJDSPALGO_DOMAIN

// Result codes of the service functions (0 is success), in the style of the
// DSP environment's error numbers.
#define MOJDSP_OK 0
#define MOJDSP_EFAILED 0x1
#define MOJDSP_ENOMEMORY 0x2
#define MOJDSP_EBADPARM 0xe
#define MOJDSP_EBADSTATE 0x10
#define MOJDSP_EBADHANDLE 0x27
#define MOJDSP_ENOSUCHLIB 0x200
#define MOJDSP_ENOSUCHSYM 0x201
#define MOJDSP_EBADURI 0x202
#define MOJDSP_EFAULT 0x203  // an injected failure of a service function

typedef struct MOJDspAlgo_InitParams {
    char *name;       // "MotionObjectDetect" padded with zeros
    int32_t nameLen;  // capacity of name (64)
    int32_t maxHeight;  // largest mask height accepted by Process (480)
    int32_t maxWidth;   // largest mask width (640)
    int32_t maxStride;  // largest row stride (640)
} MOJDspAlgo_InitParams;

typedef struct MOJDspAlgo_ProcessInParams {
    uint8_t *src;    // binary mask to clean, values 0 or 1
    int32_t srcLen;  // bytes at src
    int32_t width;
    int32_t height;
    int32_t stride;  // bytes per row, equal to width
} MOJDspAlgo_ProcessInParams;

typedef struct MOJDspAlgo_ProcessOutParms {
    uint8_t *dst;    // receives the cleaned mask, same geometry as src
    int32_t dstLen;
    uint8_t *tmp;    // scratch for the service
    int32_t tmpLen;
    int32_t width;
    int32_t height;
    int32_t stride;
} MOJDspAlgo_ProcessOutParms;

int MOJDspAlgo_open(const char *uri, uint64_t *handle);
int MOJDspAlgo_Init(uint64_t handle, const MOJDspAlgo_InitParams *params);
int MOJDspAlgo_Process(uint64_t handle, const MOJDspAlgo_ProcessInParams *in, const MOJDspAlgo_ProcessOutParms *out);
int MOJDspAlgo_Deinit(uint64_t handle);
int MOJDspAlgo_close(uint64_t handle);

#ifdef __cplusplus
} // extern "C"

static_assert(sizeof(MOJDspAlgo_InitParams) == 24, "MOJDspAlgo_InitParams layout");
static_assert(offsetof(MOJDspAlgo_InitParams, nameLen) == 8, "");
static_assert(offsetof(MOJDspAlgo_InitParams, maxHeight) == 12, "");
static_assert(offsetof(MOJDspAlgo_InitParams, maxWidth) == 16, "");
static_assert(offsetof(MOJDspAlgo_InitParams, maxStride) == 20, "");
static_assert(sizeof(MOJDspAlgo_ProcessInParams) == 24, "MOJDspAlgo_ProcessInParams layout");
static_assert(offsetof(MOJDspAlgo_ProcessInParams, srcLen) == 8, "");
static_assert(offsetof(MOJDspAlgo_ProcessInParams, width) == 12, "");
static_assert(offsetof(MOJDspAlgo_ProcessInParams, height) == 16, "");
static_assert(offsetof(MOJDspAlgo_ProcessInParams, stride) == 20, "");
static_assert(sizeof(MOJDspAlgo_ProcessOutParms) == 40, "MOJDspAlgo_ProcessOutParms layout");
static_assert(offsetof(MOJDspAlgo_ProcessOutParms, dstLen) == 8, "");
static_assert(offsetof(MOJDspAlgo_ProcessOutParms, tmp) == 16, "");
static_assert(offsetof(MOJDspAlgo_ProcessOutParms, tmpLen) == 24, "");
static_assert(offsetof(MOJDspAlgo_ProcessOutParms, width) == 28, "");
static_assert(offsetof(MOJDspAlgo_ProcessOutParms, height) == 32, "");
static_assert(offsetof(MOJDspAlgo_ProcessOutParms, stride) == 36, "");
#endif
