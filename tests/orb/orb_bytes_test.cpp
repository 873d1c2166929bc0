// The whole engine gives the same bytes on every architecture: points,
// descriptors, the homography and the warped image of a fixed synthetic scene
// are hashed and compared with the value recorded on x86-64 (the aarch64 step
// runs the same test under emulation). A change of this value is a change of
// results: re-record it only for an intended change, on both architectures.

#include <gtest/gtest.h>

#include <random>

#include "OrbTestSupport.h"

namespace {

constexpr int kW = 640, kH = 480;

uint64_t Fnv(uint64_t h, const void *data, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; i++) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

// Smooth random texture: a coarse random grid, bilinearly enlarged in integers.
std::vector<uint8_t> Scene(int w, int h)
{
    std::mt19937 rng(42);
    const int cell = 9, gw = w / cell + 2, gh = h / cell + 2;
    std::vector<int> grid(static_cast<size_t>(gw) * gh);
    for (int &g : grid) {
        g = static_cast<int>(rng() % 256);
    }
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const int gx = x / cell, gy = y / cell, fx = x % cell, fy = y % cell;
            const int a = grid[gy * gw + gx], b = grid[gy * gw + gx + 1];
            const int c = grid[(gy + 1) * gw + gx], d = grid[(gy + 1) * gw + gx + 1];
            const int v = ((cell - fy) * ((cell - fx) * a + fx * b) + fy * ((cell - fx) * c + fx * d)) / (cell * cell);
            img[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
        }
    }
    return img;
}

// The scene turned by 3 degrees and moved by (6, -4), bilinear, in floats.
std::vector<uint8_t> Moved(const std::vector<uint8_t> &src, int w, int h)
{
    const float c = 0.99862953f, s = 0.05233596f;
    std::vector<uint8_t> out(src.size(), 0);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const float dx = static_cast<float>(x) - 6.0f - w / 2.0f, dy = static_cast<float>(y) + 4.0f - h / 2.0f;
            const float u = c * dx + s * dy + w / 2.0f, v = -s * dx + c * dy + h / 2.0f;
            if (u < 0.0f || v < 0.0f || u >= w - 1.0f || v >= h - 1.0f) {
                continue;
            }
            const int iu = static_cast<int>(u), iv = static_cast<int>(v);
            const float fu = u - static_cast<float>(iu), fv = v - static_cast<float>(iv);
            const uint8_t *p = &src[static_cast<size_t>(iv) * w + iu];
            const float val = (1 - fv) * ((1 - fu) * p[0] + fu * p[1]) + fv * ((1 - fu) * p[w] + fu * p[w + 1]);
            out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(val + 0.5f);
        }
    }
    return out;
}

TEST(OrbBytes, SameBytesOnEveryArchitecture)
{
    orbtest::Engine e(kW, kH);
    ASSERT_EQ(e.rc, RC_OK);
    std::vector<uint8_t> prev = Scene(kW, kH), cur = Moved(prev, kW, kH);
    orbtest::Frame fp, fc;
    ASSERT_EQ(orbtest::Extract(e.handle, prev.data(), kW, kH, fp), RC_OK);
    ASSERT_EQ(orbtest::Extract(e.handle, cur.data(), kW, kH, fc), RC_OK);
    ASSERT_GT(fp.num, 50u);
    std::vector<MatchResult> results;
    ORBMatchProcessParam m = orbtest::MatchParam(fp, fc, results);
    ASSERT_EQ(ORBMatchAlgoProcess(e.handle, &m, sizeof(m)), RC_OK);
    ASSERT_GT(m.matchResultNum, 20u);
    std::vector<uint8_t> warped(prev.size());
    ORBWarpProcessParam w;
    std::memset(&w, 0, sizeof(w));
    std::memcpy(w.hMatrix, m.hMatrix, sizeof(w.hMatrix));
    w.inputImg = cur.data();
    w.outputImg = warped.data();
    w.width = kW;
    w.height = kH;
    w.channels = 1;
    ASSERT_EQ(ORBWarpAlgoProcess(e.handle, &w, sizeof(w)), RC_OK);

    uint64_t h = 14695981039346656037ull;
    for (const orbtest::Frame *f : {&fp, &fc}) {
        h = Fnv(h, &f->num, sizeof(f->num));
        for (uint32_t i = 0; i < f->num; i++) {
            h = Fnv(h, &f->points[i], 12);
        }
        h = Fnv(h, f->desc.data(), static_cast<size_t>(f->num) * 64);
    }
    h = Fnv(h, m.hMatrix, sizeof(m.hMatrix));
    h = Fnv(h, &m.matchResultNum, sizeof(m.matchResultNum));
    h = Fnv(h, warped.data(), warped.size());
    printf("points %u / %u, inliers %llu, digest 0x%016llx\n", fp.num, fc.num,
           static_cast<unsigned long long>(m.matchResultNum), static_cast<unsigned long long>(h));
    EXPECT_EQ(h, 0x1ed3240fcafa38c2ull);
}

} // namespace
