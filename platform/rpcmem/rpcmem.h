#pragma once

// Host stand-in for the FastRPC shared-memory functions. Buffers are memfd
// mappings, so rpcmem_to_fd gives a real descriptor whose mapping is the
// buffer itself. The library is loaded at run time by the FastRPC allocator;
// tests reach the inspection functions the same way (dlsym).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void rpcmem_init(void);
void rpcmem_deinit(void);
// NULL unless initialised; size must be positive.
void *rpcmem_alloc(int heapid, uint32_t flags, int size);
void rpcmem_free(void *po);
// The buffer's descriptor, -1 for an address that is not a live buffer.
int rpcmem_to_fd(void *po);
// Registers (fd >= 0) or unregisters (fd == -1) a buffer with the remote side.
void remote_register_buf(void *buf, int size, int fd);

// Inspection for tests.
struct qomod_rpcmem_stats {
    int initCalls;
    int deinitCalls;
    int liveBuffers;
    int lastHeapId;
    uint32_t lastFlags;
    int registerCalls;
    void *lastRegisteredBuf;
    int lastRegisteredSize;
    int lastRegisteredFd;
};
void qomod_rpcmem_get_stats(struct qomod_rpcmem_stats *out);

#ifdef __cplusplus
}
#endif
