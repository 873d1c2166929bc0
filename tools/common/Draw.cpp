/*
 * Draws lines, box outlines and arrows into NV12 frames by reducing each shape to segments and
 * each segment to single pixels. Every pixel passes through Put, which drops those off the frame,
 * so shapes may lie partly outside it. A chroma pair is shared by 2x2 pixels, so colour can spread
 * one pixel beyond the bright line.
 */
#include "Draw.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qomod_tools {

namespace {

void Put(Nv12Frame &f, int x, int y, Rgb c)
{
    if (x < 0 || y < 0 || x >= f.width || y >= f.height) {
        return;
    }
    const double Y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    const double U = -0.1687 * c.r - 0.3313 * c.g + 0.5 * c.b + 128;
    const double V = 0.5 * c.r - 0.4187 * c.g - 0.0813 * c.b + 128;
    f.Luma()[static_cast<size_t>(y) * f.width + x] = static_cast<uint8_t>(std::clamp(Y, 0.0, 255.0));
    // Pixel (5, 3) uses chroma row 1 and starts at byte 4, since clearing the low bit of x lands
    // on the U of its pair.
    uint8_t *uv = f.Chroma() + static_cast<size_t>(y / 2) * f.width + (x & ~1);
    uv[0] = static_cast<uint8_t>(std::clamp(U, 0.0, 255.0));
    uv[1] = static_cast<uint8_t>(std::clamp(V, 0.0, 255.0));
}

} // namespace

// Bresenham's algorithm with integer error terms; dy is kept negative so one error value serves
// all directions. Both end points are drawn.
void DrawLine(Nv12Frame &f, int x0, int y0, int x1, int y1, Rgb color)
{
    int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    // Bounded: a line longer than the frame's diagonal twice over is cut.
    for (int steps = 0; steps < 4 * (f.width + f.height); ++steps) {
        Put(f, x0, y0, color);
        if (x0 == x1 && y0 == y1) {
            break;
        }
        // Both tests use the error from before this step, so x and y can advance together on a
        // diagonal.
        int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

void DrawBox(Nv12Frame &f, int x0, int y0, int x1, int y1, Rgb color, int thickness)
{
    // Each pass draws a ring one pixel further out, so thickness grows outwards and the inside
    // stays visible.
    for (int t = 0; t < thickness; ++t) {
        DrawLine(f, x0 - t, y0 - t, x1 + t, y0 - t, color);
        DrawLine(f, x0 - t, y1 + t, x1 + t, y1 + t, color);
        DrawLine(f, x0 - t, y0 - t, x0 - t, y1 + t, color);
        DrawLine(f, x1 + t, y0 - t, x1 + t, y1 + t, color);
    }
}

void DrawArrow(Nv12Frame &f, double x, double y, double dx, double dy, Rgb color)
{
    const double len = std::hypot(dx, dy);
    // Written as a negation so that a NaN length is refused too. It also keeps len away from zero
    // for the divisions below.
    if (!(len > 0.5) || !std::isfinite(len)) {
        return;
    }
    const double ex = x + dx, ey = y + dy;
    DrawLine(f, int(std::lround(x)), int(std::lround(y)), int(std::lround(ex)), int(std::lround(ey)), color);
    const double head = std::min(8.0, len * 0.4);
    const double ux = dx / len, uy = dy / len;
    for (double side : {-1.0, 1.0}) {
        // 0.866 and 0.5 are the cosine and sine of 30 degrees: each barb is the reversed direction
        // turned 30 degrees to one side.
        const double hx = ex - head * (ux * 0.866 - side * uy * 0.5);
        const double hy = ey - head * (uy * 0.866 + side * ux * 0.5);
        DrawLine(f, int(std::lround(ex)), int(std::lround(ey)), int(std::lround(hx)), int(std::lround(hy)), color);
    }
}

} // namespace qomod_tools
