#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Frame.h"

namespace qomod_tools {

// Encodes a frame as PNG (through FFmpeg's PNG encoder), scaled to outWidth
// pixels wide (0: native size). Empty on failure.
std::vector<uint8_t> EncodePng(const Nv12Frame &frame, int outWidth = 0);

std::string Base64(const std::vector<uint8_t> &data);

} // namespace qomod_tools
