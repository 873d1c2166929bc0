/*
 * Writes image data out for inspection: raw buffers to numbered files, flow fields as colour
 * images, and rectangles or points drawn into 4:2:0 frames. The SaveBuff functions form a name
 * from a process-wide atomic counter and then share WriteDump, which returns 0 only when the data
 * was written and the file closed without error. The drawing functions build a Canvas, which holds
 * the converted colour and the byte limit that Paint tests before it writes. The counters start
 * again with each process, so a later run overwrites files of the same name in the same directory.
 */
#include "infra/dump/DumpUtils.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "infra/log/Log.h"
#include "infra/safe/SecureFunc.h"

#undef LOG_TAG
#define LOG_TAG "DumpUtils"

#ifndef QOMOD_DUMP_ROOT_DEFAULT
#define QOMOD_DUMP_ROOT_DEFAULT "/data/vendor/camera/Mod"
#endif

namespace Vex {

namespace {

// Capacity of a full path including its terminating NUL, which leaves 199 characters for directory
// and file name together.
constexpr size_t kNameBytes = 200;

// One per raw writer, shared by every directory and instance. Dumps come from
// the caller's thread and from the difference worker at the same time.
std::atomic<uint32_t> gBuffCounter{0};
std::atomic<uint32_t> gPatchCounter{0};
std::atomic<uint32_t> gFloatPatchCounter{0};
std::atomic<uint32_t> gFloatCounter{0};

// count is in items of itemSize bytes, and fwrite also returns items, so the two compare directly:
// three floats give 3, not 12. An existing file is truncated on open, and after a failed write the
// partial file stays on disk.
int WriteDump(const char *fn, const char *name, const void *data, size_t itemSize, uint64_t count)
{
    FILE *f = std::fopen(name, "wb");
    if (f == nullptr) {
        QLOGE_FN(fn, "%s() Can't Open file: %s", fn, name);
        return -1;
    }
    const size_t written = std::fwrite(data, itemSize, static_cast<size_t>(count), f);
    // A failed flush at close loses data as surely as a short write.
    const bool closed = std::fclose(f) == 0;
    if (written != count || !closed) {
        QLOGE_FN(fn, "%s() write buffer failed: size=%d, real=%d", fn, static_cast<int>(count),
                 static_cast<int>(written));
        return -1;
    }
    QLOGD_FN(fn, "%s() write buffer success: %s", fn, name);
    return 0;
}

// Patch, float patch and float dumps number their files 1, 2, ...: the counter
// is advanced before the name is formed.
int SaveNumbered(const char *fn, std::atomic<uint32_t> &counter, const char *pattern, const char *dir,
                 const void *data, size_t itemSize, uint64_t count)
{
    QLOGD_FN(fn, "enter %s()", fn);
    if (dir == nullptr || data == nullptr || count == 0) {
        QLOGE_FN(fn, "%s() Bad Parameter! n=%p b=%p s=%d", fn, static_cast<const void *>(dir), data,
                 static_cast<int>(count));
        return -1;
    }
    // fetch_add returns the old value, hence the + 1. The number is used up even when formatting
    // or writing then fails, which leaves a gap in the sequence. Relaxed order is enough because
    // the counter guards no other data.
    const uint32_t number = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    char name[kNameBytes];
    const int ret = snprintf_s(name, sizeof(name), sizeof(name) - 1, pattern, dir, number);
    if (ret < 0) {
        QLOGE_FN(fn, "%s() snprintf_s failed: size=%lld, real=%lld", fn, static_cast<long long>(kNameBytes),
                 static_cast<long long>(ret));
        return -1;
    }
    return WriteDump(fn, name, data, itemSize, count);
}

struct Yuv {
    uint8_t y, u, v;
};

// Full-range conversion with the fraction cut off, not rounded. Pure red (255, 0, 0) gives y
// 76.245, u 84.98 and v 255.5, stored as 76, 84 and 255. Rounding v up would give 256, which wraps
// to 0 in a byte.
Yuv ToYuv(int R, int G, int B)
{
    // Clamping keeps the truncating conversions below defined for any input.
    const double r = std::clamp(R, 0, 255);
    const double g = std::clamp(G, 0, 255);
    const double b = std::clamp(B, 0, 255);
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    const double u = -0.1687 * r - 0.3313 * g + 0.5 * b + 128;
    const double v = 0.5 * r - 0.4187 * g - 0.0813 * b + 128;
    return {static_cast<uint8_t>(static_cast<int>(y)), static_cast<uint8_t>(static_cast<int>(u)),
            static_cast<uint8_t>(static_cast<int>(v))};
}

// A 4:2:0 frame: luma of `height` rows at `stride`, then interleaved U/V at
// half resolution with the same stride. Every write is checked against the
// frame's extent and the caller's buffer size.
struct Canvas {
    uint8_t *frame;
    int64_t stride;
    int64_t height;
    // Number of bytes that may be written from frame onwards, never more than the frame's own
    // extent.
    uint64_t limit;
    Yuv colour;

    void Paint(int64_t r, int64_t c) const
    {
        if (r < 0 || r >= height || c < 0 || c >= stride) {
            return;
        }
        // Halving and doubling maps each 2x2 block of pixels to one U/V pair. With stride 8 and
        // height 4, row 3 column 5 has its luma at 29 and its pair at 32 + 8 + 4 = 44 and 45.
        // Painting one pixel therefore also tints its neighbours in the block.
        const uint64_t luma = static_cast<uint64_t>(r * stride + c);
        const uint64_t chroma = static_cast<uint64_t>(height * stride + (r / 2) * stride + 2 * (c / 2));
        // The three bytes are tested one by one, because a short buffer may hold the luma but end
        // before or inside the chroma pair.
        if (luma < limit) {
            frame[luma] = colour.y;
        }
        if (chroma < limit) {
            frame[chroma] = colour.u;
        }
        if (chroma + 1 < limit) {
            frame[chroma + 1] = colour.v;
        }
    }

    // Columns [from, to) of row r, cut to the frame.
    void PaintSpan(int64_t r, int64_t from, int64_t to) const
    {
        for (int64_t c = std::max<int64_t>(from, 0), end = std::min(to, stride); c < end; ++c) {
            Paint(r, c);
        }
    }
};

bool MakeCanvas(uint8_t *frame, uint64_t frameBytes, int stride, int height, int R, int G, int B, Canvas &canvas)
{
    if (frame == nullptr || stride <= 0 || height <= 0) {
        return false;
    }
    // Luma plus half as much chroma: 640 by 480 gives 460800 bytes. The product is formed in 64
    // bits, where two positive ints times 3 still fit. A frameBytes of UINT64_MAX leaves this
    // extent as the only limit.
    const uint64_t extent = static_cast<uint64_t>(height) * static_cast<uint64_t>(stride) * 3 / 2;
    canvas = {frame, stride, height, std::min(extent, frameBytes), ToYuv(R, G, B)};
    return true;
}

// Six-sector HSV to RGB; hue in degrees, negative hues wrap into [0, 360).
void HsvToRgb(float h, float s, float v, float &r, float &g, float &b)
{
    // Without saturation the hue has no effect, and the result is a grey of brightness v.
    if (s == 0.0f) {
        r = g = b = v;
        return;
    }
    const float scaled = h / 60.0f;
    const float sector = std::floor(scaled);
    const float f = scaled - sector;
    const float p = v * (1.0f - s);
    const float q = v * (1.0f - s * f);
    const float t = v * (1.0f - s * (1.0f - f));
    // The remainder keeps the sign of the sector in C++, hence the correction below. Hue -90
    // scales to -1.5, so the sector is -2 and f is 0.5; adding 6 gives sector 4, the same as hue
    // 270.
    int i = static_cast<int>(sector) % 6;
    if (i < 0) {
        i += 6;
    }
    switch (i) {
        case 0: r = v; g = t; b = p; break;
        case 1: r = q; g = v; b = p; break;
        case 2: r = p; g = v; b = t; break;
        case 3: r = p; g = q; b = v; break;
        case 4: r = t; g = p; b = v; break;
        default: r = v; g = p; b = q; break;
    }
}

} // namespace

// Only composes the path; the directory is not created here, and WriteDump fails when it cannot
// open a file in it.
std::string DumpDir(const char *subdir)
{
    std::string root = QOMOD_DUMP_ROOT_DEFAULT;
#if !defined(__ANDROID__)
    const char *env = std::getenv("QOMOD_DUMP_ROOT");
    if (env != nullptr && *env != '\0') {
        root = env;
    }
#endif
    if (subdir == nullptr || *subdir == '\0') {
        return root;
    }
    return root + "/" + subdir;
}

int SaveBuffToFile(const char *dir, const void *data, uint32_t height, uint32_t width, uint64_t size)
{
    static const char *const fn = "SaveBuffToFile";
    QLOGD_FN(fn, "enter %s()", fn);
    if (dir == nullptr || data == nullptr || size == 0) {
        QLOGE_FN(fn, "%s() Bad Parameter! n=%p b=%p s=%d", fn, static_cast<const void *>(dir), data,
                 static_cast<int>(size));
        return -1;
    }
    // This writer numbers from 0 and leaves its counter alone when the name
    // cannot be formed, so the number is claimed only after formatting.
    char name[kNameBytes];
    uint32_t number = gBuffCounter.load(std::memory_order_relaxed);
    for (;;) {
        const int ret = snprintf_s(name, sizeof(name), sizeof(name) - 1, "%s/00_h%d_w%d_%d.yuv", dir,
                                   static_cast<int>(height), static_cast<int>(width), static_cast<int>(number));
        if (ret < 0) {
            QLOGE_FN(fn, "%s failed, ret = %d", fn, ret);
            return -1;
        }
        // When another thread has taken the number, the exchange fails and loads the current
        // counter into number, so the next pass builds the name afresh. A spurious failure only
        // costs one more formatting.
        if (gBuffCounter.compare_exchange_weak(number, number + 1, std::memory_order_relaxed)) {
            break;
        }
    }
    return WriteDump(fn, name, data, 1, size);
}

int SaveBuffToFilePatch(const char *dir, const void *data, uint64_t size)
{
    return SaveNumbered("SaveBuffToFilePatch", gPatchCounter, "%s/00_%d.patch", dir, data, 1, size);
}

int SaveBuffToFileFloatPatch(const char *dir, const float *data, uint64_t count)
{
    return SaveNumbered("SaveBuffToFileFloatPatch", gFloatPatchCounter, "%s/00_%d.floatPatch", dir, data,
                        sizeof(float), count);
}

int SaveBuffToFileFloat(const char *dir, const float *data, uint64_t count)
{
    return SaveNumbered("SaveBuffToFileFloat", gFloatCounter, "%s/00_%d.reid", dir, data, sizeof(float), count);
}

int writeFlowColor(const char *path, const int16_t *flow, uint64_t width, uint64_t height, int layout)
{
    if (path == nullptr || flow == nullptr) {
        return 1;
    }
    // Only the two layouts the stages know are read.
    if (layout != 0 && layout != 1) {
        return 1;
    }
    // Dividing instead of multiplying keeps the test itself from overflowing. It bounds width *
    // height so that neither the allocation size in bytes nor the index 2 * k + 1 can wrap. The
    // width test avoids a division by zero.
    if (width != 0 && height > SIZE_MAX / sizeof(double) / 2 / width) {
        return 1;
    }
    const size_t n = static_cast<size_t>(width * height);
    // An empty image still asks for one byte, because malloc(0) may return null, which would be
    // taken for lack of memory.
    auto *u = static_cast<double *>(std::malloc(n == 0 ? 1 : n * sizeof(double)));
    auto *v = static_cast<double *>(std::malloc(n == 0 ? 1 : n * sizeof(double)));
    if (u == nullptr || v == nullptr) {
        std::free(u);
        std::free(v);
        return 1;
    }
    // 0.0625: flow is stored in sixteenths of a pixel.
    for (size_t k = 0; k < n; ++k) {
        // Layout 0 stores each vector as an adjacent pair; layout 1 stores all u values, then all
        // v values. For n = 4 and k = 1, the first reads elements 2 and 3, the second 1 and 5.
        if (layout == 0) {
            u[k] = flow[2 * k] * 0.0625;
            v[k] = flow[2 * k + 1] * 0.0625;
        } else {
            u[k] = flow[k] * 0.0625;
            v[k] = flow[n + k] * 0.0625;
        }
    }

    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::printf("\033[1;31m[EVA SCODE ERROR  ]\033[0m %s:%d writeFlowColor(): Unable to open file.\n", __FILE__,
                    __LINE__);
        std::free(u);
        std::free(v);
        return 1;
    }
    // Header of a binary PPM with three bytes per pixel. A failure here skips the row loop, but
    // the file is still closed and the buffers freed.
    bool ok = std::fprintf(f, "P6 %ld %ld 255\n", static_cast<long>(width), static_cast<long>(height)) > 0;
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    for (uint64_t y = 0; ok && y < height; ++y) {
        for (uint64_t x = 0; x < width; ++x) {
            const size_t k = static_cast<size_t>(y * width + x);
            // atan2 yields -pi to pi, so hue runs from -180 to 180 degrees, and HsvToRgb wraps the
            // negative half.
            const double hue = std::fmod(std::atan2(v[k], u[k]) / (2 * M_PI), 1.0) * 360.0;
            // m * 8 * 0.0078125 = m / 16: a 16-pixel vector is fully saturated,
            // and the value only drops beyond 112 pixels.
            const double m = std::sqrt(u[k] * u[k] + v[k] * v[k]);
            const double sat = std::min(m * 8 * 0.0078125, 1.0);
            // Between 112 and 128 pixels the value falls from 1 to 0, so longer vectors come out
            // black. A zero vector has no saturation and full value, which gives white.
            const double val = std::min(std::max(8 - m * 8 * 0.0078125, 0.0), 1.0);
            float r = 0, g = 0, b = 0;
            HsvToRgb(static_cast<float>(hue), static_cast<float>(sat), static_cast<float>(val), r, g, b);
            // The components lie in 0 to 1, so the scaled numbers fit a byte; 0.5 becomes 127.
            row[3 * x] = static_cast<uint8_t>(static_cast<int>(r * 255));
            row[3 * x + 1] = static_cast<uint8_t>(static_cast<int>(g * 255));
            row[3 * x + 2] = static_cast<uint8_t>(static_cast<int>(b * 255));
        }
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    // A flow image that did not reach the disk is a failure for the caller.
    ok = (std::fclose(f) == 0) && ok;
    std::free(u);
    std::free(v);
    return ok ? 0 : 1;
}

void DrawRectangle(uint8_t *frame, uint64_t frameBytes, int stride, int height, int x, int y, int w, int h, int R,
                   int G, int B)
{
    // An empty or negative size draws nothing.
    if (w < 1 || h < 1) {
        return;
    }
    Canvas canvas{};
    if (!MakeCanvas(frame, frameBytes, stride, height, R, G, B, canvas)) {
        return;
    }
    const int64_t x0 = x, y0 = y, x1 = x0 + w, y1 = y0 + h;  // exclusive ends, no int overflow
    // Cutting the rows to the frame first keeps the loop short for a rectangle that reaches far
    // outside it; PaintSpan cuts the columns.
    for (int64_t r = std::max<int64_t>(y0, 0), end = std::min<int64_t>(y1, height); r < end; ++r) {
        // Full-width rows form the top and bottom edges. With y = 0 and h = 10 these are rows 0 to
        // 2 and rows 8 and 9, so the top is three rows thick and the bottom two.
        if (r < y0 + 3 || r > y1 - 3) {
            canvas.PaintSpan(r, x0, x1);
        } else {
            // Three pixels on the left edge, two on the right.
            canvas.PaintSpan(r, x0, std::min(x0 + 3, x1));
            // The max and min keep both edges inside a narrow rectangle. At w = 2 the two spans
            // cover the same columns, and the second pass writes the same values again.
            canvas.PaintSpan(r, std::max(x1 - 2, x0), x1);
        }
    }
}

void DrawRectangle(uint8_t *frame, int stride, int height, int x, int y, int w, int h, int R, int G, int B)
{
    // No buffer size is known here, so the caller must provide the full stride * height * 3 / 2
    // bytes.
    DrawRectangle(frame, UINT64_MAX, stride, height, x, y, w, h, R, G, B);
}

void DrawPoint(uint8_t *frame, uint64_t frameBytes, int stride, int height, int x, int y, int R, int G, int B)
{
    Canvas canvas{};
    if (MakeCanvas(frame, frameBytes, stride, height, R, G, B, canvas)) {
        // Paint takes the row first, hence y before x. A point outside the frame is ignored.
        canvas.Paint(y, x);
    }
}

void DrawPoint(uint8_t *frame, int stride, int height, int x, int y, int R, int G, int B)
{
    // As with the rectangle, the limit becomes the extent computed from stride and height, so the
    // buffer must be at least that large.
    DrawPoint(frame, UINT64_MAX, stride, height, x, y, R, G, B);
}

} // namespace Vex
