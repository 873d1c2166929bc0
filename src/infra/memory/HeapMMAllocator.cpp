/*
 * Serves the allocator interface from the C heap with malloc and free, keeping only totals in
 * atomic counters, so no lock is needed. Since no size or identity is recorded per block, the
 * queries cannot describe a particular one, and the registration and cache calls have no work to
 * do. Addresses are tested for null only, so one that did not come from Allocate goes unnoticed.
 */
#include <cstdlib>

#include "infra/log/Logger.h"
#include "infra/memory/MMAllocators.h"
#include "qomod_platform/fault.h"

#include "infra/memory/MMAllocatorLog.h"

namespace Vex {

HeapMMAllocator::HeapMMAllocator()
{
    // The logger must outlive this singleton: constructed first, it is
    // destroyed after it.
    Logger::Instance();
}

HeapMMAllocator &HeapMMAllocator::Instance()
{
    static HeapMMAllocator allocator;
    return allocator;
}

bool HeapMMAllocator::RegisterAllocator(const void *registration)
{
    if (registration == nullptr) {
        MM_LOGD("<HeapMMAllocator> allocator = %p", registration);
    }
    // The heap needs no registration before Allocate, so even null succeeds.
    return true;
}

void *HeapMMAllocator::Allocate(uint32_t size, const char *, void *reserve)
{
    // A zero size is refused before any log or counter, so a null result does not prove that
    // memory ran out.
    if (size == 0) {
        return nullptr;
    }
    if (reserve == nullptr) {
        MM_LOGD("<HeapMMAllocator> reserve = %p", reserve);
    }
    // When QOMOD_FAULT is true, malloc is skipped and the call takes the ordinary failure path.
    // The memory returned is not cleared.
    void *addr = QOMOD_FAULT("malloc.HeapMMAllocator") ? nullptr : std::malloc(size);
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> allocate buffer Failed");
        return nullptr;
    }
    // Counted only after success: allocating 100 and 50 bytes and freeing one block leaves bufCnt
    // 1, bufIdx 2 and totalSize 150.
    mCounters.bufCnt.fetch_add(1);
    mCounters.bufIdx.fetch_add(1);
    mCounters.totalSize.fetch_add(size);
    return addr;
}

void HeapMMAllocator::DeAllocate(void *addr, const char *, void *reserve)
{
    if (reserve == nullptr) {
        MM_LOGD("<HeapMMAllocator> reserve = %p", reserve);
    }
    // Null leaves bufCnt alone, so the result of a failed Allocate can be passed back without
    // upsetting the balance.
    if (addr != nullptr) {
        std::free(addr);
        mCounters.bufCnt.fetch_sub(1);
    }
}

// Heap memory has no pool handle, device address, descriptor or cache: the
// queries only tell a real address from a null one.

void *HeapMMAllocator::GetIbuf(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> addr = %p", addr);
    }
    return nullptr;
}

void *HeapMMAllocator::GetAddress(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> addr = %p", addr);
    }
    return addr;
}

uint64_t HeapMMAllocator::GetDevIOVA(void *addr) { return GetDevIOVA(addr, 0); }

uint64_t HeapMMAllocator::GetDevIOVA(void *addr, int32_t devType)
{
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> addr = %p, devType = %d", addr, devType);
    }
    return 0;
}

uint64_t HeapMMAllocator::GetSize(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> addr = %p", addr);
    }
    // 0 for real blocks too, so callers must remember the size they asked for.
    return 0;
}

int32_t HeapMMAllocator::GetSharedFD(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> addr = %p", addr);
        // 0 answers a null address and -1 a real block, which has no descriptor; neither may be
        // used as one.
        return 0;
    }
    return -1;
}

bool HeapMMAllocator::InvalidCache(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> addr = %p", addr);
        return false;
    }
    // Success here means only that the address was not null; no cache operation takes place.
    return true;
}

bool HeapMMAllocator::FlushCache(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> addr = %p", addr);
        return false;
    }
    return true;
}

uint64_t HeapMMAllocator::GetPoolSize(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> addr = %p", addr);
    }
    return 0;
}

int32_t HeapMMAllocator::GetBufId(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> addr = %p", addr);
        return 0;
    }
    // The running allocation count, not an id kept with the block: after three allocations any
    // non-null address yields 3, and a fourth changes the answer to 4.
    return mCounters.bufIdx.load();
}

bool HeapMMAllocator::RegisterBufFd(void *addr, int32_t size, int32_t fd)
{
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> addr = %p, size = %d, fd = %d", addr, size, fd);
        return false;
    }
    // Nothing is recorded, so UnRegisterBufFd does not depend on an earlier call to this method.
    return true;
}

bool HeapMMAllocator::UnRegisterBufFd(void *addr, int32_t size, int32_t fd)
{
    if (addr == nullptr) {
        QLOGE("<HeapMMAllocator> addr = %p, size = %d, fd = %d", addr, size, fd);
        return false;
    }
    return true;
}

} // namespace Vex
