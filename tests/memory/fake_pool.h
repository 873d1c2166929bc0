/*
 * Stands in for the camera pool with one process-wide object, reached through `Get()` by tests and
 * pool entries alike. A test calls `Reset`, registers the table from `Ops()` with an allocator,
 * drives it, and then inspects a snapshot from `Calls()`. Every entry goes through `Record` before
 * it answers, so requests that fail are logged too. The mutex guards the call list only; the
 * fields that steer results are read without it.
 */
#pragma once

// A fake camera-framework pool: registration functions over malloc, and a
// pool buffer handle whose entries record each call (which entry, the handle
// it was called with, the device type) and return values a test can tell apart.

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "infra/memory/MMAllocators.h"

namespace qomod_test {

struct PoolCall {
    std::string what;
    const void *self;  // handle passed to an entry; address for the registration functions
    int64_t arg;       // device type, or size
    std::string name;
    const void *reserve;
};

class FakePool {
public:
    static FakePool &Get()
    {
        static FakePool pool;
        return pool;
    }

    void Reset()
    {
        // Clears the log and restores the steering fields, so a test that changed one does not
        // affect a later test that resets first.
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
        ibufResult = &handle;
        cacheResult = 1;
        failAllocate = false;
    }

    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // recording.
    std::vector<PoolCall> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    void Record(PoolCall call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }

    Vex::YuCameraAllocatorOps Ops() const
    {
        Vex::YuCameraAllocatorOps ops{};
        ops.allocate = &Allocate;
        ops.unused = nullptr;
        ops.deallocate = &Deallocate;
        ops.getIbuf = &GetIbuf;
        return ops;
    }

    // The constants all differ, so an allocator that calls the wrong entry returns a visibly wrong
    // number.
    static constexpr uint64_t kSize = 111;
    static constexpr int32_t kFd = 222;
    static constexpr uint64_t kPoolSize = 333;
    static constexpr int32_t kBufId = 444;
    static constexpr uint64_t kIovaBase = 5550000;
    // Only the address of this byte matters: it is the pointer `getAddress` returns.
    static char kAddressTarget;

    Vex::YuCameraPoolBuffer handle{};
    // Setting this to null makes `GetIbuf` report no handle. Like `cacheResult`, it is read
    // outside the lock, so change it only while no other thread uses the pool.
    Vex::YuCameraPoolBuffer *ibufResult = &handle;
    uint8_t cacheResult = 1;
    bool failAllocate = false;  // set only while no other thread allocates

private:
    FakePool()
    {
        // The lambdas capture nothing and call `Get()` only when invoked; calling it during
        // construction would re-enter the initialisation of the static object.
        handle.getAddress = [](Vex::YuCameraPoolBuffer *self) -> void * {
            Get().Record({"getAddress", self, 0, "", nullptr});
            return &kAddressTarget;
        };
        handle.getSize = [](Vex::YuCameraPoolBuffer *self) -> uint64_t {
            Get().Record({"getSize", self, 0, "", nullptr});
            return kSize;
        };
        handle.getSharedFD = [](Vex::YuCameraPoolBuffer *self) -> int32_t {
            Get().Record({"getSharedFD", self, 0, "", nullptr});
            return kFd;
        };
        handle.invalidCache = [](Vex::YuCameraPoolBuffer *self) -> uint8_t {
            Get().Record({"invalidCache", self, 0, "", nullptr});
            return Get().cacheResult;
        };
        handle.flushCache = [](Vex::YuCameraPoolBuffer *self) -> uint8_t {
            Get().Record({"flushCache", self, 0, "", nullptr});
            return Get().cacheResult;
        };
        handle.getPoolSize = [](Vex::YuCameraPoolBuffer *self) -> uint64_t {
            Get().Record({"getPoolSize", self, 0, "", nullptr});
            return kPoolSize;
        };
        handle.getBufId = [](Vex::YuCameraPoolBuffer *self) -> int32_t {
            Get().Record({"getBufId", self, 0, "", nullptr});
            return kBufId;
        };
        handle.getDevIOVA = [](Vex::YuCameraPoolBuffer *self, int32_t devType) -> uint64_t {
            Get().Record({"getDevIOVA", self, devType, "", nullptr});
            // The device type is folded into the result, so type 3 gives 5550003 and a test can
            // see that it was passed on.
            return kIovaBase + static_cast<uint64_t>(devType);
        };
    }

    static void *Allocate(uint32_t size, const char *name, void *reserve)
    {
        FakePool &p = Get();
        // A null name is stored as an empty string, because a std::string must not be built from
        // null. The call is logged before `failAllocate` is consulted.
        p.Record({"allocate", nullptr, size, name != nullptr ? name : "", reserve});
        return p.failAllocate ? nullptr : std::malloc(size);
    }
    static void Deallocate(void *addr, const char *name, void *reserve)
    {
        Get().Record({"deallocate", addr, 0, name != nullptr ? name : "", reserve});
        std::free(addr);
    }
    static void *GetIbuf(void *addr)
    {
        FakePool &p = Get();
        p.Record({"getIbuf", addr, 0, "", nullptr});
        return p.ibufResult;
    }

    std::mutex mutex;
    std::vector<PoolCall> calls;
};

// Being inline, the definition can sit in a header included by several source files.
inline char FakePool::kAddressTarget = 0;

} // namespace qomod_test
