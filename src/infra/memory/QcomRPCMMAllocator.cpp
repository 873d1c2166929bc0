/*
 * Loads a FastRPC library at run time, resolves six functions from it and serves shared memory
 * through them. RegisterAllocator has to succeed first; until then allocation, free and the
 * descriptor calls do nothing but log and return a failure value where they have one. Registration
 * and teardown hold mMutex, while the other calls take no lock and go by the registered flag. The
 * remaining queries never reach the library: they answer with constants, the address itself or a
 * counter.
 */
#include <dlfcn.h>

#include <cstdint>

#include "infra/log/Logger.h"
#include "infra/memory/MMAllocators.h"

#include "infra/memory/MMAllocatorLog.h"

namespace Vex {

QcomRPCMMAllocator::QcomRPCMMAllocator()
{
    // The logger must outlive this singleton: its destructor logs.
    Logger::Instance();
}

QcomRPCMMAllocator &QcomRPCMMAllocator::Instance()
{
    // Built on the first call; the language makes concurrent first callers wait until the
    // constructor has finished.
    static QcomRPCMMAllocator allocator;
    return allocator;
}

QcomRPCMMAllocator::~QcomRPCMMAllocator()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // rpcmem_deinit runs only if rpcmem_init did, and it must run before CloseLibrary, since the
    // pointer leads into the loaded library.
    if (IsRegistered()) {
        MM_LOGD("RpcmemDeinitFn()");
        mRpcmemDeinit();
        mRegistered.store(false, std::memory_order_release);
    }
    ClearSlots();
    CloseLibrary();
}

// Forgets the function pointers without closing the library. Callers that also close it clear the
// slots first, so no slot is left pointing into unloaded code.
void QcomRPCMMAllocator::ClearSlots()
{
    mRpcmemInit = nullptr;
    mRpcmemDeinit = nullptr;
    mRpcmemAlloc = nullptr;
    mRpcmemFree = nullptr;
    mRpcmemToFd = nullptr;
    mRemoteRegisterBuf = nullptr;
}

void QcomRPCMMAllocator::CloseLibrary()
{
    if (mLibHandle != nullptr) {
        dlclose(mLibHandle);
        // Resetting the handle makes a repeated call harmless, as the library would otherwise be
        // closed twice.
        mLibHandle = nullptr;
    }
}

// The registration is a NUL-terminated library path here, whereas the pool allocator expects a
// record of function pointers. After a failure the call can be repeated, with the same path or
// another one.
bool QcomRPCMMAllocator::RegisterAllocator(const void *registration)
{
    if (registration == nullptr) {
        QLOGE("allocator is nullptr");
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mLibPath = static_cast<const char *>(registration);
    // Once registered, a further call succeeds without opening anything: the new path is stored,
    // but the functions stay those of the library already loaded.
    if (IsRegistered()) {
        return true;
    }

    // An earlier attempt that stopped at a missing symbol left its library open, so that handle is
    // closed here before dlopen overwrites it.
    ClearSlots();
    CloseLibrary();
    mLibHandle = dlopen(mLibPath.c_str(), RTLD_LAZY);
    if (mLibHandle == nullptr) {
        const char *error = dlerror();
        QLOGE("handle is null! lib = %s, error = %s", mLibPath.c_str(), error != nullptr ? error : "");
        return false;
    }

    struct Slot {
        const char *name;
        void **target;
    };
    // Pairs each symbol name with the member that receives it, so that one loop can resolve all
    // six and treat a missing one alike.
    const Slot slots[] = {
        {"rpcmem_init", reinterpret_cast<void **>(&mRpcmemInit)},
        {"rpcmem_deinit", reinterpret_cast<void **>(&mRpcmemDeinit)},
        {"rpcmem_alloc", reinterpret_cast<void **>(&mRpcmemAlloc)},
        {"rpcmem_free", reinterpret_cast<void **>(&mRpcmemFree)},
        {"rpcmem_to_fd", reinterpret_cast<void **>(&mRpcmemToFd)},
        {"remote_register_buf", reinterpret_cast<void **>(&mRemoteRegisterBuf)},
    };
    for (const Slot &slot : slots) {
        // Discards any older error text, so that the dlerror call below reports on this lookup.
        dlerror();
        *slot.target = dlsym(mLibHandle, slot.name);
        if (*slot.target == nullptr) {
            const char *error = dlerror();
            QLOGE("dlsym(so=%s)  failed! error info: %s!", mLibPath.c_str(), error != nullptr ? error : slot.name);
            // Registration is all or nothing: one missing symbol also drops the pointers already
            // found. The library handle stays open until the next attempt or the destructor.
            ClearSlots();
            return false;
        }
    }

    mRpcmemInit();
    // The flag is set last, with release order, so a thread that reads it with acquire order also
    // sees the filled slots and the finished rpcmem_init.
    mRegistered.store(true, std::memory_order_release);
    return true;
}

void *QcomRPCMMAllocator::Allocate(uint32_t size, const char *, void *reserve)
{
    if (size == 0) {
        return nullptr;
    }
    if (!IsRegistered()) {
        QLOGE("<QcomRPCMMAllocator>  Has not RegisterAllocator!");
        return nullptr;
    }
    // rpcmem_alloc takes an int size: a larger request would arrive negative.
    if (size > static_cast<uint32_t>(INT32_MAX)) {
        QLOGE("<QcomRPCMMAllocator> allocate buffer Failed");
        return nullptr;
    }
    // Without options the flags are 1. Otherwise exactly one int32_t is read, so reserve must
    // point to at least four readable bytes.
    const uint32_t flags = reserve != nullptr ? static_cast<uint32_t>(*static_cast<const int32_t *>(reserve)) : 1u;
    void *addr = mRpcmemAlloc(kHeapId, flags, static_cast<int>(size));
    if (addr == nullptr) {
        QLOGE("<QcomRPCMMAllocator> allocate buffer Failed");
        return nullptr;
    }
    // bufCnt follows the live buffers, while DeAllocate leaves bufIdx and totalSize alone.
    // Starting from zero, allocating 100 and 50 bytes and freeing one of them gives bufCnt 1,
    // bufIdx 2 and totalSize 150.
    mCounters.bufCnt.fetch_add(1);
    mCounters.bufIdx.fetch_add(1);
    mCounters.totalSize.fetch_add(size);
    return addr;
}

void QcomRPCMMAllocator::DeAllocate(void *addr, const char *, void *reserve)
{
    // A null reserve is only noted in the debug log; the free goes ahead, as reserve is not used
    // for it.
    if (reserve == nullptr) {
        MM_LOGD("<QcomRPCMMAllocator> reserver = %p", reserve);
    }
    if (!IsRegistered()) {
        QLOGE("<QcomRPCMMAllocator>  Has not RegisterAllocator!");
        return;
    }
    if (addr == nullptr) {
        return;
    }
    mRpcmemFree(addr);
    mCounters.bufCnt.fetch_sub(1);
}

int32_t QcomRPCMMAllocator::GetSharedFD(void *addr)
{
    if (!IsRegistered()) {
        QLOGE("<QcomRPCMMAllocator>  Has not RegisterAllocator!");
        // The value for an unregistered allocator is 0, not a negative number.
        return 0;
    }
    return mRpcmemToFd(addr);
}

bool QcomRPCMMAllocator::RegisterBufFd(void *addr, int32_t size, int32_t fd)
{
    if (!IsRegistered()) {
        QLOGE("<QcomRPCMMAllocator>  Has not RegisterAllocator!");
        return false;
    }
    mRemoteRegisterBuf(addr, size, fd);
    // True says that the library was called; it carries no result from the call itself.
    return true;
}

// fd serves only the log line, since the library is given -1 in its place.
bool QcomRPCMMAllocator::UnRegisterBufFd(void *addr, int32_t size, int32_t fd)
{
    if (!IsRegistered()) {
        QLOGE("<QcomRPCMMAllocator>  Has not RegisterAllocator! fd = %d", fd);
        return false;
    }
    // FastRPC unregisters a buffer by registering it with descriptor -1.
    mRemoteRegisterBuf(addr, size, -1);
    return true;
}

// Shared memory has no pool handle and no queried size here; the device
// address belongs to the DSP side.

void *QcomRPCMMAllocator::GetIbuf(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<QcomRPCMMAllocator> addr = %p", addr);
    }
    return nullptr;
}

void *QcomRPCMMAllocator::GetAddress(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<QcomRPCMMAllocator> addr = %p", addr);
    }
    return addr;
}

uint64_t QcomRPCMMAllocator::GetDevIOVA(void *addr) { return GetDevIOVA(addr, kDefaultDevType); }

uint64_t QcomRPCMMAllocator::GetDevIOVA(void *addr, int32_t devType)
{
    if (addr == nullptr) {
        QLOGE("<QcomRPCMMAllocator> addr = %p, devType = %d", addr, devType);
    }
    return 0;
}

uint64_t QcomRPCMMAllocator::GetSize(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<QcomRPCMMAllocator> addr = %p", addr);
    }
    return 0;
}

// No cache operation takes place for shared memory: the result only says whether the address was
// non-null. FlushCache works the same way.
bool QcomRPCMMAllocator::InvalidCache(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<QcomRPCMMAllocator> addr = %p", addr);
        return false;
    }
    return true;
}

bool QcomRPCMMAllocator::FlushCache(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<QcomRPCMMAllocator> addr = %p", addr);
        return false;
    }
    return true;
}

uint64_t QcomRPCMMAllocator::GetPoolSize(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<QcomRPCMMAllocator> addr = %p", addr);
    }
    return 0;
}

int32_t QcomRPCMMAllocator::GetBufId(void *addr)
{
    if (addr == nullptr) {
        QLOGE("<QcomRPCMMAllocator> addr = %p", addr);
        return 0;
    }
    // The number comes from the running allocation counter and not from addr, so the same address
    // gets a higher number after another successful allocation.
    return mCounters.bufIdx.load();
}

} // namespace Vex
