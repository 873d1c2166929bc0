/*
 * Removes small specks from 0/1 masks by running a 3x3 window sum over them twice with different
 * thresholds. Morphology calls Dilate, which keeps a pixel only when its whole window is set, and
 * passes the temporary result to Erode, which sets a pixel when anything in its window is set.
 * Both rely on WindowPass, which also zeroes the border.
 */
#include <cstring>

#include "infra/log/Log.h"
#include "utils/Utils.h"
#include "utils/UtilsKernels.h"

#undef LOG_TAG
#define LOG_TAG "Utils"

namespace QOCF {

namespace {

// Window sums exceed 8 only when all nine values of a 0/1 mask are set.
constexpr int32_t kDilateThreshold = 8;
// A window sum above 0 means at least one value is set.
constexpr int32_t kErodeThreshold = 0;

// Writes width x height values of 0/1: 0 on the border, the window test inside.
void WindowPass(const uint8_t *img, int32_t width, int32_t height, uint8_t *res, int32_t thr)
{
    if (width < 1 || height < 1) {
        return;
    }
    const size_t w = static_cast<size_t>(width);
    // The window needs a row above and below, so the outer rows are cleared here. With height 1
    // both calls clear the same row.
    std::memset(res, 0, w);
    std::memset(res + (static_cast<size_t>(height) - 1) * w, 0, w);
    const auto row = kernels::Active().window3x3Row;
    for (int32_t r = 1; r < height - 1; ++r) {
        uint8_t *out = res + static_cast<size_t>(r) * w;
        out[0] = 0;
        out[w - 1] = 0;
        const uint8_t *mid = img + static_cast<size_t>(r) * w;
        row(mid - w, mid, mid + w, out, width, thr);
    }
}

} // namespace

KRetCode Utils::Dilate(const uint8_t *img, int32_t width, int32_t height, std::vector<uint8_t> &res)
{
    QLOGD("Utils::Dilate enter.");
    if (img == nullptr) {
        QLOGE("img = %p", static_cast<const void *>(img));
        return RC_Error;
    }
    if (!res.empty()) {
        QLOGE("Input parameters error.");
        return RC_Error;
    }
    if (width < 1 || height < 1) {
        return RC_OK;
    }
    res.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    WindowPass(img, width, height, res.data(), kDilateThreshold);
    return RC_OK;
}

KRetCode Utils::Erode(const std::vector<uint8_t> &img, int32_t width, int32_t height, uint8_t *res)
{
    QLOGD("Utils::Erode enter.");
    // A mask larger than width * height passes, and the surplus is ignored.
    if (static_cast<int64_t>(static_cast<int32_t>(img.size())) < static_cast<int64_t>(width) * height) {
        QLOGE("Inpute parameters error.");
        return RC_Error;
    }
    if (res == nullptr) {
        QLOGE("res = %p", static_cast<void *>(res));
        return RC_Error;
    }
    WindowPass(img.data(), width, height, res, kErodeThreshold);
    return RC_OK;
}

// Clear of the border, an isolated 3x3 block of ones shrinks to its centre and grows back, while a
// 2x2 block vanishes. The passes use separate buffers because computing a row still reads the
// input row above it.
KRetCode Utils::Morphology(const uint8_t *img, int32_t width, int32_t height, uint8_t *res)
{
    QLOGD("Morphology enter");
    if (img == nullptr || res == nullptr) {
        QLOGE("img = %p, res = %p", static_cast<const void *>(img), static_cast<void *>(res));
        return RC_Error;
    }
    std::vector<uint8_t> shrunk;
    if (Dilate(img, width, height, shrunk) != RC_OK) {
        QLOGE("Dilate failed.");
        return RC_Error;
    }
    if (Erode(shrunk, width, height, res) != RC_OK) {
        QLOGE("Erode failed.");
        return RC_Error;
    }
    return RC_OK;
}

} // namespace QOCF
