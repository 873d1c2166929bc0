#pragma once

#include "Frame.h"

namespace qomod_tools {

struct Rgb {
    int r, g, b;
};

// Drawing on NV12 frames, clipped to the frame.
void DrawBox(Nv12Frame &f, int x0, int y0, int x1, int y1, Rgb color, int thickness = 2);
void DrawLine(Nv12Frame &f, int x0, int y0, int x1, int y1, Rgb color);
// An arrow from (x, y) along (dx, dy) with a small head.
void DrawArrow(Nv12Frame &f, double x, double y, double dx, double dy, Rgb color);

} // namespace qomod_tools
