#pragma once

// Helpers shared by the image-utility tests: log capture through the host
// log file, buffers that end at an inaccessible page, and a seeded generator.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qomod_platform/system_properties.h"

namespace utils_test {

// Every log line of the process goes to one file (QOMOD_LOG_FILE is read
// for each line); a capture sees only what was written after it started.
class LogCapture {
public:
    LogCapture() { mStart = FileSize(); }

    std::string Text() const
    {
        std::ifstream in(Path(), std::ios::binary);
        if (!in) {
            return std::string();
        }
        in.seekg(static_cast<std::streamoff>(mStart));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    bool Contains(const std::string &text) const { return Text().find(text) != std::string::npos; }

    size_t Count(const std::string &text) const
    {
        const std::string all = Text();
        size_t n = 0;
        for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) {
            ++n;
        }
        return n;
    }

    static const std::string &Path()
    {
        static const std::string path = [] {
            std::string p = "/tmp/qomod_utils_test_" + std::to_string(getpid()) + ".log";
            std::remove(p.c_str());
            setenv("QOMOD_LOG_FILE", p.c_str(), 1);
            // Debug lines are part of what the utilities promise to print.
            qomod_host_property_set("vendor.camera.vex.mod.debuglog.enable", "1");
            return p;
        }();
        return path;
    }

private:
    static size_t FileSize()
    {
        std::ifstream in(Path(), std::ios::binary | std::ios::ate);
        return in ? static_cast<size_t>(in.tellg()) : 0;
    }
    size_t mStart = 0;
};

// n bytes whose last byte is the last accessible byte before a PROT_NONE
// page, so any read or write past the end faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t n) : mSize(n)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t dataPages = (n + page - 1) / page + 1;
        mMapBytes = (dataPages + 1) * page;
        void *map = mmap(nullptr, mMapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            std::abort();
        }
        mMap = static_cast<uint8_t *>(map);
        uint8_t *guard = mMap + dataPages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) {
            std::abort();
        }
        mData = guard - n;
    }
    ~GuardedBuffer() { munmap(mMap, mMapBytes); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    uint8_t *data() { return mData; }
    size_t size() const { return mSize; }

private:
    uint8_t *mMap = nullptr;
    size_t mMapBytes = 0;
    uint8_t *mData = nullptr;
    size_t mSize = 0;
};

inline std::vector<uint8_t> RandomBytes(std::mt19937 &rng, size_t n, int lo = 0, int hi = 255)
{
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(dist(rng));
    }
    return v;
}

} // namespace utils_test
