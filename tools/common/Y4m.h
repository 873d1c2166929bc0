#pragma once

#include <cstdio>
#include <string>

#include "Frame.h"

namespace qomod_tools {

// YUV4MPEG2 with 4:2:0 chroma (C420, C420jpeg, C420mpeg2, C420paldv or no C
// tag). Frames are returned as NV12.
struct Y4mHeader {
    int width = 0;
    int height = 0;
    int fpsNum = 30;
    int fpsDen = 1;
    std::string colorspace = "420jpeg";
};

// Parses the stream header line (without the trailing newline). Returns false
// with a message in error for anything that is not 4:2:0 YUV4MPEG2.
bool ParseY4mHeader(const std::string &line, Y4mHeader &header, std::string &error);

class Y4mReader {
public:
    ~Y4mReader();
    bool Open(const std::string &path, std::string &error);
    // Reads from an open stream, which the reader then owns and closes.
    bool OpenStream(FILE *stream, std::string &error);
    // Reads the next frame; false at the end of the stream or on a short frame
    // (error says which).
    bool Next(Nv12Frame &frame, std::string &error);
    const Y4mHeader &Header() const { return mHeader; }

private:
    FILE *mFile = nullptr;
    Y4mHeader mHeader;
    std::vector<uint8_t> mPlanar;
};

class Y4mWriter {
public:
    ~Y4mWriter();
    bool Open(const std::string &path, int width, int height, int fpsNum, int fpsDen, std::string &error);
    bool Write(const Nv12Frame &frame);
    void Close();

private:
    FILE *mFile = nullptr;
    int mWidth = 0;
    int mHeight = 0;
    std::vector<uint8_t> mPlanar;
};

// Planar I420 <-> NV12 with packed rows.
void I420ToNv12(const uint8_t *i420, int width, int height, Nv12Frame &out);
void Nv12ToI420(const Nv12Frame &in, uint8_t *i420);

} // namespace qomod_tools
