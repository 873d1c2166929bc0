#pragma once

// 640 x 480 4:2:0 frames of a real photograph (or a synthetic texture when
// the test data is missing) seen by a camera that moves by a known
// homography, with optional patches that move on their own.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "eva/of_pairs.h"
#include "qomod/QoMod.h"
#if QOMOD_TEST_PHOTOS
#include "orb/OrbTestImages.h"
#endif

namespace regis_frames {

constexpr int kW = 640;
constexpr int kH = 480;
// The scene is larger than the frame so that a moved camera still sees
// real content at the borders.
constexpr int kMargin = 80;

// Row-major 3 x 3 homography.
struct Mat3 {
    double m[9];
    static Mat3 Identity() { return Mat3{{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }
    static Mat3 Translation(double tx, double ty) { return Mat3{{1, 0, tx, 0, 1, ty, 0, 0, 1}}; }
    // Rotation by deg and scaling by s about the frame centre, then a shift.
    static Mat3 Similarity(double deg, double s, double tx, double ty)
    {
        const double a = deg * 3.14159265358979323846 / 180.0;
        const double c = s * std::cos(a), n = s * std::sin(a);
        const double cx = kW / 2.0, cy = kH / 2.0;
        return Mat3{{c, -n, cx - c * cx + n * cy + tx, n, c, cy - n * cx - c * cy + ty, 0, 0, 1}};
    }
    void Apply(double x, double y, double &ox, double &oy) const
    {
        const double w = m[6] * x + m[7] * y + m[8];
        ox = (m[0] * x + m[1] * y + m[2]) / w;
        oy = (m[3] * x + m[4] * y + m[5]) / w;
    }
    Mat3 Inverse() const
    {
        const double *a = m;
        double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                     a[2] * (a[3] * a[7] - a[4] * a[6]);
        Mat3 r{{(a[4] * a[8] - a[5] * a[7]) / det, (a[2] * a[7] - a[1] * a[8]) / det, (a[1] * a[5] - a[2] * a[4]) / det,
                (a[5] * a[6] - a[3] * a[8]) / det, (a[0] * a[8] - a[2] * a[6]) / det, (a[2] * a[3] - a[0] * a[5]) / det,
                (a[3] * a[7] - a[4] * a[6]) / det, (a[1] * a[6] - a[0] * a[7]) / det, (a[0] * a[4] - a[1] * a[3]) / det}};
        return r;
    }
};

// The scene: a test photograph covering (kW + 2 kMargin) x (kH + 2 kMargin),
// or a texture when no photograph is available (or no image decoder was
// found for the build).
inline of_pairs::Gray Scene(const std::string &photo, bool *real = nullptr)
{
    const int sw = kW + 2 * kMargin, sh = kH + 2 * kMargin;
#if QOMOD_TEST_PHOTOS
    orbtest::Gray g;
    if (!photo.empty() && orbtest::LoadPhotoCrop(photo, sw, sh, g)) {
        if (real != nullptr) {
            *real = true;
        }
        of_pairs::Gray s;
        s.w = g.w;
        s.h = g.h;
        s.px = g.px;
        return s;
    }
#else
    (void)photo;
#endif
    if (real != nullptr) {
        *real = false;
    }
    return of_pairs::Texture(sw, sh, 42);
}

// A patch of the scene that moves by (dx, dy) per frame against it.
struct MovingPatch {
    int x0, y0, w, h;  // frame coordinates in the reference frame
    double dx, dy;
};

// One frame: luma (kW x kH, stride kW) then neutral chroma.
struct Frame {
    std::vector<uint8_t> data = std::vector<uint8_t>(kW * kH * 3 / 2, 128);
    MotionObjDetImage img{};
    Frame()
    {
        img.data = data.data();
        img.size = data.size();
        img.capacity = data.size();
        img.width = kW;
        img.height = kH;
        img.strideWidth = kW;
        img.strideHeight = kH;
    }
    uint8_t Y(int x, int y) const { return data[static_cast<size_t>(y) * kW + x]; }
};

// The frame a camera sees after moving by cam (scene point at x in the
// reference frame appears at cam(x)); patches are drawn after moving by
// `steps` times their own motion, on top of the camera's.
inline Frame Render(const of_pairs::Gray &scene, const Mat3 &cam, const std::vector<MovingPatch> &patches = {},
                    int steps = 0)
{
    Frame f;
    const Mat3 inv = cam.Inverse();
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            double sx, sy;
            inv.Apply(x, y, sx, sy);
            for (const MovingPatch &p : patches) {
                double px = sx - p.dx * steps, py = sy - p.dy * steps;
                if (px >= p.x0 && px < p.x0 + p.w && py >= p.y0 && py < p.y0 + p.h) {
                    // The patch shows its own texture: the scene mirrored,
                    // so that it differs from the background it covers.
                    sx = scene.w - 1 - kMargin - px;
                    sy = py;
                    break;
                }
            }
            f.data[static_cast<size_t>(y) * kW + x] =
                static_cast<uint8_t>(of_pairs::Bilinear(scene, sx + kMargin, sy + kMargin) + 0.5f);
        }
    }
    return f;
}

} // namespace regis_frames
