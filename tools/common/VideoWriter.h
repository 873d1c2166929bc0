#pragma once

#include <memory>
#include <string>

#include "Frame.h"

namespace qomod_tools {

// Writes NV12 frames as Y4M (".y4m") or, for any other extension, as a video
// encoded through FFmpeg (H.264 when the encoder exists, else MPEG-4 part 2).
class VideoWriter {
public:
    virtual ~VideoWriter() = default;
    virtual bool Write(const Nv12Frame &frame, std::string &error) = 0;
    virtual bool Close(std::string &error) = 0;
};

std::unique_ptr<VideoWriter> OpenVideoWriter(const std::string &path, int width, int height, double fps,
                                             std::string &error);

} // namespace qomod_tools
