/*
 * Routes named buffer requests to the camera pool or FastRPC allocator and keeps a table of live
 * addresses beside them. An allocation passes a size check, goes to the allocator, and is offered
 * to the table only once it has succeeded. A free takes the entry out first and then gives the
 * buffer back. A buffer must return through the free function that pairs with its allocation
 * function, because the two pairs use different allocators.
 */
#include "infra/memory/Memory.h"

#include "config/Properties.h"
#include "infra/log/Log.h"
#include "infra/memory/MMAllocators.h"

#undef LOG_TAG
#define LOG_TAG "CMemory"

namespace Vex {

namespace {

MMAllocOptions gAllocOptions = {1, 1};

// Created when the library is loaded, as the one bookkeeping object of the
// process.
CMemoryTrace gMemoryTrace;

} // namespace

// A type without a case of its own, including an unknown number, gets the heap allocator, so the
// result is never null.
IMMAllocator *GetMMAllocator(int32_t type)
{
    switch (type) {
        case MM_ALLOCATOR_CAMERA_POOL: return &YuCameraMMPoolAllocator::Instance();
        case MM_ALLOCATOR_FASTRPC: return &QcomRPCMMAllocator::Instance();
        default: return &HeapMMAllocator::Instance();
    }
}

CMemoryTrace &CMemoryTrace::Instance() { return gMemoryTrace; }

bool CMemoryTrace::Recording() const { return mForceRecording || GetDebugProperties().memoryTraceEnable; }

KRetCode CMemoryTrace::InsertMallocMemory(void *addr, int32_t size, const char *name)
{
    if (!Recording()) {
        return RC_OK;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Assigning through the index replaces an older entry for the same address. A null name
    // becomes an empty one because std::string cannot be built from a null pointer.
    mEntries[addr] = Entry{size, name != nullptr ? name : ""};
    return RC_OK;
}

KRetCode CMemoryTrace::DeleteMallocMemory(void *addr)
{
    if (!Recording()) {
        return RC_OK;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.erase(addr);
    return RC_OK;
}

void CMemoryTrace::ShowMemLeak()
{
    if (!Recording()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto &kv : mEntries) {
        QLOGE("memory leak: addr = %p, size = %d, name = %s", kv.first, kv.second.size, kv.second.name.c_str());
    }
}

size_t CMemoryTrace::RecordedCount()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.size();
}

void *__Malloc(int32_t size, const char *name)
{
    // This has to come before the cast: -1 would turn into 4294967295 as a uint32_t.
    if (size <= 0) {
        QLOGE("size is illegal");
        return nullptr;
    }
    void *addr = GetMMAllocator(MM_ALLOCATOR_CAMERA_POOL)->Allocate(static_cast<uint32_t>(size), name, &gAllocOptions);
    if (addr == nullptr) {
        QLOGE("malloc failed!");
        return nullptr;
    }
    gMemoryTrace.InsertMallocMemory(addr, size, name);
    return addr;
}

void __Free(void *addr, const char *name)
{
    if (addr == nullptr) {
        QLOGE("free nullptr!");
        return;
    }
    // The entry goes before the buffer does: once released, the address may be handed to another
    // thread, and a late erase would then remove that thread's new entry.
    gMemoryTrace.DeleteMallocMemory(addr);
    GetMMAllocator(MM_ALLOCATOR_CAMERA_POOL)->DeAllocate(addr, name, &gAllocOptions);
}

void *__RPCMalloc(int32_t size, const char *name)
{
    if (size <= 0) {
        QLOGE("size is illegal");
        return nullptr;
    }
    void *addr = GetMMAllocator(MM_ALLOCATOR_FASTRPC)->Allocate(static_cast<uint32_t>(size), name, nullptr);
    if (addr == nullptr) {
        QLOGE("malloc failed!");
        return nullptr;
    }
    gMemoryTrace.InsertMallocMemory(addr, size, name);
    return addr;
}

void __RPCFree(void *addr, const char *name)
{
    if (addr == nullptr) {
        QLOGE("free nullptr!");
        return;
    }
    gMemoryTrace.DeleteMallocMemory(addr);
    GetMMAllocator(MM_ALLOCATOR_FASTRPC)->DeAllocate(addr, name, nullptr);
}

MMUniquePtr MakeUniquePtr(int32_t size, const char *name)
{
    // After a failed allocation the pointer is null, and unique_ptr does not run its deleter for
    // null, so __Free is not reached.
    return MMUniquePtr(static_cast<uint8_t *>(__Malloc(size, name)), MMBufferDeleter{name != nullptr ? name : ""});
}

} // namespace Vex
