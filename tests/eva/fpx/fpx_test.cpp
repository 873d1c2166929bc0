// Host feature-point extractor: configuration handling, memory safety and the
// behaviour of the corner detector on real and synthetic images.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Algo/Core/eva.h"
#include "fpx/fpx_detector.h"
#include "orb/OrbTestImages.h"
#include "qomod_platform/fault.h"

namespace {

const int32_t kGrad[3] = {1, 2, 1};
const int32_t kLpf[3] = {1, 4, 6};

struct Corner {
    uint32_t x, y, score;
};

// One session with one extractor for w × h grey frames, as the ORB engine
// sets it up.
class Fpx {
public:
    Fpx(uint32_t w, uint32_t h, uint32_t zonesX = 2, uint32_t zonesY = 2, uint32_t outBytes = 0)
    {
        session = evaCreateSession(nullptr, nullptr, nullptr);
        if (session == nullptr || evaQueryImageInfo(EVA_COLORFORMAT_GRAY_8BIT, w, h, &image.sImageInfo) != 0 ||
            evaMemAlloc(session, image.sImageInfo.nTotalSize, 0, &image.pBuffer) != 0) {
            return;
        }
        const char *const names[] = {FPX_ICONFIG_ACTUAL_FPS, FPX_ICONFIG_OPERATIONAL_FPS, FPX_ICONFIG_IMAGE_INFO,
                                     FPX_ICONFIG_ZONE_MODE, FPX_ICONFIG_ZONE_DIM};
        evaConfig e[5] = {};
        evaConfigList list{5, e};
        if (evaFpxQueryConfigIndices(names, &list) != 0) {
            return;
        }
        zones = {zonesX, zonesY};
        e[0].uValue.u32 = 30;
        e[1].uValue.u32 = 30;
        e[2].uValue.ptr = &image.sImageInfo;
        e[3].uValue.u32 = EVA_FPX_ZONE_MODE_FIXED;
        e[4].uValue.ptr = &zones;
        fpx = evaInitFpx(session, &list, &req, nullptr, nullptr);
        if (fpx == nullptr || evaMemAlloc(session, outBytes != 0 ? outBytes : req.nFpxOutputSize, 0, &out.pBuffer) != 0 ||
            evaStartSession(session) != 0) {
            return;
        }
        ok = true;
        ResetFrameConfig();
    }
    ~Fpx()
    {
        if (fpx != nullptr) {
            evaDeInitFpx(fpx);
        }
        if (session != nullptr) {
            evaStopSession(session);
            evaDeleteSession(session);
        }
    }

    void ResetFrameConfig()
    {
        static const char *const names[] = {FPX_FCONFIG_GRAD_FILTER_X, FPX_FCONFIG_GRAD_FILTER_Y, FPX_FCONFIG_GRAD_SHIFT,
                                            FPX_FCONFIG_LPF_COEFFS,    FPX_FCONFIG_THRESHOLD,     FPX_FCONFIG_STEREO,
                                            FPX_FCONFIG_X_OFFSET,      FPX_FCONFIG_ROBUSTNESS};
        std::memset(frame, 0, sizeof(frame));
        frameList = {8, frame};
        ASSERT_EQ(evaFpxQueryConfigIndices(names, &frameList), 0);
        frame[0].uValue.ptr = const_cast<int32_t *>(kGrad);
        frame[1].uValue.ptr = const_cast<int32_t *>(kGrad);
        frame[2].uValue.u32 = 0;
        frame[3].uValue.ptr = const_cast<int32_t *>(kLpf);
        frame[4].uValue.u32 = 1025000;
        frame[5].uValue.u32 = 0;
        frame[6].uValue.u32 = 0;
        frame[7].uValue.u32 = 10;
    }

    evaStatus Run(const orbtest::Gray &g, std::vector<Corner> &corners)
    {
        std::memcpy(image.pBuffer->pAddress, g.px.data(), g.px.size());
        evaStatus s = evaFpx_Sync(fpx, &image, &out, &frameList);
        corners.clear();
        if (s == 0) {
            const uint64_t *e = static_cast<const uint64_t *>(out.pBuffer->pAddress);
            for (uint32_t i = 0; i < out.nNumPoints; i++) {
                corners.push_back({static_cast<uint32_t>(e[i] & 0xFFFF), static_cast<uint32_t>((e[i] >> 16) & 0xFFFF),
                                   static_cast<uint32_t>(e[i] >> 32)});
            }
        }
        return s;
    }

    bool ok = false;
    evaSession session = nullptr;
    evaHandle fpx = nullptr;
    evaImage image{};
    evaFpxOutput out{};
    evaFpxOutBuffReq req{};
    evaFpxZoneDim zones{};
    evaConfig frame[8];
    evaConfigList frameList{};
};

orbtest::Gray Flat(int w, int h, uint8_t v)
{
    orbtest::Gray g;
    g.w = w;
    g.h = h;
    g.px.assign(static_cast<size_t>(w) * h, v);
    return g;
}

// Sensor-like noise of the given standard deviation, seeded.
void AddNoise(orbtest::Gray &g, double sigma, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, sigma);
    for (uint8_t &p : g.px) {
        double v = std::clamp(p + n(rng), 0.0, 255.0);
        p = static_cast<uint8_t>(v + 0.5 >= 256.0 ? 255.0 : v + 0.5);
    }
}

uint32_t CountAbove(const std::vector<Corner> &c, uint32_t thr)
{
    return static_cast<uint32_t>(std::count_if(c.begin(), c.end(), [thr](const Corner &k) { return k.score > thr; }));
}

TEST(FpxDetector, PhotosGiveHundredsOfSpreadCorners)
{
    Fpx f(640, 480);
    ASSERT_TRUE(f.ok);
    int tested = 0;
    for (const std::string &name : orbtest::PhotoNames()) {
        orbtest::Gray g;
        if (!orbtest::LoadPhotoCrop(name, 640, 480, g)) {
            continue;
        }
        tested++;
        std::vector<Corner> c;
        ASSERT_EQ(f.Run(g, c), 0) << name;
        const uint32_t strong = CountAbove(c, 1000000);
        EXPECT_GE(strong, 200u) << name;
        uint32_t quadrant[4] = {0, 0, 0, 0};
        for (const Corner &k : c) {
            ASSERT_LT(k.x, 640u);
            ASSERT_LT(k.y, 480u);
            quadrant[(k.x >= 320 ? 1 : 0) + (k.y >= 240 ? 2 : 0)]++;
        }
        for (int q = 0; q < 4; q++) {
            EXPECT_GE(quadrant[q], 10u) << name << " quadrant " << q;
        }
        printf("%-18s corners %4zu above 1000000: %4u  per quadrant %u %u %u %u\n", name.c_str(), c.size(), strong,
               quadrant[0], quadrant[1], quadrant[2], quadrant[3]);
    }
    if (tested == 0) {
        GTEST_SKIP() << "test photos missing: run scripts/fetch-testdata.sh <build>/testdata";
    }
}

TEST(FpxDetector, FlatNoisyAndEdgeImagesGiveNoCorners)
{
    Fpx f(640, 480);
    ASSERT_TRUE(f.ok);
    struct Case {
        const char *name;
        orbtest::Gray img;
    };
    std::vector<Case> cases;
    cases.push_back({"flat", Flat(640, 480, 128)});
    orbtest::Gray noisy = Flat(640, 480, 128);
    AddNoise(noisy, 3.0, 7);
    cases.push_back({"flat with noise", noisy});
    orbtest::Gray vertical = Flat(640, 480, 40);
    for (int y = 0; y < 480; y++) {
        for (int x = 320; x < 640; x++) {
            vertical.px[y * 640 + x] = 220;
        }
    }
    cases.push_back({"vertical edge", vertical});
    orbtest::Gray diagonal = Flat(640, 480, 40);
    for (int y = 0; y < 480; y++) {
        for (int x = 0; x < 640; x++) {
            if (x > y + 80) {
                diagonal.px[y * 640 + x] = 220;
            }
        }
    }
    cases.push_back({"diagonal edge", diagonal});
    orbtest::Gray ramp = Flat(640, 480, 0);
    for (int y = 0; y < 480; y++) {
        for (int x = 0; x < 640; x++) {
            ramp.px[y * 640 + x] = static_cast<uint8_t>((x + y) * 255 / 1118);
        }
    }
    cases.push_back({"ramp", ramp});
    for (const Case &c : cases) {
        std::vector<Corner> corners;
        ASSERT_EQ(f.Run(c.img, corners), 0) << c.name;
        EXPECT_EQ(CountAbove(corners, 1000000), 0u) << c.name;
    }
}

TEST(FpxDetector, FindsTheCornersOfRectangles)
{
    Fpx f(640, 480);
    ASSERT_TRUE(f.ok);
    orbtest::Gray g = Flat(640, 480, 60);
    // Two bright rectangles: eight corners, all far from each other.
    const int rects[2][4] = {{100, 100, 220, 200}, {380, 260, 560, 400}};
    for (const auto &r : rects) {
        for (int y = r[1]; y < r[3]; y++) {
            for (int x = r[0]; x < r[2]; x++) {
                g.px[y * 640 + x] = 200;
            }
        }
    }
    AddNoise(g, 2.0, 3);
    std::vector<Corner> c;
    ASSERT_EQ(f.Run(g, c), 0);
    std::vector<Corner> strong;
    for (const Corner &k : c) {
        if (k.score > 1000000) {
            strong.push_back(k);
        }
    }
    ASSERT_EQ(strong.size(), 8u);
    for (const auto &r : rects) {
        const int xs[2] = {r[0], r[2] - 1}, ys[2] = {r[1], r[3] - 1};
        for (int cx : xs) {
            for (int cy : ys) {
                bool found = std::any_of(strong.begin(), strong.end(), [&](const Corner &k) {
                    return std::abs(static_cast<int>(k.x) - cx) <= 2 && std::abs(static_cast<int>(k.y) - cy) <= 2;
                });
                EXPECT_TRUE(found) << "corner " << cx << "," << cy;
            }
        }
    }
}

TEST(FpxDetector, DeterministicAndStrongestFirstWithSpacing)
{
    orbtest::Gray g;
    if (!orbtest::LoadPhotoCrop("graf1.png", 640, 480, g)) {
        GTEST_SKIP() << "test photo graf1.png missing: run scripts/fetch-testdata.sh <build>/testdata";
    }
    Fpx f(640, 480);
    ASSERT_TRUE(f.ok);
    std::vector<Corner> a, b;
    ASSERT_EQ(f.Run(g, a), 0);
    ASSERT_EQ(f.Run(g, b), 0);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_TRUE(a[i].x == b[i].x && a[i].y == b[i].y && a[i].score == b[i].score) << i;
    }
    for (size_t i = 1; i < a.size(); i++) {
        EXPECT_GE(a[i - 1].score, a[i].score);
    }
    for (size_t i = 0; i < a.size(); i++) {
        for (size_t j = i + 1; j < a.size(); j++) {
            // Robustness 10: no stronger corner within 6 pixels of a reported one.
            bool close = std::abs(static_cast<int>(a[i].x) - static_cast<int>(a[j].x)) <= 6 &&
                         std::abs(static_cast<int>(a[i].y) - static_cast<int>(a[j].y)) <= 6;
            ASSERT_FALSE(close && a[i].score != a[j].score) << i << " " << j;
        }
    }
}

TEST(FpxDetector, ZoneQuotaSpreadsAFullOutput)
{
    // Texture in the top-left quarter only, but plenty of it: with 2 × 2 zones
    // the quarter gets at most a quarter of the output.
    orbtest::Gray g = Flat(640, 480, 100);
    std::mt19937 rng(5);
    for (int by = 0; by < 240; by += 12) {
        for (int bx = 0; bx < 320; bx += 12) {
            uint8_t v = static_cast<uint8_t>(rng() % 2 ? 30 : 230);
            for (int y = by; y < by + 12; y++) {
                for (int x = bx; x < bx + 12; x++) {
                    g.px[y * 640 + x] = v;
                }
            }
        }
    }
    Fpx f(640, 480, 2, 2, 64 * 8);  // room for 64 corners
    ASSERT_TRUE(f.ok);
    std::vector<Corner> c;
    ASSERT_EQ(f.Run(g, c), 0);
    uint32_t zone[4] = {0, 0, 0, 0};
    for (const Corner &k : c) {
        zone[(k.x >= 320 ? 1 : 0) + (k.y >= 240 ? 2 : 0)]++;
        // Outside the textured quarter only its own rim can hold corners.
        EXPECT_TRUE(k.x < 324 && k.y < 244) << k.x << "," << k.y;
    }
    EXPECT_EQ(zone[0], 16u);
    for (int z = 1; z < 4; z++) {
        EXPECT_LE(zone[z], 16u);
    }
    EXPECT_LT(c.size(), 64u);
}

// The AVX2 build of the row kernels against the baseline build: the same
// corners, scores and order, on photos and on seeded noise of odd sizes with
// default and non-default taps, and with a +1 misaligned, padded stride.
TEST(FpxDetector, Avx2KernelsGiveTheReferenceBytes)
{
    if (!eva::FpxAvx2Available()) {
        GTEST_SKIP() << "no AVX2 on this CPU: only the reference runs";
    }
    std::vector<orbtest::Gray> images;
    for (const std::string &name : orbtest::PhotoNames()) {
        orbtest::Gray g;
        if (orbtest::LoadPhotoCrop(name, 640, 480, g)) {
            images.push_back(g);
        }
    }
    for (int size : {0, 1}) {
        orbtest::Gray g = Flat(size ? 333 : 97, size ? 251 : 61, 0);
        std::mt19937 rng(9 + size);
        for (uint8_t &p : g.px) {
            p = static_cast<uint8_t>(rng() % 256);
        }
        images.push_back(g);
    }
    eva::FpxParams odd;
    odd.gradX[0] = 3;
    odd.gradX[1] = 5;
    odd.gradX[2] = 2;
    odd.gradShift = 2;
    odd.lpf[0] = 2;
    odd.lpf[1] = 3;
    odd.lpf[2] = 5;
    odd.threshold = 5000;
    ASSERT_TRUE(eva::FpxParamsValid(odd));
    for (const eva::FpxParams &p : {eva::FpxParams(), odd}) {
        for (const orbtest::Gray &g : images) {
            // Misaligned by one byte, rows padded by 3.
            const uint32_t stride = static_cast<uint32_t>(g.w) + 3;
            std::vector<uint8_t> buf(1 + static_cast<size_t>(stride) * g.h, 0);
            for (int y = 0; y < g.h; y++) {
                std::memcpy(&buf[1 + static_cast<size_t>(y) * stride], &g.px[static_cast<size_t>(y) * g.w], g.w);
            }
            std::vector<uint64_t> a(1024), b(1024);
            eva::FpxScratch sa, sb;
            eva::FpxSetForceReference(true);
            const uint32_t na = eva::FpxDetect(buf.data() + 1, g.w, g.h, stride, p, sa, a.data(), 1024);
            eva::FpxSetForceReference(false);
            const uint32_t nb = eva::FpxDetect(buf.data() + 1, g.w, g.h, stride, p, sb, b.data(), 1024);
            ASSERT_EQ(na, nb) << g.w << "x" << g.h;
            EXPECT_GT(na, 0u);
            EXPECT_EQ(std::memcmp(a.data(), b.data(), na * sizeof(uint64_t)), 0) << g.w << "x" << g.h;
        }
    }
}

// The detector written out plainly over whole frames: smoothing with repeated
// edges, gradients, products, the separable window, the score, 5 × 5 local
// maxima above the threshold, strongest first and then in raster order. The
// row kernels (rings of rows, skipped groups, bucket sort) must give exactly
// these corners.
std::vector<uint64_t> PlainCorners(const orbtest::Gray &g, const eva::FpxParams &p)
{
    const int w = g.w, h = g.h;
    auto tapSum = [](const int32_t t[3]) { return 2 * t[0] + 2 * t[1] + t[2]; };
    const int32_t a = p.lpf[0], b = p.lpf[1], c = p.lpf[2];
    const int32_t weight = tapSum(p.lpf) * tapSum(p.lpf);
    std::vector<int32_t> img(g.px.begin(), g.px.end());
    if (p.preSmooth) {
        std::vector<int32_t> hs(img.size());
        auto px = [&](int x, int y) { return img[std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1)]; };
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                hs[y * w + x] = a * (px(x - 2, y) + px(x + 2, y)) + b * (px(x - 1, y) + px(x + 1, y)) + c * px(x, y);
            }
        }
        auto hv = [&](int x, int y) { return hs[std::clamp(y, 0, h - 1) * w + x]; };
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                const int32_t v = a * (hv(x, y - 2) + hv(x, y + 2)) + b * (hv(x, y - 1) + hv(x, y + 1)) + c * hv(x, y);
                img[y * w + x] = (v + weight / 2) / weight;
            }
        }
    }
    auto I = [&](int x, int y) { return img[y * w + x]; };
    std::vector<int32_t> prod[3];
    for (auto &v : prod) {
        v.assign(static_cast<size_t>(w) * h, 0);
    }
    for (int y = 1; y + 1 < h; y++) {
        for (int x = 1; x + 1 < w; x++) {
            int32_t gx = p.gradX[0] * (I(x + 1, y - 1) - I(x - 1, y - 1)) + p.gradX[1] * (I(x + 1, y) - I(x - 1, y)) +
                         p.gradX[2] * (I(x + 1, y + 1) - I(x - 1, y + 1));
            int32_t gy = p.gradY[0] * (I(x - 1, y + 1) - I(x - 1, y - 1)) + p.gradY[1] * (I(x, y + 1) - I(x, y - 1)) +
                         p.gradY[2] * (I(x + 1, y + 1) - I(x + 1, y - 1));
            gx >>= p.gradShift;
            gy >>= p.gradShift;
            prod[0][y * w + x] = gx * gx;
            prod[1][y * w + x] = gy * gy;
            prod[2][y * w + x] = gx * gy;
        }
    }
    std::vector<int32_t> hw[3], m[3];
    for (int ch = 0; ch < 3; ch++) {
        hw[ch].assign(static_cast<size_t>(w) * h, 0);
        m[ch].assign(static_cast<size_t>(w) * h, 0);
        const std::vector<int32_t> &q = prod[ch];
        for (int y = 0; y < h; y++) {
            for (int x = 2; x + 2 < w; x++) {
                hw[ch][y * w + x] = a * (q[y * w + x - 2] + q[y * w + x + 2]) + b * (q[y * w + x - 1] + q[y * w + x + 1]) +
                                    c * q[y * w + x];
            }
        }
        for (int y = 3; y + 3 < h; y++) {
            for (int x = 0; x < w; x++) {
                auto H = [&](int yy) { return hw[ch][yy * w + x]; };
                const int32_t v = a * (H(y - 2) + H(y + 2)) + b * (H(y - 1) + H(y + 1)) + c * H(y);
                const bool pow2 = (weight & (weight - 1)) == 0;
                m[ch][y * w + x] = pow2 ? v >> __builtin_ctz(static_cast<uint32_t>(weight)) : v / weight;
            }
        }
    }
    std::vector<uint32_t> score(static_cast<size_t>(w) * h, 0);
    for (int y = 3; y + 3 < h; y++) {
        for (int x = 3; x + 3 < w; x++) {
            const size_t i = static_cast<size_t>(y) * w + x;
            score[i] = eva::FpxScore(m[0][i], m[1][i], m[2][i]);
        }
    }
    std::vector<uint64_t> keys;
    for (int y = 3; y + 3 < h; y++) {
        for (int x = 3; x + 3 < w; x++) {
            const uint32_t v = score[static_cast<size_t>(y) * w + x];
            bool top = v > p.threshold;
            for (int dy = -2; dy <= 2 && top; dy++) {
                for (int dx = -2; dx <= 2 && top; dx++) {
                    top = score[static_cast<size_t>(y + dy) * w + x + dx] <= v;
                }
            }
            if (top) {
                keys.push_back(static_cast<uint64_t>(x) | (static_cast<uint64_t>(y) << 16) | (static_cast<uint64_t>(v) << 32));
            }
        }
    }
    std::stable_sort(keys.begin(), keys.end(), [](uint64_t l, uint64_t r) { return (l >> 32) > (r >> 32); });
    return keys;
}

// Detects with the reference kernels and with the run-time choice and expects
// the plain corners from both (`what` names the case in a failure).
void ExpectKernelsGive(const uint8_t *img, uint32_t w, uint32_t h, uint32_t stride, const eva::FpxParams &p,
                       const std::vector<uint64_t> &want, const std::string &what)
{
    for (bool reference : {true, false}) {
        eva::FpxSetForceReference(reference);
        eva::FpxScratch scratch;
        std::vector<uint64_t> got(want.size() + 16);
        const uint32_t n = eva::FpxDetect(img, w, h, stride, p, scratch, got.data(), static_cast<uint32_t>(got.size()));
        got.resize(n);
        EXPECT_EQ(got, want) << what << (reference ? " (reference kernels)" : " (run-time choice)");
    }
    eva::FpxSetForceReference(false);
}

TEST(FpxDetector, RowKernelsMatchThePlainComputation)
{
    struct Case {
        const char *name;
        orbtest::Gray img;
        eva::FpxParams params;
    };
    eva::FpxParams standard;
    standard.suppressRadius = 0;  // every local maximum, so that the lists compare whole
    standard.zonesX = standard.zonesY = 1;
    eva::FpxParams rough = standard;  // taps whose window weight is not a power of two
    rough.gradX[0] = 3;
    rough.gradX[1] = 5;
    rough.gradX[2] = 2;
    rough.gradShift = 2;
    rough.lpf[0] = 2;
    rough.lpf[1] = 3;
    rough.lpf[2] = 5;
    rough.threshold = 5000;
    eva::FpxParams sharp = standard;  // no smoothing first
    sharp.preSmooth = false;
    std::vector<Case> cases;
    orbtest::Gray noise = Flat(131, 77, 0);
    std::mt19937 rng(17);
    for (uint8_t &v : noise.px) {
        v = static_cast<uint8_t>(rng() % 256);
    }
    // Rectangles of several contrasts on a noisy ramp: flat runs the score
    // skips, corners of every strength, saturated tensors at full contrast.
    orbtest::Gray shapes = Flat(203, 97, 0);
    for (int y = 0; y < shapes.h; y++) {
        for (int x = 0; x < shapes.w; x++) {
            int v = x / 4 + ((x / 23 + y / 19) % 3 == 0 ? 60 * ((x / 23) % 4) : 0) + ((x / 11 + y / 7) % 5 == 0 ? 255 : 0);
            shapes.px[static_cast<size_t>(y) * shapes.w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
    AddNoise(shapes, 2.0, 4);
    cases.push_back({"noise", noise, standard});
    cases.push_back({"noise, other taps", noise, rough});
    cases.push_back({"noise, unsmoothed", noise, sharp});
    cases.push_back({"shapes", shapes, standard});
    cases.push_back({"shapes, unsmoothed", shapes, sharp});
    orbtest::Gray photo;
    if (orbtest::LoadPhotoCrop("building.jpg", 240, 180, photo)) {
        cases.push_back({"photo", photo, standard});
    }
    for (const Case &c : cases) {
        // Low thresholds put corners just above them in weak, low-trace
        // regions, where the kernels skip work.
        for (uint32_t threshold : {c.params.threshold, 1000u, 30000u, 300000u}) {
            eva::FpxParams p = c.params;
            p.threshold = threshold;
            const std::vector<uint64_t> want = PlainCorners(c.img, p);
            ASSERT_GT(want.size(), 5u) << c.name << " threshold " << threshold;
            ExpectKernelsGive(c.img.px.data(), c.img.w, c.img.h, c.img.w, p, want,
                              std::string(c.name) + " threshold " + std::to_string(threshold));
        }
    }
}

// Frames from the smallest the detector takes up to a few vectors wide, with
// and without smoothing, rows padded and the first pixel one byte off: the
// vector kernels run whole groups past the last column and smooth into a ring
// of rows, the plain computation does neither, and the corners must agree.
TEST(FpxDetector, SmallAndOddFramesMatchThePlainComputation)
{
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{7, 7}, {8, 9}, {9, 8}, {15, 7}, {17, 11}, {18, 18}, {19, 7}, {33, 21}, {47, 9}, {64, 13}, {71, 30}};
    size_t corners = 0;
    for (const Size &sz : sizes) {
        orbtest::Gray g = Flat(sz.w, sz.h, 0);
        std::mt19937 rng(static_cast<uint32_t>(31 * sz.w + sz.h));
        for (uint8_t &v : g.px) {
            v = static_cast<uint8_t>(rng() % 256);
        }
        for (bool smooth : {true, false}) {
            for (int pad : {0, 5}) {
                eva::FpxParams p;
                p.preSmooth = smooth;
                p.suppressRadius = 0;
                p.zonesX = p.zonesY = 1;
                p.threshold = smooth ? 1000 : 100000;
                const std::vector<uint64_t> want = PlainCorners(g, p);
                corners += want.size();
                const uint32_t stride = static_cast<uint32_t>(sz.w + pad);
                std::vector<uint8_t> buf(1 + static_cast<size_t>(stride) * sz.h, 0xA5);
                for (int y = 0; y < sz.h; y++) {
                    std::memcpy(&buf[1 + static_cast<size_t>(y) * stride], &g.px[static_cast<size_t>(y) * sz.w], sz.w);
                }
                ExpectKernelsGive(buf.data() + 1, sz.w, sz.h, stride, p, want,
                                  std::to_string(sz.w) + "x" + std::to_string(sz.h) +
                                      (smooth ? " smoothed" : " unsmoothed") + " pad " + std::to_string(pad));
            }
        }
    }
    EXPECT_GT(corners, 100u);  // the frames do hold corners to compare
}

// Thresholds at both ends and around the score's knee at 2^31 (above it the
// stored score is compressed, so a tensor whose raw score clears the threshold
// can still store a score at or below it), on frames whose corners reach the
// top of the score range, on a flat frame and on a single straight edge: every
// build must give the corners of the plain computation.
TEST(FpxDetector, ThresholdExtremesMatchThePlainComputation)
{
    struct Case {
        const char *name;
        orbtest::Gray img;
        bool smooth;
        bool corners;  // whether the frame has corners at a low threshold
    };
    // Full-contrast blocks of several sizes on black: the strongest tensors the
    // default taps can give, and many scores on both sides of the knee.
    orbtest::Gray blocks = Flat(157, 91, 0);
    for (int y = 0; y < blocks.h; y++) {
        for (int x = 0; x < blocks.w; x++) {
            const bool on = ((x / 9) + (y / 7)) % 3 == 0 || ((x / 17) % 2 == 1 && (y / 13) % 2 == 0);
            blocks.px[static_cast<size_t>(y) * blocks.w + x] = on ? static_cast<uint8_t>(255 - (x % 5) * 20) : 0;
        }
    }
    orbtest::Gray edge = Flat(77, 41, 20);
    for (int y = 0; y < edge.h; y++) {
        for (int x = 40; x < edge.w; x++) {
            edge.px[static_cast<size_t>(y) * edge.w + x] = 230;
        }
    }
    const std::vector<Case> cases = {{"blocks", blocks, true, true},
                                     {"blocks, unsmoothed", blocks, false, true},
                                     {"flat", Flat(64, 40, 128), true, false},
                                     {"edge", edge, false, false},
                                     {"edge, smoothed", edge, true, false}};
    const uint32_t thresholds[] = {0u,          1u,          1025000u,    0x7FFFFFFFu, 0x80000000u,
                                   0x80001234u, 0x80400000u, 0xB0000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    bool aboveKnee = false;
    for (const Case &c : cases) {
        for (uint32_t threshold : thresholds) {
            eva::FpxParams p;
            p.preSmooth = c.smooth;
            p.suppressRadius = 0;
            p.zonesX = p.zonesY = 1;
            p.threshold = threshold;
            const std::vector<uint64_t> want = PlainCorners(c.img, p);
            if (threshold == 1025000u) {
                EXPECT_EQ(!want.empty(), c.corners) << c.name;
            }
            if (threshold == 0x80400000u && !want.empty()) {
                aboveKnee = true;
            }
            ExpectKernelsGive(c.img.px.data(), c.img.w, c.img.h, c.img.w, p, want,
                              std::string(c.name) + " threshold " + std::to_string(threshold));
        }
    }
    EXPECT_TRUE(aboveKnee);  // some corners do lie above the knee
}

// Frames that are flat but for a few small squares of random size and
// contrast around the columns 512 and 1024, where one 64-bit word of the
// per-row group masks ends and the next begins, with thresholds from low to
// just below the strongest scores (then only a few pixels score at all): the
// vector build skips the 5-maxima of groups without scores beside them, and
// the corners must still be those of the plain computation. Also beside a
// textured left part, so that rows switch between the plain and the skipping
// passes. Each frame has its own seed; a few of them (22, 104, 108) catch a
// 5-maximum left out next to a word boundary.
TEST(FpxDetector, SparseRowsAcrossMaskWordsMatchThePlainComputation)
{
    size_t compared = 0;
    for (int frame = 0; frame < 120; frame++) {
        std::mt19937 rng(static_cast<uint32_t>(frame));
        const int w = frame % 3 == 2 ? 1060 : 560, h = 20;
        orbtest::Gray g = Flat(w, h, 40);
        if (frame % 4 == 3) {
            for (int y = 0; y < h; y++) {
                for (int x = 0; x < 400; x++) {
                    g.px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(rng() % 256);
                }
            }
        }
        for (int k = 0; k < 6; k++) {
            const int x0 = (k % 2 == 1 && w > 1024 ? 1024 : 512) - 10 + static_cast<int>(rng() % 20);
            const int y0 = 3 + static_cast<int>(rng() % 11);
            const int sw = 2 + static_cast<int>(rng() % 6), sh = 2 + static_cast<int>(rng() % 6);
            const uint8_t v = static_cast<uint8_t>(90 + rng() % 166);
            for (int y = y0; y < std::min(h, y0 + sh); y++) {
                for (int x = x0; x < x0 + sw; x++) {
                    g.px[static_cast<size_t>(y) * w + x] = v;
                }
            }
        }
        for (bool smooth : {true, false}) {
            eva::FpxParams p;
            p.preSmooth = smooth;
            p.suppressRadius = 0;
            p.zonesX = p.zonesY = 1;
            p.threshold = 1000;
            const std::vector<uint64_t> all = PlainCorners(g, p);
            ASSERT_FALSE(all.empty());
            const uint32_t top = static_cast<uint32_t>(all.front() >> 32);
            for (uint32_t threshold : {1000u, top / 64, top / 8, top / 2, top - top / 16}) {
                p.threshold = threshold;
                const std::vector<uint64_t> want = PlainCorners(g, p);
                compared += want.size();
                ExpectKernelsGive(g.px.data(), w, h, w, p, want,
                                  "frame " + std::to_string(frame) + (smooth ? " smoothed" : " unsmoothed") +
                                      " threshold " + std::to_string(threshold));
            }
        }
    }
    EXPECT_GT(compared, 500u);  // the frames do hold corners to compare
}

// A frame with more local maxima than the candidate buffer first holds: the
// detector grows it and scans again, and reports the same strongest corners as
// with a buffer that was large enough from the start.
TEST(FpxDetector, ManyCandidatesGrowTheBuffer)
{
    orbtest::Gray noise = Flat(640, 480, 0);
    std::mt19937 rng(23);
    for (uint8_t &v : noise.px) {
        v = static_cast<uint8_t>(rng() % 256);
    }
    eva::FpxParams p;
    p.preSmooth = false;
    p.suppressRadius = 0;
    p.threshold = 1000;
    const std::vector<uint64_t> want = PlainCorners(noise, p);
    ASSERT_GT(want.size(), 4096u);  // beyond the 4096 keys the buffer first holds
    eva::FpxScratch scratch;
    std::vector<uint64_t> got(1024);
    const uint32_t n = eva::FpxDetect(noise.px.data(), 640, 480, 640, p, scratch, got.data(), 1024);
    ASSERT_EQ(n, 1024u);
    // The zone quota (256 per zone) picks among them strongest first.
    std::vector<uint64_t> expect;
    uint32_t zone[4] = {0, 0, 0, 0};
    for (uint64_t k : want) {
        const uint32_t x = k & 0xFFFF, y = (k >> 16) & 0xFFFF;
        uint32_t &zc = zone[(x * 2 / 640) + (y * 2 / 480) * 2];
        if (zc < 256 && expect.size() < 1024) {
            zc++;
            expect.push_back(k);
        }
    }
    EXPECT_EQ(got, expect);
}

// Suppression looks at every stronger local maximum, reported or not, so that
// what a view reports near a structure does not depend on the order in which
// the rest of the frame was taken.
TEST(FpxSelect, StrongerNeighbourSuppressesEvenWhenItselfSuppressed)
{
    auto key = [](uint32_t x, uint32_t y, uint32_t score) {
        return (static_cast<uint64_t>(score) << 32) | (0xFFFFFFFFu - ((y << 16) | x));
    };
    auto entry = [](uint32_t x, uint32_t y, uint32_t score) {
        return static_cast<uint64_t>(x) | (static_cast<uint64_t>(y) << 16) | (static_cast<uint64_t>(score) << 32);
    };
    struct Case {
        const char *name;
        std::vector<uint64_t> keys;  // strongest first, raster order among equals
        std::vector<uint64_t> want;
    };
    const std::vector<Case> cases = {
        // a > b > c in a row 5 px apart: b falls to a, c to b although b is not
        // reported; d is far from all.
        {"chain", {key(100, 100, 900), key(105, 100, 800), key(110, 100, 700), key(300, 300, 100)},
         {entry(100, 100, 900), entry(300, 300, 100)}},
        // The radius is a Chebyshev distance: 6 falls, 7 stays.
        {"radius", {key(100, 100, 900), key(106, 94, 800), key(93, 107, 700)},
         {entry(100, 100, 900), entry(93, 107, 700)}},
        // Equal scores do not suppress each other.
        {"tie", {key(200, 200, 500), key(203, 200, 500)}, {entry(200, 200, 500), entry(203, 200, 500)}},
        // Neighbours across a cell boundary of the lookup grid (cells of 7).
        {"cells", {key(13, 13, 900), key(14, 14, 800), key(20, 9, 700), key(21, 21, 600)},
         {entry(13, 13, 900), entry(21, 21, 600)}},
    };
    eva::FpxParams p;
    ASSERT_EQ(p.suppressRadius, 6u);
    for (const Case &c : cases) {
        eva::FpxScratch scratch;
        std::vector<uint64_t> out(16);
        const uint32_t n = eva::FpxSelect(c.keys.data(), c.keys.size(), 640, 480, p, scratch, out.data(), 16);
        out.resize(n);
        EXPECT_EQ(out, c.want) << c.name;
    }
}

// The selection keeps per-column and per-row lookups in the scratch between
// calls: a scratch that served other frame sizes, zones and radii must select
// exactly what a fresh one does.
TEST(FpxSelect, ReusedScratchSelectsAsAFreshOne)
{
    struct Geometry {
        uint32_t w, h, zonesX, zonesY, radius;
    };
    const Geometry runs[] = {{640, 480, 2, 2, 6}, {320, 240, 2, 2, 6}, {320, 240, 3, 1, 6}, {320, 240, 3, 1, 2},
                             {641, 479, 4, 3, 9}, {640, 480, 2, 2, 6}, {97, 61, 1, 1, 0}, {640, 480, 2, 2, 6}};
    eva::FpxScratch reused;
    std::mt19937 rng(41);
    for (const Geometry &g : runs) {
        // Keys strongest first, raster order among equal scores (few distinct
        // scores, so ties are common).
        std::vector<uint64_t> keys;
        for (int i = 0; i < 3000; i++) {
            const uint32_t x = rng() % g.w, y = rng() % g.h, score = 1000 + rng() % 64;
            keys.push_back((static_cast<uint64_t>(score) << 32) | (0xFFFFFFFFu - ((y << 16) | x)));
        }
        std::sort(keys.begin(), keys.end(), [](uint64_t a, uint64_t b) { return a > b; });
        eva::FpxParams p;
        p.zonesX = g.zonesX;
        p.zonesY = g.zonesY;
        p.suppressRadius = g.radius;
        eva::FpxScratch fresh;
        std::vector<uint64_t> a(256), b(256);
        const uint32_t na = eva::FpxSelect(keys.data(), keys.size(), g.w, g.h, p, fresh, a.data(), 256);
        const uint32_t nb = eva::FpxSelect(keys.data(), keys.size(), g.w, g.h, p, reused, b.data(), 256);
        a.resize(na);
        b.resize(nb);
        EXPECT_GT(na, 0u);
        EXPECT_EQ(a, b) << g.w << "x" << g.h << " zones " << g.zonesX << "x" << g.zonesY << " radius " << g.radius;
    }
}

TEST(FpxScore, EdgesAndFlatScoreZeroCornersAboveThreshold)
{
    EXPECT_EQ(eva::FpxScore(0, 0, 0), 0u);
    EXPECT_EQ(eva::FpxScore(100000, 0, 0), 0u);          // pure edge
    EXPECT_EQ(eva::FpxScore(50000, 50000, 50000), 0u);   // diagonal edge
    EXPECT_GT(eva::FpxScore(8000, 8000, 0), 1000000u);   // balanced corner
    // Order survives the compression above 2^31 and saturates at the top.
    EXPECT_LT(eva::FpxScore(60000, 60000, 0), eva::FpxScore(80000, 80000, 0));
    EXPECT_LT(eva::FpxScore(400000, 400000, 0), eva::FpxScore(500000, 500000, 0));
    EXPECT_EQ(eva::FpxScore(1000000, 1000000, 0), 0xFFFFFFFFu);  // the largest tensor 8-bit frames give
}

// ---- configuration and arguments --------------------------------------------

TEST(FpxConfig, UnknownNamesAndBadListsFail)
{
    evaConfig e[2] = {};
    evaConfigList list{2, e};
    const char *const good[] = {FPX_FCONFIG_THRESHOLD, FPX_ICONFIG_ZONE_DIM};
    EXPECT_EQ(evaFpxQueryConfigIndices(good, &list), 0);
    EXPECT_NE(e[0].nIndex, e[1].nIndex);
    const char *const unknown[] = {FPX_FCONFIG_THRESHOLD, "FPX_FCONFIG_NO_SUCH"};
    EXPECT_EQ(evaFpxQueryConfigIndices(unknown, &list), EVA_ERROR_NOT_FOUND);
    const char *const withNull[] = {FPX_FCONFIG_THRESHOLD, nullptr};
    EXPECT_EQ(evaFpxQueryConfigIndices(withNull, &list), EVA_ERROR_NOT_FOUND);
    EXPECT_NE(evaFpxQueryConfigIndices(nullptr, &list), 0);
    EXPECT_NE(evaFpxQueryConfigIndices(good, nullptr), 0);
    evaConfigList noEntries{2, nullptr};
    EXPECT_NE(evaFpxQueryConfigIndices(good, &noEntries), 0);
}

TEST(FpxConfig, FrameValuesMissingOrMeaninglessFail)
{
    Fpx f(64, 48);
    ASSERT_TRUE(f.ok);
    orbtest::Gray g = Flat(64, 48, 10);
    std::vector<Corner> c;
    ASSERT_EQ(f.Run(g, c), 0);
    static const int32_t negative[3] = {-1, 2, 1};
    static const int32_t zero[3] = {0, 0, 0};
    static const int32_t huge[3] = {255, 255, 255};
    struct Case {
        const char *name;
        int entry;  // -1: drop the entry by leaving its index unresolved
        void (*apply)(evaConfig &);
    };
    const Case cases[] = {
        {"threshold missing", 4, [](evaConfig &e) { e.nIndex = EVA_CONFIG_INDEX_UNSET; }},
        {"gradient taps null", 0, [](evaConfig &e) { e.uValue.ptr = nullptr; }},
        {"negative tap", 1, [](evaConfig &e) { e.uValue.ptr = const_cast<int32_t *>(negative); }},
        {"zero window", 3, [](evaConfig &e) { e.uValue.ptr = const_cast<int32_t *>(zero); }},
        {"overflowing taps", 0, [](evaConfig &e) { e.uValue.ptr = const_cast<int32_t *>(huge); }},
        {"stereo", 5, [](evaConfig &e) { e.uValue.u32 = 1; }},
        {"shift too large", 2, [](evaConfig &e) { e.uValue.u32 = 40; }},
        {"init entry in frame list", 6, [](evaConfig &e) { e.nIndex = 0x100; }},
    };
    for (const Case &k : cases) {
        f.ResetFrameConfig();
        k.apply(f.frame[k.entry]);
        EXPECT_NE(f.Run(g, c), 0) << k.name;
    }
    f.ResetFrameConfig();
    EXPECT_EQ(f.Run(g, c), 0);
}

TEST(FpxConfig, InitRejectsMissingValues)
{
    evaSession s = evaCreateSession(nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    evaImageInfo info{};
    ASSERT_EQ(evaQueryImageInfo(EVA_COLORFORMAT_GRAY_8BIT, 64, 48, &info), 0);
    evaFpxZoneDim zones{2, 2};
    const char *const names[] = {FPX_ICONFIG_ACTUAL_FPS, FPX_ICONFIG_OPERATIONAL_FPS, FPX_ICONFIG_IMAGE_INFO,
                                 FPX_ICONFIG_ZONE_MODE, FPX_ICONFIG_ZONE_DIM};
    auto make = [&](evaConfig e[5]) {
        evaConfigList list{5, e};
        ASSERT_EQ(evaFpxQueryConfigIndices(names, &list), 0);
        e[0].uValue.u32 = 30;
        e[1].uValue.u32 = 30;
        e[2].uValue.ptr = &info;
        e[3].uValue.u32 = 0;
        e[4].uValue.ptr = &zones;
    };
    for (int drop = -1; drop < 5; drop++) {
        evaConfig e[5] = {};
        make(e);
        evaConfig kept[5];
        uint32_t count = 0;
        for (int i = 0; i < 5; i++) {
            if (i != drop) {
                kept[count++] = e[i];
            }
        }
        evaConfigList list{count, kept};
        evaFpxOutBuffReq req{};
        evaHandle h = evaInitFpx(s, &list, &req, nullptr, nullptr);
        if (drop < 0) {
            ASSERT_NE(h, nullptr);
            EXPECT_GT(req.nFpxOutputSize, 0u);
            EXPECT_EQ(evaDeInitFpx(h), 0);
        } else {
            EXPECT_EQ(h, nullptr) << "entry " << drop << " missing";
        }
    }
    evaConfig e[5] = {};
    make(e);
    e[3].uValue.u32 = 7;  // no such zone mode
    evaConfigList list{5, e};
    evaFpxOutBuffReq req{};
    EXPECT_EQ(evaInitFpx(s, &list, &req, nullptr, nullptr), nullptr);
    EXPECT_EQ(evaInitFpx(nullptr, &list, &req, nullptr, nullptr), nullptr);
    EXPECT_EQ(evaDeleteSession(s), 0);
}

TEST(FpxSync, RefusesFramesThatDoNotFitAndStaysInsideTheOutput)
{
    Fpx f(64, 48, 1, 1, 3 * 8);  // output room for three corners only
    ASSERT_TRUE(f.ok);
    orbtest::Gray g = Flat(64, 48, 50);
    for (int y = 10; y < 40; y += 10) {
        for (int x = 8; x < 60; x += 12) {
            for (int k = 0; k < 5; k++) {
                for (int j = 0; j < 5; j++) {
                    g.px[(y + k) * 64 + x + j] = 220;
                }
            }
        }
    }
    std::vector<Corner> c;
    ASSERT_EQ(f.Run(g, c), 0);
    EXPECT_EQ(c.size(), 3u);

    // A frame record claiming a larger geometry than the extractor's.
    evaImage big = f.image;
    big.sImageInfo.nWidth = 640;
    big.sImageInfo.nHeight = 480;
    EXPECT_EQ(evaFpx_Sync(f.fpx, &big, &f.out, &f.frameList), EVA_ERROR_BAD_PARAM);
    // A buffer too small for the geometry.
    evaMem *small = nullptr;
    ASSERT_EQ(evaMemAlloc(f.session, 64 * 10, 0, &small), 0);
    evaImage shortImage = f.image;
    shortImage.pBuffer = small;
    EXPECT_EQ(evaFpx_Sync(f.fpx, &shortImage, &f.out, &f.frameList), EVA_ERROR_BAD_PARAM);
    EXPECT_EQ(evaMemFree(f.session, small), 0);
    evaImage noBuffer = f.image;
    noBuffer.pBuffer = nullptr;
    EXPECT_NE(evaFpx_Sync(f.fpx, &noBuffer, &f.out, &f.frameList), 0);
    evaFpxOutput noOut{};
    EXPECT_NE(evaFpx_Sync(f.fpx, &f.image, &noOut, &f.frameList), 0);
    EXPECT_NE(evaFpx_Sync(f.fpx, nullptr, &f.out, &f.frameList), 0);
    EXPECT_NE(evaFpx_Sync(f.fpx, &f.image, &f.out, nullptr), 0);
    int notAHandle = 0;
    EXPECT_NE(evaFpx_Sync(&notAHandle, &f.image, &f.out, &f.frameList), 0);
}

TEST(FpxSync, NeedsAStartedSession)
{
    Fpx f(64, 48);
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(evaStopSession(f.session), 0);
    orbtest::Gray g = Flat(64, 48, 50);
    std::vector<Corner> c;
    EXPECT_EQ(f.Run(g, c), EVA_ERROR_BAD_STATE);
    ASSERT_EQ(evaStartSession(f.session), 0);
    EXPECT_EQ(f.Run(g, c), 0);
}

// ---- session and memory ------------------------------------------------------

TEST(EvaCore, ImageInfoAndMemory)
{
    evaImageInfo info{};
    ASSERT_EQ(evaQueryImageInfo(EVA_COLORFORMAT_GRAY_8BIT, 640, 480, &info), 0);
    EXPECT_EQ(info.nWidth, 640u);
    EXPECT_EQ(info.nHeight, 480u);
    EXPECT_EQ(info.nTotalSize, 640u * 480u);
    ASSERT_EQ(evaQueryImageInfo(EVA_COLORFORMAT_NV12, 640, 480, &info), 0);
    EXPECT_EQ(info.nTotalSize, 640u * 480u * 3u / 2u);
    EXPECT_NE(evaQueryImageInfo(7, 640, 480, &info), 0);
    EXPECT_NE(evaQueryImageInfo(EVA_COLORFORMAT_GRAY_8BIT, 0, 480, &info), 0);
    EXPECT_NE(evaQueryImageInfo(EVA_COLORFORMAT_GRAY_8BIT, 640, 480, nullptr), 0);

    evaSession a = evaCreateSession(nullptr, nullptr, nullptr);
    evaSession b = evaCreateSession(nullptr, nullptr, nullptr);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    evaMem *m = nullptr;
    ASSERT_EQ(evaMemAlloc(a, 1000, 0, &m), 0);
    EXPECT_EQ(m->nSize, 1000u);
    ASSERT_NE(m->pAddress, nullptr);
    EXPECT_EQ(static_cast<const uint8_t *>(m->pAddress)[999], 0);
    EXPECT_NE(evaMemFree(b, m), 0);  // not b's memory
    EXPECT_EQ(evaMemFree(a, m), 0);
    EXPECT_NE(evaMemFree(a, m), 0);  // already freed
    EXPECT_NE(evaMemAlloc(a, 0, 0, &m), 0);
    EXPECT_NE(evaStopSession(a), 0);  // never started
    EXPECT_EQ(evaStartSession(a), 0);
    EXPECT_NE(evaStartSession(a), 0);
    EXPECT_EQ(evaStopSession(a), 0);
    ASSERT_EQ(evaMemAlloc(a, 64, 0, &m), 0);  // left for the session to release
    EXPECT_EQ(evaDeleteSession(a), 0);
    EXPECT_NE(evaDeleteSession(a), 0);
    EXPECT_EQ(evaDeleteSession(b), 0);
}

TEST(EvaCore, FaultPointsFailTheirCall)
{
    struct Case {
        const char *faults;
        bool (*call)();
    };
    const Case cases[] = {
        {"evaCreateSession:1", [] { return evaCreateSession(nullptr, nullptr, nullptr) == nullptr; }},
        {"evaQueryImageInfo:1",
         [] {
             evaImageInfo i{};
             return evaQueryImageInfo(0, 8, 8, &i) != 0;
         }},
        {"evaFpxQueryConfigIndices:1",
         [] {
             evaConfig e{};
             evaConfigList l{1, &e};
             const char *const n[] = {FPX_FCONFIG_THRESHOLD};
             return evaFpxQueryConfigIndices(n, &l) != 0;
         }},
    };
    for (const Case &c : cases) {
        qomod_fault_configure(c.faults);
        EXPECT_TRUE(c.call()) << c.faults;
        qomod_fault_configure("");
    }
}

} // namespace
