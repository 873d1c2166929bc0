// Points at and near the border. Those far enough to skip the mirroring must
// never read outside the image, also when the orientation turns the outermost
// pattern point straight at the border: their descriptors are the same
// whatever the bytes around the image hold. Those whose orientation patch
// crosses the border take its moments over the mirrored pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "OrbTestSupport.h"
#include "algo/regis/orb/ORBExtractMatchHandle.h"
#include "algo/regis/orb/OrbDescriptor.h"
#include "algo/regis/orb/OrbExtractBase.h"
#include "algo/regis/orb/OrbPattern.h"

namespace {

TEST(OrbDescriptorReach, PointsNearTheBorderReadNothingOutsideTheImage)
{
    // The outermost pattern point and its direction.
    int far = 0;
    for (int i = 1; i < kOrbPatternPoints; i++) {
        const auto r2 = [](int k) { return kOrbPattern[k][0] * kOrbPattern[k][0] + kOrbPattern[k][1] * kOrbPattern[k][1]; };
        if (r2(i) > r2(far)) {
            far = i;
        }
    }
    const double alpha = std::atan2(kOrbPattern[far][1], kOrbPattern[far][0]);
    const double radius = std::hypot(kOrbPattern[far][0], kOrbPattern[far][1]);

    const int w = 241, h = 221, pad = 8, stride = w + 2 * pad;
    orbtest::Engine e(w, h);
    ASSERT_EQ(e.rc, RC_OK);
    std::mt19937 rng(17);
    struct Side {
        double toward;  // direction of the border from the point
        int x, y;
    };
    std::vector<uint8_t> buf(static_cast<size_t>(stride) * (h + 2 * pad));
    const uint8_t *img = buf.data() + static_cast<size_t>(pad) * stride + pad;
    // Margins on both sides of the one from which the engine skips the
    // mirroring.
    for (int margin = static_cast<int>(radius) - 2; margin <= static_cast<int>(radius) + 4; margin++) {
        const Side sides[] = {{M_PI, margin, h / 2},
                              {0.0, w - 1 - margin, h / 2},
                              {-M_PI / 2, w / 2, margin},
                              {M_PI / 2, w / 2, h - 1 - margin}};
        for (const Side &sd : sides) {
            for (int step = -12; step <= 12; step++) {
                // A ramp along theta gives the patch its orientation theta;
                // the pattern's outermost point then lies at theta + alpha.
                const double theta = sd.toward - alpha + step * (M_PI / 720);
                for (int y = 0; y < h; y++) {
                    for (int x = 0; x < w; x++) {
                        const double along = (x - sd.x) * std::cos(theta) + (y - sd.y) * std::sin(theta);
                        const double v = 128 + 3.0 * along + static_cast<double>(rng() % 9) - 4;
                        buf[static_cast<size_t>(y + pad) * stride + x + pad] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
                    }
                }
                const FeaturePointInfo p{static_cast<uint32_t>(sd.x), static_cast<uint32_t>(sd.y), 0, {}};
                for (bool reference : {false, true}) {
                    uint8_t seen[2][64];
                    for (int fill = 0; fill < 2; fill++) {
                        // Everything around the image black, then white.
                        for (int y = 0; y < h + 2 * pad; y++) {
                            for (int x = 0; x < stride; x++) {
                                if (y < pad || y >= h + pad || x < pad || x >= w + pad) {
                                    buf[static_cast<size_t>(y) * stride + x] = fill == 0 ? 0 : 255;
                                }
                            }
                        }
                        orb::SetDescribeForceReference(reference);
                        const KRetCode rc = e.handle->ComputeORBDescriptors(seen[fill], &p, 1, img, w, h, stride);
                        orb::SetDescribeForceReference(false);
                        ASSERT_EQ(rc, RC_OK);
                    }
                    ASSERT_EQ(std::memcmp(seen[0], seen[1], 64), 0)
                        << "point " << sd.x << "," << sd.y << " margin " << margin << " theta " << theta
                        << (reference ? " (reference)" : "");
                }
            }
        }
    }
}

// The orientation of a point whose patch leaves the image, from the
// definition: m10 = sum of u·I and m01 = sum of v·I over the circular patch
// (row v spanning ±d[|v|] columns, row 0 all 31), every pixel read at the
// mirrored position; then the descriptor of the plain sampling with
// mirroring.
TEST(OrbDescriptorReach, PatchesAcrossTheBorderTakeTheMirroredPixels)
{
    struct Size {
        int w, h, stride;
    };
    const Size sizes[] = {{64, 48, 64}, {37, 29, 41}, {9, 7, 9}, {1, 1, 1}};
    std::mt19937 rng(23);
    std::vector<float> px(kOrbPatternPoints), py(kOrbPatternPoints);
    for (int i = 0; i < kOrbPatternPoints; i++) {
        px[i] = static_cast<float>(kOrbPattern[i][0]);
        py[i] = static_cast<float>(kOrbPattern[i][1]);
    }
    for (const Size &z : sizes) {
        orbtest::Engine e(64, 48);
        ASSERT_EQ(e.rc, RC_OK);
        const int32_t *d = e.handle->orientationValueMaxX.get();
        std::vector<uint8_t> img(static_cast<size_t>(z.stride) * z.h);
        for (uint8_t &b : img) {
            b = static_cast<uint8_t>(rng());
        }
        auto at = [&](int x, int y) {
            return static_cast<int32_t>(img[static_cast<size_t>(orb::Reflect(y, z.h)) * z.stride + orb::Reflect(x, z.w)]);
        };
        std::vector<FeaturePointInfo> pts;
        for (int k = 0; k < 40; k++) {
            pts.push_back({static_cast<uint32_t>(rng() % (z.w + 20)), static_cast<uint32_t>(rng() % 16), 0, {}});
            pts.push_back({static_cast<uint32_t>(rng() % 16), static_cast<uint32_t>(rng() % (z.h + 20)), 0, {}});
        }
        pts.push_back({static_cast<uint32_t>(z.w - 1), static_cast<uint32_t>(z.h - 1), 0, {}});
        pts.push_back({0xFFFFFFFFu, 0, 0, {}});
        for (bool reference : {false, true}) {
            for (const FeaturePointInfo &p : pts) {
                const int x = static_cast<int>(std::min<uint32_t>(p.x, 0x3FFFFFFF));
                const int y = static_cast<int>(std::min<uint32_t>(p.y, 0x3FFFFFFF));
                int32_t m10 = 0, m01 = 0;
                for (int u = -15; u <= 15; u++) {
                    m10 += u * at(x + u, y);
                }
                for (int v = 1; v <= 15; v++) {
                    for (int u = -d[v]; u <= d[v]; u++) {
                        m10 += u * (at(x + u, y + v) + at(x + u, y - v));
                        m01 += v * (at(x + u, y + v) - at(x + u, y - v));
                    }
                }
                const float theta = static_cast<float>(std::atan2(static_cast<double>(m01), static_cast<double>(m10)));
                const float c = static_cast<float>(std::cos(static_cast<double>(theta)));
                const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
                alignas(32) int32_t cols[kOrbPatternPoints], rows[kOrbPatternPoints];
                uint8_t want[64], got[64];
                orb::DescribeRef(px.data(), py.data(), c, s, static_cast<float>(x), static_cast<float>(y), false, z.w,
                                 z.h, z.stride, img.data(), cols, rows, want);
                orb::SetDescribeForceReference(reference);
                const KRetCode rc = e.handle->ComputeORBDescriptors(got, &p, 1, img.data(), z.w, z.h, z.stride);
                orb::SetDescribeForceReference(false);
                ASSERT_EQ(rc, RC_OK);
                ASSERT_EQ(std::memcmp(want, got, 64), 0) << z.w << "x" << z.h << " point " << p.x << "," << p.y
                                                          << (reference ? " (reference)" : "");
            }
        }
    }
}

} // namespace
