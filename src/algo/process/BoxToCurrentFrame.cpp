#include "algo/process/BoxToCurrentFrame.h"

#include <algorithm>
#include <cmath>

namespace QOCF {

bool MapBoxToCurrentFrame(const float h[9], int32_t width, int32_t height, MotionObj &box)
{
    const double xs[2] = {static_cast<double>(box.xmin), static_cast<double>(box.xmax)};
    const double ys[2] = {static_cast<double>(box.ymin), static_cast<double>(box.ymax)};
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    double side = 0;  // sign of the first corner's denominator
    for (double y : ys) {
        for (double x : xs) {
            const double w = h[6] * x + h[7] * y + h[8];
            const double u = (h[0] * x + h[1] * y + h[2]) / w;
            const double v = (h[3] * x + h[4] * y + h[5]) / w;
            side = side != 0 ? side : (w > 0 ? 1.0 : -1.0);
            // Denominators of both signs put the horizon through the box: its
            // image is no box. Neither is a corner at infinity.
            if (!(w * side > 0) || !std::isfinite(u) || !std::isfinite(v)) {
                return true;
            }
            x0 = std::min(x0, u);
            x1 = std::max(x1, u);
            y0 = std::min(y0, v);
            y1 = std::max(y1, v);
        }
    }
    // Rounded before clamping, in doubles: far corners cannot overflow int32.
    const double lastX = width - 1, lastY = height - 1;
    const double cx0 = std::max(0.0, std::round(x0)), cx1 = std::min(lastX, std::round(x1));
    const double cy0 = std::max(0.0, std::round(y0)), cy1 = std::min(lastY, std::round(y1));
    if (cx1 <= cx0 || cy1 <= cy0) {
        return false;
    }
    box.xmin = static_cast<int32_t>(cx0);
    box.xmax = static_cast<int32_t>(cx1);
    box.ymin = static_cast<int32_t>(cy0);
    box.ymax = static_cast<int32_t>(cy1);
    return true;
}

} // namespace QOCF
