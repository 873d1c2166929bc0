#pragma once

// Front end of the allocation layer (module tag "CMemory"): named buffers
// from the camera pool (__Malloc/__Free) and from FastRPC shared memory
// (__RPCMalloc/__RPCFree), and the process-wide memory bookkeeping.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qomod/QoMod.h"

namespace Vex {

// The allocation options the front end hands to the pool allocator; the
// FastRPC allocator reads the first integer as its flags.
struct MMAllocOptions {
    int32_t flags;
    int32_t attr;
};

void *__Malloc(int32_t size, const char *name);
void __Free(void *addr, const char *name);
void *__RPCMalloc(int32_t size, const char *name);
void __RPCFree(void *addr, const char *name);

// Calls __Free with the name the buffer was allocated under.
struct MMBufferDeleter {
    std::string name;
    void operator()(uint8_t *addr) const { __Free(addr, name.c_str()); }
};
using MMUniquePtr = std::unique_ptr<uint8_t[], MMBufferDeleter>;

// An owning pointer to a byte array from __Malloc(size, name); empty when
// the allocation failed.
MMUniquePtr MakeUniquePtr(int32_t size, const char *name);

// Records live allocations when memoryTraceEnable is on. No property feeds
// that switch, so the process-wide object records nothing; an object built
// with recording forced on serves tests of the bookkeeping itself.
class CMemoryTrace {
public:
    explicit CMemoryTrace(bool forceRecording = false) : mForceRecording(forceRecording) {}

    static CMemoryTrace &Instance();

    KRetCode InsertMallocMemory(void *addr, int32_t size, const char *name);
    KRetCode DeleteMallocMemory(void *addr);
    // Logs one error line per allocation still recorded.
    void ShowMemLeak();

    size_t RecordedCount();

private:
    struct Entry {
        int32_t size;
        std::string name;
    };

    bool Recording() const;

    bool mForceRecording;
    std::mutex mMutex;
    std::map<void *, Entry> mEntries;
};

} // namespace Vex
