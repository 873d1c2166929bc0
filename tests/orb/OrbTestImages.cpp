/*
 * Turns test photographs into packed 8-bit grey images of a requested size. A name is resolved
 * against the data directory, decoded as PNG or JPEG, enlarged if too small and cropped about its
 * centre. Unavailable or undecodable files come back as false, so a caller can tell them from a
 * usable image.
 */
#include "OrbTestImages.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace orbtest {

const std::vector<std::string> &PhotoNames()
{
    static const std::vector<std::string> names = {"graf1.png", "box_in_scene.png", "building.jpg", "baboon.jpg",
                                                   "fruits.jpg", "leuvenA.jpg",     "aero1.jpg",    "home.jpg"};
    return names;
}

std::string TestDataPath(const std::string &name)
{
    const char *dir = std::getenv("QOMOD_TEST_DATA_DIR");
    if (dir == nullptr || *dir == '\0') {
        return "";
    }
    return std::string(dir) + "/" + name;
}

namespace {

bool LoadPng(const std::string &path, Gray &out)
{
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        return false;
    }
    // The format must be set before PNG_IMAGE_SIZE is used, because the size depends on it; libpng
    // then converts to one grey byte per pixel.
    image.format = PNG_FORMAT_GRAY;
    out.w = static_cast<int>(image.width);
    out.h = static_cast<int>(image.height);
    out.px.assign(PNG_IMAGE_SIZE(image), 0);
    if (png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return false;
    }
    return true;
}

struct JpegError {
    // Must stay the first member: JpegFail casts the jpeg_error_mgr pointer back to JpegError to
    // reach the jump buffer.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void JpegFail(j_common_ptr cinfo)
{
    // An error_exit handler must not return to libjpeg, and the default one ends the process, so
    // control jumps back into LoadJpeg.
    longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

bool LoadJpeg(const std::string &path, Gray &out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegFail;
    // Returns 0 when first called and 1 when JpegFail jumps here, which makes this the shared
    // cleanup path for decoding errors.
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(f);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    out.w = static_cast<int>(cinfo.output_width);
    out.h = static_cast<int>(cinfo.output_height);
    out.px.assign(static_cast<size_t>(out.w) * out.h, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        // jpeg_read_scanlines advances output_scanline, so the destination row is worked out
        // afresh for each call.
        JSAMPROW row = out.px.data() + static_cast<size_t>(cinfo.output_scanline) * out.w;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return true;
}

} // namespace

bool LoadGray(const std::string &path, Gray &out)
{
    if (path.empty()) {
        return false;
    }
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0) {
        return LoadPng(path, out);
    }
    return LoadJpeg(path, out);
}

Gray ResizeToCover(const Gray &in, int minW, int minH)
{
    // The scale is never below 1, so images are not shrunk. For example, 512 x 512 asked to cover
    // 640 x 480 gives max(1, 1.25, 0.9375) = 1.25, hence 640 x 640.
    double s = std::max({1.0, static_cast<double>(minW) / in.w, static_cast<double>(minH) / in.h});
    if (s == 1.0) {
        return in;
    }
    Gray out;
    out.w = static_cast<int>(std::ceil(in.w * s));
    out.h = static_cast<int>(std::ceil(in.h * s));
    out.px.resize(static_cast<size_t>(out.w) * out.h);
    for (int y = 0; y < out.h; y++) {
        // Maps pixel centres rather than corners: at scale 2, row 1 samples 0.25, while row 0
        // gives -0.25 and is clamped to 0.
        double sy = std::min((y + 0.5) / s - 0.5, in.h - 1.0);
        sy = std::max(sy, 0.0);
        int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, in.h - 1);
        double fy = sy - y0;
        for (int x = 0; x < out.w; x++) {
            double sx = std::max(0.0, std::min((x + 0.5) / s - 0.5, in.w - 1.0));
            int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, in.w - 1);
            double fx = sx - x0;
            double v = (1 - fy) * ((1 - fx) * in.at(x0, y0) + fx * in.at(x1, y0)) +
                       fy * ((1 - fx) * in.at(x0, y1) + fx * in.at(x1, y1));
            out.px[static_cast<size_t>(y) * out.w + x] = static_cast<uint8_t>(v + 0.5);
        }
    }
    return out;
}

// Does no bounds checks: the rectangle must lie wholly inside the input.
Gray Crop(const Gray &in, int x0, int y0, int w, int h)
{
    Gray out;
    out.w = w;
    out.h = h;
    out.px.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) {
        std::memcpy(&out.px[static_cast<size_t>(y) * w], &in.px[static_cast<size_t>(y + y0) * in.w + x0], w);
    }
    return out;
}

bool LoadPhotoCrop(const std::string &name, int w, int h, Gray &out)
{
    Gray g;
    if (!LoadGray(TestDataPath(name), g)) {
        return false;
    }
    // Covering w x h first keeps both crop offsets non-negative; a 640 x 640 image cropped to 640
    // x 480 starts at (0, 80).
    g = ResizeToCover(g, w, h);
    out = Crop(g, (g.w - w) / 2, (g.h - h) / 2, w, h);
    return true;
}

} // namespace orbtest
