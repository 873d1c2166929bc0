#pragma once

// The motion stage finds its boxes in the previous frame's geometry (the
// current frame is registered onto the previous one); the caller draws them
// on the current frame. With the camera moving, a box would trail its object
// by the camera's whole motion of one frame.

#include <cstdint>

#include "qomod/QoMod.h"

namespace QOCF {

// Maps the inclusive full-resolution bounds of box through h (previous frame
// onto current frame): the box around the four mapped corners, rounded to
// the nearest pixel and clamped to the width x height frame. The velocity is
// left as it is. Returns false, with box untouched, when the mapped box lies
// outside the frame; a corner that does not map to a finite point leaves the
// box as it is (true).
bool MapBoxToCurrentFrame(const float h[9], int32_t width, int32_t height, MotionObj &box);

} // namespace QOCF
