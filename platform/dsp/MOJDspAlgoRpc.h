#pragma once

// The wire between the client library and the service library: the client
// marshals each service call into a method number and an array of buffer
// descriptors, as a remote procedure call would, and the service library's
// invoke entry unmarshals them. Only the two libraries of this folder see it.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum MOJDspRpcMethod : uint32_t {
    MOJDSP_RPC_OPEN = 0,     // args: [0] module options (text), [1] out: uint64 service handle
    MOJDSP_RPC_INIT = 1,     // args: [0] algorithm name, [1] MOJDspRpcInitGeometry
    MOJDSP_RPC_PROCESS = 2,  // args: [0] src, [1] dst, [2] tmp, [3] MOJDspRpcProcessGeometry
    MOJDSP_RPC_DEINIT = 3,   // no args
    MOJDSP_RPC_CLOSE = 4,    // no args
};

typedef struct MOJDspRpcBuf {
    void *ptr;
    uint64_t len;
} MOJDspRpcBuf;

typedef struct MOJDspRpcInitGeometry {
    int32_t maxHeight;
    int32_t maxWidth;
    int32_t maxStride;
} MOJDspRpcInitGeometry;

typedef struct MOJDspRpcProcessGeometry {
    int32_t inWidth, inHeight, inStride;
    int32_t outWidth, outHeight, outStride;
} MOJDspRpcProcessGeometry;

// Signature of the invoke entry named in the session URI.
typedef int (*MOJDspRpcInvokeFn)(uint64_t handle, uint32_t method, const MOJDspRpcBuf *args, uint32_t numArgs);

#ifdef __cplusplus
}
#endif
