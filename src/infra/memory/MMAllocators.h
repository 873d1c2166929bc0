#pragma once

// The three implementations of IMMAllocator. GetMMAllocator hands out one
// process-wide instance of each; separate instances exist only in tests.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "infra/memory/IMMAllocator.h"

namespace Vex {

// Counters kept by every allocator, updated atomically.
struct MMCounters {
    std::atomic<int32_t> bufCnt{0};     // buffers currently allocated
    std::atomic<int32_t> bufIdx{0};     // allocations so far
    std::atomic<uint64_t> totalSize{0}; // bytes allocated so far, never decreased
};

class HeapMMAllocator : public IMMAllocator {
public:
    HeapMMAllocator();
    static HeapMMAllocator &Instance();

    bool RegisterAllocator(const void *registration) override;
    void *Allocate(uint32_t size, const char *name, void *reserve) override;
    void DeAllocate(void *addr, const char *name, void *reserve) override;
    void *GetIbuf(void *addr) override;
    void *GetAddress(void *addr) override;
    uint64_t GetDevIOVA(void *addr) override;
    uint64_t GetDevIOVA(void *addr, int32_t devType) override;
    uint64_t GetSize(void *addr) override;
    int32_t GetSharedFD(void *addr) override;
    bool InvalidCache(void *addr) override;
    bool FlushCache(void *addr) override;
    uint64_t GetPoolSize(void *addr) override;
    int32_t GetBufId(void *addr) override;
    bool RegisterBufFd(void *addr, int32_t size, int32_t fd) override;
    bool UnRegisterBufFd(void *addr, int32_t size, int32_t fd) override;

    const MMCounters &Counters() const { return mCounters; }

private:
    MMCounters mCounters;
};

// The table of functions the camera framework registers for its buffer pool.
struct YuCameraAllocatorOps {
    void *(*allocate)(uint32_t size, const char *name, void *reserve);
    void *unused;
    void (*deallocate)(void *addr, const char *name, void *reserve);
    void *(*getIbuf)(void *addr);
};

// A pool buffer handle as the framework lays it out: a record of functions,
// each called with the handle itself. Only the entries named here are used;
// the gaps belong to the platform.
struct YuCameraPoolBuffer {
    void *(*getAddress)(YuCameraPoolBuffer *self);                     // offset 0
    void *reserved8;                                                   // 8
    uint64_t (*getSize)(YuCameraPoolBuffer *self);                     // 16
    int32_t (*getSharedFD)(YuCameraPoolBuffer *self);                  // 24
    uint8_t (*invalidCache)(YuCameraPoolBuffer *self);                 // 32, bool in the low bit
    uint8_t (*flushCache)(YuCameraPoolBuffer *self);                   // 40, bool in the low bit
    void *reserved48[4];                                               // 48..79
    uint64_t (*getPoolSize)(YuCameraPoolBuffer *self);                 // 80
    int32_t (*getBufId)(YuCameraPoolBuffer *self);                     // 88
    uint64_t (*getDevIOVA)(YuCameraPoolBuffer *self, int32_t devType); // 96
};

class YuCameraMMPoolAllocator : public IMMAllocator {
public:
    YuCameraMMPoolAllocator();
    static YuCameraMMPoolAllocator &Instance();

    // registration: a YuCameraAllocatorOps, copied.
    bool RegisterAllocator(const void *registration) override;
    void *Allocate(uint32_t size, const char *name, void *reserve) override;
    void DeAllocate(void *addr, const char *name, void *reserve) override;
    void *GetIbuf(void *addr) override;
    void *GetAddress(void *addr) override;
    uint64_t GetDevIOVA(void *addr) override;
    uint64_t GetDevIOVA(void *addr, int32_t devType) override;
    uint64_t GetSize(void *addr) override;
    int32_t GetSharedFD(void *addr) override;
    bool InvalidCache(void *addr) override;
    bool FlushCache(void *addr) override;
    uint64_t GetPoolSize(void *addr) override;
    int32_t GetBufId(void *addr) override;
    bool RegisterBufFd(void *addr, int32_t size, int32_t fd) override;
    bool UnRegisterBufFd(void *addr, int32_t size, int32_t fd) override;

    bool IsRegistered() const { return mRegistered.load(std::memory_order_acquire); }
    const MMCounters &Counters() const { return mCounters; }

private:
    YuCameraPoolBuffer *Ibuf(void *addr);

    YuCameraAllocatorOps mOps{};
    std::atomic<bool> mRegistered{false};
    MMCounters mCounters;  // bufIdx is not kept by this allocator
};

// FastRPC shared memory through the functions of a library loaded at run
// time; the embedding service gives the library's path to RegisterAllocator.
class QcomRPCMMAllocator : public IMMAllocator {
public:
    QcomRPCMMAllocator();
    ~QcomRPCMMAllocator() override;
    static QcomRPCMMAllocator &Instance();

    // registration: the path of the FastRPC library (NUL-terminated).
    bool RegisterAllocator(const void *registration) override;
    void *Allocate(uint32_t size, const char *name, void *reserve) override;
    void DeAllocate(void *addr, const char *name, void *reserve) override;
    void *GetIbuf(void *addr) override;
    void *GetAddress(void *addr) override;
    uint64_t GetDevIOVA(void *addr) override;
    uint64_t GetDevIOVA(void *addr, int32_t devType) override;
    uint64_t GetSize(void *addr) override;
    int32_t GetSharedFD(void *addr) override;
    bool InvalidCache(void *addr) override;
    bool FlushCache(void *addr) override;
    uint64_t GetPoolSize(void *addr) override;
    int32_t GetBufId(void *addr) override;
    bool RegisterBufFd(void *addr, int32_t size, int32_t fd) override;
    bool UnRegisterBufFd(void *addr, int32_t size, int32_t fd) override;

    bool IsRegistered() const { return mRegistered.load(std::memory_order_acquire); }
    const MMCounters &Counters() const { return mCounters; }

    static constexpr int kHeapId = 25;
    static constexpr int32_t kDefaultDevType = 13;

private:
    using InitFn = void (*)();
    using DeinitFn = void (*)();
    using AllocFn = void *(*)(int heapId, uint32_t flags, int size);
    using FreeFn = void (*)(void *addr);
    using ToFdFn = int (*)(void *addr);
    using RegisterBufFn = void (*)(void *addr, int size, int fd);

    void ClearSlots();
    void CloseLibrary();

    std::string mLibPath;
    std::atomic<bool> mRegistered{false};
    void *mLibHandle = nullptr;
    InitFn mRpcmemInit = nullptr;
    DeinitFn mRpcmemDeinit = nullptr;
    AllocFn mRpcmemAlloc = nullptr;
    FreeFn mRpcmemFree = nullptr;
    ToFdFn mRpcmemToFd = nullptr;
    RegisterBufFn mRemoteRegisterBuf = nullptr;
    std::mutex mMutex;
    MMCounters mCounters;
};

} // namespace Vex
