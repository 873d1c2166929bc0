#pragma once

#include <cstddef>
#include <cstdint>

namespace Vex {

// One allocation interface over three memory sources. The virtual operations
// keep this declaration order: slot 0/1 destructor, 2 RegisterAllocator,
// 3 Allocate, 4 DeAllocate, 5 GetIbuf, 6 GetAddress, 7 GetDevIOVA(addr),
// 8 GetDevIOVA(addr, devType), 9 GetSize, 10 GetSharedFD, 11 InvalidCache,
// 12 FlushCache, 13 GetPoolSize, 14 GetBufId, 15 RegisterBufFd,
// 16 UnRegisterBufFd. "reserve" points to optional allocation options.
class IMMAllocator {
public:
    virtual ~IMMAllocator() = default;

    virtual bool RegisterAllocator(const void *registration) = 0;
    virtual void *Allocate(uint32_t size, const char *name, void *reserve) = 0;
    virtual void DeAllocate(void *addr, const char *name, void *reserve) = 0;
    virtual void *GetIbuf(void *addr) = 0;
    virtual void *GetAddress(void *addr) = 0;
    // Calls the two-argument form with the implementation's default device type.
    virtual uint64_t GetDevIOVA(void *addr) = 0;
    virtual uint64_t GetDevIOVA(void *addr, int32_t devType) = 0;
    virtual uint64_t GetSize(void *addr) = 0;
    virtual int32_t GetSharedFD(void *addr) = 0;
    virtual bool InvalidCache(void *addr) = 0;
    virtual bool FlushCache(void *addr) = 0;
    virtual uint64_t GetPoolSize(void *addr) = 0;
    virtual int32_t GetBufId(void *addr) = 0;
    virtual bool RegisterBufFd(void *addr, int32_t size, int32_t fd) = 0;
    virtual bool UnRegisterBufFd(void *addr, int32_t size, int32_t fd) = 0;
};

enum MMAllocatorType : int32_t {
    MM_ALLOCATOR_HEAP = 0,
    MM_ALLOCATOR_CAMERA_POOL = 1,
    MM_ALLOCATOR_FASTRPC = 2,
};

// The process-wide allocator of a type: 1 the camera pool, 2 FastRPC shared
// memory, any other value the C heap. Created on first use.
IMMAllocator *GetMMAllocator(int32_t type);

} // namespace Vex
