#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qomod_tools {

// An NV12 frame with packed rows: width x height luma bytes, then
// height/2 rows of interleaved U, V at the same stride.
struct Nv12Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;

    void Allocate(int w, int h)
    {
        width = w;
        height = h;
        data.assign(static_cast<size_t>(w) * h * 3 / 2, 128);
    }
    uint8_t *Luma() { return data.data(); }
    const uint8_t *Luma() const { return data.data(); }
    uint8_t *Chroma() { return data.data() + static_cast<size_t>(width) * height; }
    const uint8_t *Chroma() const { return data.data() + static_cast<size_t>(width) * height; }
    size_t Bytes() const { return data.size(); }
};

} // namespace qomod_tools
