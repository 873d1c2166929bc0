/*
 * Reads and writes uncompressed YUV4MPEG2 streams and converts between their planar I420 layout
 * and NV12. A stream is one text header line followed by frames, each a FRAME line and width *
 * height * 3 / 2 bytes. The reader has to parse the header before Next can be used, because the
 * header fixes the size of the planar buffer that each frame passes through. The writer sizes its
 * buffer in the same way when it opens.
 */
#include "Y4m.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qomod_tools {

namespace {

// Bounds what a header can make the reader allocate: 16384 x 16384 needs 402,653,184 bytes per
// frame.
constexpr int kMaxDimension = 16384;
constexpr size_t kMaxHeaderLine = 4096;

// Reads up to a newline and drops it. A line may hold 4096 characters; one more before the newline
// fails, so binary data without newlines cannot grow the string endlessly. Text cut off by the end
// of the file also returns false.
bool ReadLine(FILE *f, std::string &line)
{
    line.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            return true;
        }
        if (line.size() >= kMaxHeaderLine) {
            return false;
        }
        line.push_back(static_cast<char>(c));
    }
    return false;
}

} // namespace

bool ParseY4mHeader(const std::string &line, Y4mHeader &header, std::string &error)
{
    static const char kMagic[] = "YUV4MPEG2";
    if (line.compare(0, sizeof(kMagic) - 1, kMagic) != 0) {
        error = "not a YUV4MPEG2 stream";
        return false;
    }
    // Filled apart from the caller's header, which is assigned only after every check has passed.
    Y4mHeader h;
    std::istringstream in(line.substr(sizeof(kMagic) - 1));
    std::string token;
    while (in >> token) {
        const char tag = token[0];
        const std::string value = token.substr(1);
        if (tag == 'W') {
            h.width = std::atoi(value.c_str());
        } else if (tag == 'H') {
            h.height = std::atoi(value.c_str());
        } else if (tag == 'F') {
            int num = 0, den = 0;
            // A rate that does not parse or is not positive, such as "F0:0", leaves the default of
            // 30:1.
            if (std::sscanf(value.c_str(), "%d:%d", &num, &den) == 2 && num > 0 && den > 0) {
                h.fpsNum = num;
                h.fpsDen = den;
            }
        } else if (tag == 'C') {
            h.colorspace = value;
        }
    }
    // atoi gives 0 for text that is not a number, so a missing or unreadable size is rejected here
    // too.
    if (h.width <= 0 || h.height <= 0 || h.width > kMaxDimension || h.height > kMaxDimension) {
        error = "bad frame size in the YUV4MPEG2 header";
        return false;
    }
    // Even sizes keep the chroma arithmetic exact: each chroma plane is a quarter of the luma
    // plane.
    if ((h.width % 2) != 0 || (h.height % 2) != 0) {
        error = "odd frame sizes are not supported for 4:2:0";
        return false;
    }
    if (h.colorspace.compare(0, 3, "420") != 0) {
        error = "only 4:2:0 YUV4MPEG2 is supported (found C" + h.colorspace + ")";
        return false;
    }
    header = h;
    return true;
}

Y4mReader::~Y4mReader()
{
    if (mFile != nullptr) {
        std::fclose(mFile);
    }
}

bool Y4mReader::Open(const std::string &path, std::string &error)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    return OpenStream(f, error);
}

// Takes ownership of the stream at once, so it is closed by the destructor even when the header is
// rejected. A stream opened earlier is closed first.
bool Y4mReader::OpenStream(FILE *stream, std::string &error)
{
    if (mFile != nullptr) {
        std::fclose(mFile);
    }
    mFile = stream;
    std::string line;
    if (mFile == nullptr || !ReadLine(mFile, line)) {
        error = "no YUV4MPEG2 header";
        return false;
    }
    if (!ParseY4mHeader(line, mHeader, error)) {
        return false;
    }
    mPlanar.resize(static_cast<size_t>(mHeader.width) * mHeader.height * 3 / 2);
    return true;
}

bool Y4mReader::Next(Nv12Frame &frame, std::string &error)
{
    // Cleared so that false with an empty error can stand for the end of the stream.
    error.clear();
    if (mFile == nullptr) {
        error = "stream not open";
        return false;
    }
    std::string line;
    if (!ReadLine(mFile, line)) {
        return false;  // end of stream
    }
    if (line.compare(0, 5, "FRAME") != 0) {
        error = "missing FRAME marker";
        return false;
    }
    size_t got = std::fread(mPlanar.data(), 1, mPlanar.size(), mFile);
    if (got != mPlanar.size()) {
        error = "truncated frame";
        return false;
    }
    I420ToNv12(mPlanar.data(), mHeader.width, mHeader.height, frame);
    return true;
}

Y4mWriter::~Y4mWriter() { Close(); }

// The size given here binds later calls: Write refuses a frame of any other size, since the header
// states the size once for the whole stream.
bool Y4mWriter::Open(const std::string &path, int width, int height, int fpsNum, int fpsDen, std::string &error)
{
    mFile = std::fopen(path.c_str(), "wb");
    if (mFile == nullptr) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    mWidth = width;
    mHeight = height;
    mPlanar.resize(static_cast<size_t>(width) * height * 3 / 2);
    std::fprintf(mFile, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420jpeg\n", width, height, fpsNum, fpsDen);
    return true;
}

bool Y4mWriter::Write(const Nv12Frame &frame)
{
    if (mFile == nullptr || frame.width != mWidth || frame.height != mHeight) {
        return false;
    }
    Nv12ToI420(frame, mPlanar.data());
    std::fputs("FRAME\n", mFile);
    return std::fwrite(mPlanar.data(), 1, mPlanar.size(), mFile) == mPlanar.size();
}

// May be called repeatedly; the null pointer marks the file as closed and makes Write return
// false.
void Y4mWriter::Close()
{
    if (mFile != nullptr) {
        std::fclose(mFile);
        mFile = nullptr;
    }
}

// Copies the luma plane and interleaves U and V. For 4 x 2 pixels luma takes bytes 0 to 7, U bytes
// 8 and 9, V bytes 10 and 11, and the chroma output is U0 V0 U1 V1.
void I420ToNv12(const uint8_t *i420, int width, int height, Nv12Frame &out)
{
    out.Allocate(width, height);
    const size_t luma = static_cast<size_t>(width) * height;
    std::memcpy(out.Luma(), i420, luma);
    const size_t chroma = luma / 4;
    const uint8_t *u = i420 + luma;
    const uint8_t *v = u + chroma;
    uint8_t *uv = out.Chroma();
    for (size_t i = 0; i < chroma; ++i) {
        uv[2 * i] = u[i];
        uv[2 * i + 1] = v[i];
    }
}

// The inverse of I420ToNv12. The caller provides width * height * 3 / 2 bytes at i420.
void Nv12ToI420(const Nv12Frame &in, uint8_t *i420)
{
    const size_t luma = static_cast<size_t>(in.width) * in.height;
    std::memcpy(i420, in.Luma(), luma);
    const size_t chroma = luma / 4;
    uint8_t *u = i420 + luma;
    uint8_t *v = u + chroma;
    const uint8_t *uv = in.Chroma();
    for (size_t i = 0; i < chroma; ++i) {
        u[i] = uv[2 * i];
        v[i] = uv[2 * i + 1];
    }
}

} // namespace qomod_tools
