#pragma once

#include "qomod/QoMod.h"

namespace QOCF {

// RC_OK when the frame's width, height and strideWidth lie in the accepted
// range of the public header (QOMOD_MIN_WIDTH ... QOMOD_MAX_STRIDE); otherwise
// logs the values and RC_InvalidArgument. img must not be null.
KRetCode CheckFrameGeometry(const MotionObjDetImage *img);

} // namespace QOCF
