/*
 * Forwards buffer requests to a camera framework through function pointers registered at run time.
 * Allocation and free call the registered record directly. A query first turns the address into a
 * pool buffer handle with getIbuf, then calls a function pointer stored in that handle and passes
 * the handle as its first argument. Before registration, allocations and queries give null, zero
 * or false. The two descriptor registration calls at the end need no framework and only check the
 * address.
 */
#include <cstddef>

#include "infra/log/Logger.h"
#include "infra/memory/MMAllocators.h"

#include "infra/memory/MMAllocatorLog.h"

namespace Vex {

// The record arrives as an untyped pointer, so its layout is a binary contract. With 8-byte
// pointers the entries lie at 0, 8, 16 and 24; a reordered or inserted member stops the build here
// instead of leading to a call of the wrong function.
static_assert(offsetof(YuCameraAllocatorOps, allocate) == 0 && offsetof(YuCameraAllocatorOps, unused) == 8 &&
                  offsetof(YuCameraAllocatorOps, deallocate) == 16 && offsetof(YuCameraAllocatorOps, getIbuf) == 24,
              "registration record: four function pointers");
// The gaps matter as much as the entries. An 8-byte pointer at 40 ends at 48, yet getPoolSize must
// sit at 80, so the struct has to keep the 32 bytes between them even though no entry there is
// checked.
static_assert(offsetof(YuCameraPoolBuffer, getAddress) == 0 && offsetof(YuCameraPoolBuffer, getSize) == 16 &&
                  offsetof(YuCameraPoolBuffer, getSharedFD) == 24 && offsetof(YuCameraPoolBuffer, invalidCache) == 32 &&
                  offsetof(YuCameraPoolBuffer, flushCache) == 40 && offsetof(YuCameraPoolBuffer, getPoolSize) == 80 &&
                  offsetof(YuCameraPoolBuffer, getBufId) == 88 && offsetof(YuCameraPoolBuffer, getDevIOVA) == 96,
              "pool buffer handle entries at the framework's offsets");

YuCameraMMPoolAllocator::YuCameraMMPoolAllocator()
{
    // The logger must outlive this singleton.
    Logger::Instance();
}

YuCameraMMPoolAllocator &YuCameraMMPoolAllocator::Instance()
{
    static YuCameraMMPoolAllocator allocator;
    return allocator;
}

bool YuCameraMMPoolAllocator::RegisterAllocator(const void *registration)
{
    const auto *ops = static_cast<const YuCameraAllocatorOps *>(registration);
    // The second entry is never called, so it may be null.
    if (ops == nullptr || ops->allocate == nullptr || ops->deallocate == nullptr || ops->getIbuf == nullptr) {
        QLOGE("<YuCameraMMPoolAllocator> InValid Allocator: %p", registration);
        // The three required entries are called later without a null check, so an incomplete
        // record is refused as a whole. An earlier registration stays in force.
        return false;
    }
    // The record is copied, so the caller need not keep it, but the functions it names must remain
    // callable. A later valid record replaces this one, unlike in the FastRPC allocator, which
    // keeps its first library.
    mOps = *ops;
    MM_LOGD("Register Allocator %p success!", registration);
    // Set after the copy, with release order, so that a thread reading the flag with acquire order
    // finds the operations filled in.
    mRegistered.store(true, std::memory_order_release);
    return true;
}

void *YuCameraMMPoolAllocator::Allocate(uint32_t size, const char *name, void *reserve)
{
    if (!IsRegistered()) {
        QLOGW("<YuCameraMMPoolAllocator> allocator is invalid!");
        return nullptr;
    }
    if (size == 0) {
        QLOGW("<YuCameraMMPoolAllocator> allocator buffer size: %u name: %s", size, PrintableName(name));
        return nullptr;
    }
    void *addr = mOps.allocate(size, name, reserve);
    if (addr == nullptr) {
        QLOGE("<YuCameraMMPoolAllocator> allocate buffer Failed");
        return nullptr;
    }
    // Counted only after the framework has delivered a buffer. A free lowers bufCnt but not
    // totalSize, which therefore sums the sizes of past allocations as well as live ones.
    mCounters.bufCnt.fetch_add(1);
    mCounters.totalSize.fetch_add(size);
    return addr;
}

void YuCameraMMPoolAllocator::DeAllocate(void *addr, const char *name, void *reserve)
{
    if (!IsRegistered()) {
        QLOGW("<YuCameraMMPoolAllocator> allocator is invalid!");
        return;
    }
    // Freeing null is a silent no-op and leaves bufCnt unchanged, so the count is lowered only for
    // addresses that were actually passed to the framework.
    if (addr != nullptr) {
        mOps.deallocate(addr, name, reserve);
        mCounters.bufCnt.fetch_sub(1);
    }
}

// Null covers three cases: nothing registered, a null address, or a null answer from the
// framework. The queries treat them alike.
void *YuCameraMMPoolAllocator::GetIbuf(void *addr)
{
    if (!IsRegistered()) {
        QLOGW("<YuCameraMMPoolAllocator> allocator is invalid!");
        return nullptr;
    }
    if (addr == nullptr) {
        QLOGW("<YuCameraMMPoolAllocator> invalid address");
        return nullptr;
    }
    return mOps.getIbuf(addr);
}

// The queries go through the virtual GetIbuf, as callers of the interface do.
YuCameraPoolBuffer *YuCameraMMPoolAllocator::Ibuf(void *addr)
{
    auto *ibuf = static_cast<YuCameraPoolBuffer *>(GetIbuf(addr));
    if (ibuf == nullptr) {
        // A null address leaves two warnings in the log, one from GetIbuf and this one.
        QLOGW("<YuCameraMMPoolAllocator> invalid ibuf");
    }
    return ibuf;
}

void *YuCameraMMPoolAllocator::GetAddress(void *addr)
{
    YuCameraPoolBuffer *ibuf = Ibuf(addr);
    // The handle acts as an object with its own function table: the function is read from it and
    // then receives it as first argument. A missing handle yields the neutral value, here null,
    // and the other queries follow the same pattern.
    return ibuf != nullptr ? ibuf->getAddress(ibuf) : nullptr;
}

// The short form asks for device type 0.
uint64_t YuCameraMMPoolAllocator::GetDevIOVA(void *addr) { return GetDevIOVA(addr, 0); }

uint64_t YuCameraMMPoolAllocator::GetDevIOVA(void *addr, int32_t devType)
{
    YuCameraPoolBuffer *ibuf = Ibuf(addr);
    return ibuf != nullptr ? ibuf->getDevIOVA(ibuf, devType) : 0;
}

uint64_t YuCameraMMPoolAllocator::GetSize(void *addr)
{
    YuCameraPoolBuffer *ibuf = Ibuf(addr);
    return ibuf != nullptr ? ibuf->getSize(ibuf) : 0;
}

int32_t YuCameraMMPoolAllocator::GetSharedFD(void *addr)
{
    YuCameraPoolBuffer *ibuf = Ibuf(addr);
    return ibuf != nullptr ? ibuf->getSharedFD(ibuf) : 0;
}

bool YuCameraMMPoolAllocator::InvalidCache(void *addr)
{
    YuCameraPoolBuffer *ibuf = Ibuf(addr);
    // Only the lowest bit of the answer counts: 1 and 3 mean success, 0 and 2 mean failure,
    // whatever the higher bits hold. FlushCache reads its answer the same way.
    return ibuf != nullptr && (ibuf->invalidCache(ibuf) & 1u) != 0;
}

bool YuCameraMMPoolAllocator::FlushCache(void *addr)
{
    YuCameraPoolBuffer *ibuf = Ibuf(addr);
    return ibuf != nullptr && (ibuf->flushCache(ibuf) & 1u) != 0;
}

uint64_t YuCameraMMPoolAllocator::GetPoolSize(void *addr)
{
    YuCameraPoolBuffer *ibuf = Ibuf(addr);
    return ibuf != nullptr ? ibuf->getPoolSize(ibuf) : 0;
}

int32_t YuCameraMMPoolAllocator::GetBufId(void *addr)
{
    YuCameraPoolBuffer *ibuf = Ibuf(addr);
    return ibuf != nullptr ? ibuf->getBufId(ibuf) : 0;
}

// Nothing is passed to the framework, so this succeeds for a non-null address even before
// registration; size and fd appear only in the log.
bool YuCameraMMPoolAllocator::RegisterBufFd(void *addr, int32_t size, int32_t fd)
{
    if (addr == nullptr) {
        QLOGE("<YuCameraMMPoolAllocator> addr = %p, size = %d, fd = %d", addr, size, fd);
        return false;
    }
    return true;
}

bool YuCameraMMPoolAllocator::UnRegisterBufFd(void *addr, int32_t size, int32_t fd)
{
    if (addr == nullptr) {
        QLOGE("<YuCameraMMPoolAllocator> addr = %p, size = %d, fd = %d", addr, size, fd);
        return false;
    }
    return true;
}

} // namespace Vex
