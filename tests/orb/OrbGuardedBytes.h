#pragma once

// Test buffers placed against inaccessible pages, so that a kernel reading one
// byte past the end (or before the start) faults instead of passing unseen.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace orbtest {

class GuardedBytes {
public:
    enum Side { kGuardAfter, kGuardBefore };

    // `size` bytes that end `shift` bytes before an inaccessible page
    // (kGuardAfter), or that start `shift` bytes after one (kGuardBefore).
    // Both neighbouring pages are inaccessible either way.
    explicit GuardedBytes(size_t size, size_t shift = 0, Side side = kGuardAfter) : size_(size)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t body = (size + shift + page - 1) / page * page;
        length_ = body + 2 * page;
        void *m = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            std::abort();
        }
        base_ = static_cast<uint8_t *>(m);
        if (mprotect(base_, page, PROT_NONE) != 0 || mprotect(base_ + page + body, page, PROT_NONE) != 0) {
            std::abort();
        }
        data_ = side == kGuardAfter ? base_ + page + body - shift - size : base_ + page + shift;
    }
    ~GuardedBytes() { munmap(base_, length_); }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;

    uint8_t *data() const { return data_; }
    int32_t *words() const { return reinterpret_cast<int32_t *>(data_); }
    size_t size() const { return size_; }

private:
    size_t size_;
    size_t length_ = 0;
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
};

} // namespace orbtest
