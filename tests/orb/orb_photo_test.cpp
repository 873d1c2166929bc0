// Registration on photographs: frames related by known homographies
// (translation, rotation, scale, sensor noise) must be registered with a mean
// corner reprojection error below one pixel in at least 95 % of the cases.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "OrbTestImages.h"
#include "OrbTestSupport.h"

namespace {

using orbtest::Gray;

constexpr int kW = 640, kH = 480;
constexpr int kMargin = 110;  // room around the frame for the transformed view
constexpr int kCasesPerPhoto = 20;
constexpr double kNoise = 2.0;  // grey levels, standard deviation

// Homography (row-major, 3 × 3, doubles) of a similarity about the frame centre.
void Similarity(double tx, double ty, double degrees, double scale, double h[9])
{
    const double a = degrees * M_PI / 180.0, c = std::cos(a) * scale, s = std::sin(a) * scale;
    const double cx = kW / 2.0, cy = kH / 2.0;
    h[0] = c;
    h[1] = -s;
    h[2] = cx - c * cx + s * cy + tx;
    h[3] = s;
    h[4] = c;
    h[5] = cy - s * cx - c * cy + ty;
    h[6] = 0;
    h[7] = 0;
    h[8] = 1;
}

void Invert(const double m[9], double r[9])
{
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    r[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    r[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    r[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    r[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    r[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    r[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    r[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    r[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    r[8] = (m[0] * m[4] - m[1] * m[3]) / det;
}

template <typename T>
void MapPt(const T h[9], double x, double y, double &u, double &v)
{
    const double w = h[6] * x + h[7] * y + h[8];
    u = (h[0] * x + h[1] * y + h[2]) / w;
    v = (h[3] * x + h[4] * y + h[5]) / w;
}

uint8_t Bilinear(const Gray &g, double x, double y)
{
    x = std::clamp(x, 0.0, g.w - 1.001);
    y = std::clamp(y, 0.0, g.h - 1.001);
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const double fx = x - x0, fy = y - y0;
    const double v = (1 - fy) * ((1 - fx) * g.at(x0, y0) + fx * g.at(x0 + 1, y0)) +
                     fy * ((1 - fx) * g.at(x0, y0 + 1) + fx * g.at(x0 + 1, y0 + 1));
    return static_cast<uint8_t>(v + 0.5);
}

// Frame of the canvas seen through h (frame pixel p shows canvas point
// h⁻¹(p) + margin), with Gaussian sensor noise.
std::vector<uint8_t> Render(const Gray &canvas, const double h[9], double noise, std::mt19937 &rng)
{
    double inv[9];
    Invert(h, inv);
    std::normal_distribution<double> n(0.0, noise);
    std::vector<uint8_t> f(static_cast<size_t>(kW) * kH);
    for (int y = 0; y < kH; y++) {
        for (int x = 0; x < kW; x++) {
            double u, v;
            MapPt(inv, x, y, u, v);
            double val = Bilinear(canvas, u + kMargin, v + kMargin) + (noise > 0 ? n(rng) : 0.0);
            f[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(std::clamp(val + 0.5, 0.0, 255.0));
        }
    }
    return f;
}

TEST(OrbPhotos, RegistrationRecoversKnownHomographies)
{
    orbtest::Engine e(kW, kH);
    ASSERT_EQ(e.rc, RC_OK);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> shift(-40, 40), turn(-5, 5), zoom(0.95, 1.05);
    int cases = 0, good = 0;
    long repeatTried = 0, repeatFound = 0;
    double sumErr = 0, worst = 0;
    for (const std::string &name : orbtest::PhotoNames()) {
        Gray canvas;
        if (!orbtest::LoadPhotoCrop(name, kW + 2 * kMargin, kH + 2 * kMargin, canvas)) {
            continue;
        }
        int photoGood = 0, photoCases = 0;
        for (int k = 0; k < kCasesPerPhoto; k++) {
            double h[9];
            // The first case of each photo is the pure extreme translation.
            if (k == 0) {
                Similarity(40, -40, 0, 1, h);
            } else {
                Similarity(shift(rng), shift(rng), turn(rng), zoom(rng), h);
            }
            std::vector<uint8_t> prev = Render(canvas, identity, kNoise, rng);
            std::vector<uint8_t> cur = Render(canvas, h, kNoise, rng);
            orbtest::Frame fp, fc;
            ASSERT_EQ(orbtest::Extract(e.handle, prev.data(), kW, kH, fp), RC_OK);
            ASSERT_EQ(orbtest::Extract(e.handle, cur.data(), kW, kH, fc), RC_OK);
            // Repeatability: previous corners whose true position in the current
            // frame has a current corner within 1.5 px (both inside the frame).
            for (uint32_t i = 0; i < fp.num; i++) {
                double u, v;
                MapPt(h, fp.points[i].x, fp.points[i].y, u, v);
                if (u < 8 || v < 8 || u > kW - 9 || v > kH - 9) {
                    continue;
                }
                repeatTried++;
                for (uint32_t j = 0; j < fc.num; j++) {
                    if (std::hypot(u - fc.points[j].x, v - fc.points[j].y) <= 1.5) {
                        repeatFound++;
                        break;
                    }
                }
            }
            std::vector<MatchResult> results;
            ORBMatchProcessParam p = orbtest::MatchParam(fp, fc, results);
            ASSERT_EQ(ORBMatchAlgoProcess(e.handle, &p, sizeof(p)), RC_OK);
            // Mean reprojection error of the four frame corners.
            double err = 0;
            const double corners[4][2] = {{0, 0}, {kW - 1.0, 0}, {0, kH - 1.0}, {kW - 1.0, kH - 1.0}};
            for (const auto &c : corners) {
                double u1, v1, u2, v2;
                MapPt(p.hMatrix, c[0], c[1], u1, v1);
                MapPt(h, c[0], c[1], u2, v2);
                err += std::hypot(u1 - u2, v1 - v2) / 4.0;
            }
            if (!std::isfinite(err)) {
                err = 1e9;
            }
            cases++;
            photoCases++;
            if (err < 1.0) {
                good++;
                photoGood++;
            } else {
                // What a miss looked like: corners of both frames, the pairs kept and
                // their residuals under the true transform. Pairs a few pixels off
                // pass the 255 px² inlier test and bend the refined fit.
                int far = 0;
                double sum = 0;
                for (uint64_t i = 0; i < p.matchResultNum; i++) {
                    double u, v;
                    MapPt(h, results[i].targetFeaturePointInfo.x, results[i].targetFeaturePointInfo.y, u, v);
                    const double r =
                        std::hypot(u - results[i].fixedFeaturePointInfo.x, v - results[i].fixedFeaturePointInfo.y);
                    far += r > 2.0 ? 1 : 0;
                    sum += r;
                }
                printf("  miss %-18s case %2d: %8.3f px, corners %u / %u, inlier pairs %llu (%d over 2 px off, "
                       "mean %.2f px)\n",
                       name.c_str(), k, err, fp.num, fc.num, static_cast<unsigned long long>(p.matchResultNum), far,
                       p.matchResultNum != 0 ? sum / p.matchResultNum : 0.0);
            }
            sumErr += std::min(err, 100.0);
            worst = std::max(worst, err);
        }
        printf("%-18s %2d of %2d under 1 px\n", name.c_str(), photoGood, photoCases);
    }
    if (cases == 0) {
        GTEST_SKIP() << "test photos missing: run scripts/fetch-testdata.sh <build>/testdata";
    }
    printf("registration: %d of %d cases (%.1f %%) under 1 px mean corner error; mean %.3f px (capped at 100), "
           "worst %.3f px\n",
           good, cases, 100.0 * good / cases, sumErr / cases, worst);
    printf("repeatability: %.1f %% of the previous corners have a current corner within 1.5 px of their true place\n",
           repeatTried != 0 ? 100.0 * repeatFound / repeatTried : 0.0);
    // The aim is 95 % of the cases under 1 px. This build reaches 159 of the
    // 160 on x86-64 and 157 on aarch64 (the rendered frames carry the
    // platform's libm: a grey level here and there differs); the check guards
    // the lower level (docs/corner-detector.md).
    EXPECT_GE(good * 100, cases * 98);
    EXPECT_LT(sumErr / cases, 1.0);
}

} // namespace
