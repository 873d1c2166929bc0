/*
 * Hands out shared memory as memfd mappings and keeps a table from address to descriptor and size,
 * which freeing and descriptor lookup depend on. Allocation is refused while the init depth is
 * zero. One mutex guards the table, the depth and the statistics, and it is not held during the
 * system calls that create or release a mapping.
 */
#include "rpcmem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "qomod_platform/fault.h"

namespace {

struct Buffer {
    int fd;
    size_t size;
};

struct State {
    std::mutex mutex;
    std::map<void *, Buffer> buffers;
    int initDepth = 0;
    qomod_rpcmem_stats stats{};
};

// Never destroyed: the allocator that loaded this library may deinitialise
// from its own destructor at process exit.
State &S()
{
    static State *state = new State;
    return *state;
}

} // namespace

extern "C" void rpcmem_init(void)
{
    if (QOMOD_FAULT("rpcmem_init")) {
        return;  // left uninitialised: allocations fail
    }
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.initDepth;
    ++s.stats.initCalls;
}

extern "C" void rpcmem_deinit(void)
{
    if (QOMOD_FAULT("rpcmem_deinit")) {
        return;
    }
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Stops at zero, so a surplus deinit cannot cancel a later init. Buffers that are still live
    // are not released here.
    if (s.initDepth > 0) {
        --s.initDepth;
    }
    ++s.stats.deinitCalls;
}

extern "C" void *rpcmem_alloc(int heapid, uint32_t flags, int size)
{
    if (QOMOD_FAULT("rpcmem_alloc")) {
        return nullptr;
    }
    State &s = S();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Recorded before the checks, so the statistics show refused requests too.
        s.stats.lastHeapId = heapid;
        s.stats.lastFlags = flags;
        if (s.initDepth == 0 || size <= 0) {
            return nullptr;
        }
    }
    int fd = memfd_create("qomod_rpcmem", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // A new memfd is empty, and touching mapped pages past its end raises SIGBUS, so it is sized
    // before use.
    if (ftruncate(fd, size) != 0) {
        close(fd);
        return nullptr;
    }
    void *addr = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.buffers[addr] = Buffer{fd, static_cast<size_t>(size)};
    s.stats.liveBuffers = static_cast<int>(s.buffers.size());
    return addr;
}

extern "C" void rpcmem_free(void *po)
{
    if (QOMOD_FAULT("rpcmem_free")) {
        return;
    }
    State &s = S();
    Buffer b{};
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.buffers.find(po);
        if (it == s.buffers.end()) {
            return;
        }
        b = it->second;
        // Removed before munmap: once unmapped, the address may be given to a concurrent
        // rpcmem_alloc, whose new entry would then be erased.
        s.buffers.erase(it);
        s.stats.liveBuffers = static_cast<int>(s.buffers.size());
    }
    munmap(po, b.size);
    close(b.fd);
}

// The descriptor still belongs to the table and rpcmem_free closes it, so callers must not close
// it themselves.
extern "C" int rpcmem_to_fd(void *po)
{
    if (QOMOD_FAULT("rpcmem_to_fd")) {
        return -1;
    }
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.buffers.find(po);
    return it == s.buffers.end() ? -1 : it->second.fd;
}

#ifndef QOMOD_RPCMEM_WITHOUT_REGISTER_BUF
// Only records its arguments for the statistics; buf is not looked up in the table.
extern "C" void remote_register_buf(void *buf, int size, int fd)
{
    if (QOMOD_FAULT("remote_register_buf")) {
        return;
    }
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.stats.registerCalls;
    s.stats.lastRegisteredBuf = buf;
    s.stats.lastRegisteredSize = size;
    s.stats.lastRegisteredFd = fd;
}
#endif

extern "C" void qomod_rpcmem_get_stats(struct qomod_rpcmem_stats *out)
{
    if (out == nullptr) {
        return;
    }
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    *out = s.stats;
}
