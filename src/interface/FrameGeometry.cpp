#include "interface/FrameGeometry.h"

#include "infra/log/Log.h"

#undef LOG_TAG
#define LOG_TAG "MotionObjDetInterface"

namespace QOCF {

KRetCode CheckFrameGeometry(const MotionObjDetImage *img)
{
    const bool widthOk = img->width >= QOMOD_MIN_WIDTH && img->width <= QOMOD_MAX_WIDTH;
    const bool heightOk = img->height >= QOMOD_MIN_HEIGHT && img->height <= QOMOD_MAX_HEIGHT;
    const bool strideOk = img->strideWidth >= img->width && img->strideWidth <= QOMOD_MAX_STRIDE;
    if (widthOk && heightOk && strideOk) {
        // The luma rows at the stride and the interleaved chroma rows below
        // them. A caller that states its buffer (capacity, else size) must
        // hold them all: the stages read and, for the debug drawing, write
        // every one of those bytes. A record that states neither is taken as
        // the geometry says.
        const uint64_t needed = static_cast<uint64_t>(img->strideWidth) *
                                static_cast<uint64_t>(img->height + (img->height + 1) / 2);
        const uint64_t stated = img->capacity != 0 ? img->capacity : img->size;
        if (stated != 0 && stated < needed) {
            QLOGE_FN("CheckProcessParam",
                     "frame buffer too small: capacity = %llu, size = %llu, needed = %llu for width = %d, "
                     "height = %d, strideWidth = %d",
                     static_cast<unsigned long long>(img->capacity), static_cast<unsigned long long>(img->size),
                     static_cast<unsigned long long>(needed), img->width, img->height, img->strideWidth);
            return RC_InvalidArgument;
        }
        return RC_OK;
    }
    QLOGE_FN("CheckProcessParam",
             "frame geometry rejected: width = %d, height = %d, strideWidth = %d (accepted: width %d..%d, "
             "height %d..%d, strideWidth width..%d)",
             img->width, img->height, img->strideWidth, QOMOD_MIN_WIDTH, QOMOD_MAX_WIDTH, QOMOD_MIN_HEIGHT,
             QOMOD_MAX_HEIGHT, QOMOD_MAX_STRIDE);
    return RC_InvalidArgument;
}

} // namespace QOCF
