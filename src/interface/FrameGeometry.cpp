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
