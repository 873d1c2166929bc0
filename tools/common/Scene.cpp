/*
 * Renders synthetic video of a textured plane with moving rectangular objects and computes the
 * matching true boxes and velocities. Init must run first: it builds the world image, the object
 * textures and the camera shake, and moves the objects into world coordinates. Render maps each
 * output pixel to the world and samples it there, while Truth maps object corners back with the
 * inverse matrix. Both take the camera from CameraToWorld, which keeps picture and truth in
 * agreement. Random values come from seeded generators, and each frame depends only on its index,
 * so frames can be rendered in any order.
 */
#include "Scene.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "VideoSource.h"

namespace qomod_tools {

// Small deterministic generator (same sequence on every platform).
struct Rng {
    uint64_t s;
    // An xorshift state of zero would stay zero for good; the added constant keeps seed 0 away
    // from it.
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 0x1234567ULL) {}
    uint32_t Next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
    // Uses 24 bits, so the result is a multiple of 1/2^24, at least 0 and below 1.
    double Uniform() { return (Next() & 0xFFFFFF) / double(0x1000000); }
    double Range(double a, double b) { return a + (b - a) * Uniform(); }
    // Box-Muller transform: two uniform draws per call make one normal value with mean 0 and
    // deviation 1. The lower bound on u1 avoids log(0).
    double Gauss()
    {
        double u1 = std::max(1e-12, Uniform()), u2 = Uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

namespace {

// Side of the square texture made for each object; sampling stretches it to the object's real
// size.
constexpr int kObjTex = 64;

uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(v)))); }

// The same inputs give the same value, so noise can be looked up at any position without a stored
// table.
uint32_t Hash(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t h = a * 0x27d4eb2dU ^ (b + 0x9e3779b9U + (a << 6) + (a >> 2));
    h ^= c * 0x85ebca6bU;
    h ^= h >> 15;
    h *= 0x2c1b3c6dU;
    h ^= h >> 12;
    h *= 0x297a2d39U;
    h ^= h >> 15;
    return h;
}

// Smooth value noise: the lattice values of one scale, bilinearly interpolated.
double ValueNoise(int x, int y, int scale, uint32_t seed)
{
    // For x = 40 and scale 32 this is lattice cell 1, a quarter of the way across. Coordinates
    // must not be negative, since % would then give a negative fraction.
    const int gx = x / scale, gy = y / scale;
    const double fx = double(x % scale) / scale, fy = double(y % scale) / scale;
    auto at = [&](int i, int j) { return (Hash(gx + i, gy + j, seed) & 0xFF) / 255.0; };
    // The curve is flat at both ends of a cell, which hides creases along the lattice lines. The
    // fraction 0.25 becomes about 0.156.
    const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    return (at(0, 0) * (1 - sx) + at(1, 0) * sx) * (1 - sy) + (at(0, 1) * (1 - sx) + at(1, 1) * sx) * sy;
}

// A plane like a natural scene: smooth shading at three scales with a little
// fine grain.
uint8_t ProceduralLuma(int x, int y, uint32_t seed)
{
    // The terms add up to values between 36 and 238, so the plane does not reach black or white.
    double v = 40 + 110 * ValueNoise(x, y, 128, seed) + 60 * ValueNoise(x, y, 32, seed + 1) +
               25 * ValueNoise(x, y, 8, seed + 2) + (static_cast<int>(Hash(x, y, seed + 7) & 0x07) - 4);
    return Clamp8(v);
}

} // namespace

// Keep in step with the names tested in ScenePreset; the two lists are separate.
std::vector<std::string> ScenePresetNames()
{
    return {"pan", "shake", "zoom", "rotate", "static", "fast", "crowd", "empty"};
}

// p is written only when the name is known, so a failed call leaves the caller's settings alone.
bool ScenePreset(const std::string &name, SceneParams &p)
{
    SceneParams base;
    base.name = name;
    // Objects placed around the initial view (world origin at the view's
    // top-left after the margin below).
    // On-screen velocities; with the pans below every object moves at least
    // 3 px/frame against the background, above the detector's floor (a flow
    // of 1.12 half-resolution pixels, 2.24 px/frame).
    const std::vector<SceneObject> three = {
        {180, 260, 3.5, -1.0, 70, 56},
        {420, 140, -6.0, 1.5, 56, 56},
        {300, 360, 5.0, 0.0, 48, 40},
    };
    if (name == "pan") {
        base.objects = three;
    } else if (name == "shake") {
        base.panX = 0.5;
        base.panY = 0.0;
        base.shake = 4.0;
        base.objects = {three[0], three[1]};
    } else if (name == "zoom") {
        base.panX = 1.0;
        base.panY = 0.5;
        base.zoomPerFrame = 0.0015;
        base.objects = {three[1], three[2]};
    } else if (name == "rotate") {
        base.panX = 1.0;
        base.panY = 0.0;
        base.rotationDegPerFrame = 0.08;
        base.objects = {three[0], three[2]};
    } else if (name == "static") {
        base.panX = base.panY = 0.0;
        base.shake = 0.0;
        base.objects = three;
    } else if (name == "fast") {
        base.panX = 6.0;
        base.panY = 2.0;
        base.objects = {{150, 200, 8.0, 2.0, 64, 64}, {450, 300, -6.0, -2.0, 72, 50}};
    } else if (name == "crowd") {
        base.objects = {{100, 100, 2.0, 1.0, 40, 40}, {520, 120, -6.0, 1.5, 48, 36}, {140, 380, 3.0, -1.0, 56, 44},
                        {480, 380, -6.0, -3.0, 44, 52}, {320, 240, 4.0, 0.0, 36, 36}};
    } else if (name == "empty") {
        base.objects.clear();
    } else {
        return false;
    }
    // Preset velocities are on-screen motions: on the plane the objects also
    // follow the camera's pan, so they stay in view.
    for (auto &o : base.objects) {
        // In "fast" the first object has 8 on screen and the pan is 6, so it travels 14 pixels per
        // frame on the plane.
        o.vx += base.panX;
        o.vy += base.panY;
    }
    p = base;
    return true;
}

bool SceneRenderer::Init(const SceneParams &params, std::string &error)
{
    mP = params;
    // CameraToWorld repeats this number, and the two must be equal or objects and views would be
    // offset against each other.
    const int margin = 160;
    // The world covers every view of the clip: pan and zoom-out room.
    mWorldW = mP.width + 2 * margin + static_cast<int>(std::fabs(mP.panX) * mP.frames) + 64;
    mWorldH = mP.height + 2 * margin + static_cast<int>(std::fabs(mP.panY) * mP.frames) + 64;
    mWorldY.assign(static_cast<size_t>(mWorldW) * mWorldH, 0);
    // World chroma is kept at full resolution, so one index serves all three planes. 128 is
    // neutral.
    mWorldU.assign(mWorldY.size(), 128);
    mWorldV.assign(mWorldY.size(), 128);
    Rng rng(mP.seed);

    std::unique_ptr<FrameSource> photo;
    Nv12Frame img;
    if (!mP.backgroundPath.empty()) {
        photo = OpenSource(mP.backgroundPath, SourceOptions{}, error);
        if (!photo || !photo->Next(img, error)) {
            // Next can return false without a message, so one is supplied here.
            if (error.empty()) {
                error = "no image in " + mP.backgroundPath;
            }
            return false;
        }
    }
    for (int y = 0; y < mWorldH; ++y) {
        for (int x = 0; x < mWorldW; ++x) {
            const size_t i = static_cast<size_t>(y) * mWorldW + x;
            if (photo) {
                // Mirror-tile the photo over the world.
                int px = x % (2 * img.width), py = y % (2 * img.height);
                // Past the edge the index runs backwards: with a width of 100, column 100 reads 99
                // and column 199 reads 0, which leaves no seam between tiles.
                if (px >= img.width) px = 2 * img.width - 1 - px;
                if (py >= img.height) py = 2 * img.height - 1 - py;
                mWorldY[i] = img.Luma()[static_cast<size_t>(py) * img.width + px];
                const uint8_t *uv = img.Chroma() + static_cast<size_t>(py / 2) * img.width + (px & ~1);
                mWorldU[i] = uv[0];
                mWorldV[i] = uv[1];
            } else {
                mWorldY[i] = ProceduralLuma(x, y, mP.seed);
                // One tint per 96x96 tile, between 112 and 143, so colours stay close to grey.
                mWorldU[i] = static_cast<uint8_t>(112 + (Hash(x / 96, y / 96, 11) & 0x1F));
                mWorldV[i] = static_cast<uint8_t>(112 + (Hash(x / 96, y / 96, 13) & 0x1F));
            }
        }
    }
    if (!photo) {
        // The shapes draw from the same generator as the objects below. With a photo these draws
        // are skipped, so one seed gives different objects with and without it.
        AddShapes(rng);
    }
    // Object positions are given in the first view's image coordinates.
    const double startX = margin + (mP.panX < 0 ? std::fabs(mP.panX) * mP.frames : 0);
    // For a pan of -2 over 100 frames the view starts 200 pixels further in and moves back to the
    // margin.
    const double startY = margin + (mP.panY < 0 ? std::fabs(mP.panY) * mP.frames : 0);
    // Changes this object's own copy of the parameters. From here on x0 and y0 are world
    // coordinates, as SampleWorld and Truth expect.
    for (auto &o : mP.objects) {
        o.x0 += startX;
        o.y0 += startY;
    }
    mObjY.clear();
    mObjU.clear();
    mObjV.clear();
    for (size_t k = 0; k < mP.objects.size(); ++k) {
        // Blotches at two scales with a few diagonal bands, like clothing or a
        // car body: structure along both axes (flow sees motion in x and y),
        // without a corner at every pixel.
        std::vector<uint8_t> tex(kObjTex * kObjTex);
        // Dark or bright against the mid-grey plane, as most objects are.
        const double base = (rng.Next() & 1) ? rng.Range(30, 80) : rng.Range(170, 225);
        const double contrast = rng.Range(40, 70);
        const int stripe = 10 + static_cast<int>(rng.Next() % 12);
        // Mixes in the index so that each object gets its own pattern.
        const uint32_t texSeed = mP.seed * 31u + static_cast<uint32_t>(k) * 977u;
        for (int y = 0; y < kObjTex; ++y) {
            for (int x = 0; x < kObjTex; ++x) {
                double v = base + contrast * ((ValueNoise(x, y, 16, texSeed) - 0.5) +
                                              (ValueNoise(x, y, 6, texSeed + 1) - 0.5));
                // Inverts every third diagonal band: with stripe 10, the sums x + y of 10 to 19
                // and 40 to 49 are flipped.
                if (((x + y) / stripe) % 3 == 1) {
                    v = 255 - v;
                }
                tex[y * kObjTex + x] = Clamp8(v + (static_cast<int>(Hash(x, y, 97 + k) & 0x07) - 4));
            }
        }
        mObjY.push_back(std::move(tex));
        mObjU.push_back(static_cast<uint8_t>(rng.Range(60, 200)));
        mObjV.push_back(static_cast<uint8_t>(rng.Range(60, 200)));
    }
    // One entry more than there are frames, so the index t = frames is valid as well.
    mShakeX.resize(mP.frames + 1);
    mShakeY.resize(mP.frames + 1);
    for (int t = 0; t <= mP.frames; ++t) {
        mShakeX[t] = mP.shake * rng.Range(-1, 1);
        mShakeY[t] = mP.shake * rng.Range(-1, 1);
    }
    // Pixel noise has its own seed, so Render does not depend on how many values were drawn during
    // setup.
    mNoiseSeed = mP.seed * 7919u + 17u;
    error.clear();
    return true;
}

// Places about one shape per 6000 world pixels; a world of 1000x800 gets 133. Later shapes cover
// earlier ones, and parts beyond the world's edge are cut off.
void SceneRenderer::AddShapes(Rng &rng)
{
    // Sharp-edged rectangles and discs give the plane its corners, as walls,
    // windows and signs do in a real scene.
    const int count = mWorldW * mWorldH / 6000;
    for (int n = 0; n < count; ++n) {
        const int cx = static_cast<int>(rng.Range(0, mWorldW)), cy = static_cast<int>(rng.Range(0, mWorldH));
        const int rw = static_cast<int>(rng.Range(6, 40)), rh = static_cast<int>(rng.Range(6, 40));
        const bool disc = (rng.Next() & 3) == 0;
        const uint8_t shade = static_cast<uint8_t>(rng.Range(10, 245));
        for (int y = std::max(0, cy - rh); y < std::min(mWorldH, cy + rh); ++y) {
            for (int x = std::max(0, cx - rw); x < std::min(mWorldW, cx + rw); ++x) {
                if (disc) {
                    // Offsets are scaled by the half-sizes, so unequal ones give an ellipse. Both
                    // are at least 6, so the division is defined.
                    const double dx = double(x - cx) / rw, dy = double(y - cy) / rh;
                    if (dx * dx + dy * dy > 1.0) {
                        continue;
                    }
                }
                const size_t i = static_cast<size_t>(y) * mWorldW + x;
                // Three parts shade to one part background lets the grain show through: 200 over
                // 100 gives 175.
                mWorldY[i] = static_cast<uint8_t>((shade * 3 + mWorldY[i]) / 4);
            }
        }
    }
}

// Builds the matrix, stored row by row, that takes an image point of frame t to the world. The
// image centre lands on (cx, cy), and rotation and zoom act around it.
SceneRenderer::Mat3 SceneRenderer::CameraToWorld(int t) const
{
    const int margin = 160;
    // Limits only the lookup in the shake tables; pan, zoom and rotation go on with the real t.
    const int tc = std::min(std::max(t, 0), mP.frames);
    // Pans that go negative start from the far side of the world.
    const double startX = margin + (mP.panX < 0 ? std::fabs(mP.panX) * mP.frames : 0) + mP.width / 2.0;
    const double startY = margin + (mP.panY < 0 ? std::fabs(mP.panY) * mP.frames : 0) + mP.height / 2.0;
    const double cx = startX + mP.panX * t + mShakeX[tc];
    const double cy = startY + mP.panY * t + mShakeY[tc];
    const double zoom = 1.0 + mP.zoomPerFrame * t;
    const double theta = mP.rotationDegPerFrame * t * 3.141592653589793 / 180.0;
    // Dividing by the zoom shrinks the area seen: at zoom 1.15 a view 640 pixels wide covers about
    // 557 world pixels.
    const double c = std::cos(theta) / zoom, s = std::sin(theta) / zoom;
    const double hx = mP.width / 2.0, hy = mP.height / 2.0;
    // world = centre + R * (p - half) / zoom
    Mat3 m{{c, -s, cx - c * hx + s * hy, s, c, cy - s * hx - c * hy, 0, 0, 1}};
    return m;
}

// Adjugate divided by the determinant. For a camera matrix the determinant is 1/zoom², so the zoom
// must not be zero.
SceneRenderer::Mat3 SceneRenderer::Invert(const Mat3 &a)
{
    const double *m = a.m;
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    Mat3 r{};
    r.m[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    r.m[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    r.m[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    r.m[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    r.m[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    r.m[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    r.m[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    r.m[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    r.m[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    return r;
}

// Full homogeneous transform. The inputs are copies, so the outputs may be the same variables.
void SceneRenderer::Apply(const Mat3 &h, double x, double y, double &ox, double &oy)
{
    const double w = h.m[6] * x + h.m[7] * y + h.m[8];
    ox = (h.m[0] * x + h.m[1] * y + h.m[2]) / w;
    oy = (h.m[3] * x + h.m[4] * y + h.m[5]) / w;
}

void SceneRenderer::SampleWorld(double wx, double wy, int t, uint8_t &y, uint8_t &u, uint8_t &v) const
{
    // Objects in front of the plane; the last one is on top.
    for (size_t k = mP.objects.size(); k-- > 0;) {
        const SceneObject &o = mP.objects[k];
        // World position at frame t, in a straight line from the start. Truth uses the same
        // formula, and the two must stay equal.
        const double ox = o.x0 + o.vx * t, oy = o.y0 + o.vy * t;
        if (wx >= ox && wx < ox + o.w && wy >= oy && wy < oy + o.h) {
            // Nearest texel: 35 pixels into an object 70 wide reads column 32. The minimum guards
            // the last column against rounding up to 64.
            const int tx = std::min(kObjTex - 1, static_cast<int>((wx - ox) / o.w * kObjTex));
            const int ty = std::min(kObjTex - 1, static_cast<int>((wy - oy) / o.h * kObjTex));
            y = mObjY[k][ty * kObjTex + tx];
            u = mObjU[k];
            v = mObjV[k];
            return;
        }
    }
    // Bilinear sample of the plane.
    wx = std::min(std::max(wx, 0.0), mWorldW - 1.001);
    // Leaves room for the neighbour at +1: in a world 100 high the limit is 98.999, so rows 98 and
    // 99 are read.
    wy = std::min(std::max(wy, 0.0), mWorldH - 1.001);
    const int x0 = static_cast<int>(wx), y0 = static_cast<int>(wy);
    const double fx = wx - x0, fy = wy - y0;
    const size_t i = static_cast<size_t>(y0) * mWorldW + x0;
    auto lerp = [&](const std::vector<uint8_t> &p) {
        return (p[i] * (1 - fx) + p[i + 1] * fx) * (1 - fy) + (p[i + mWorldW] * (1 - fx) + p[i + mWorldW + 1] * fx) * fy;
    };
    y = Clamp8(lerp(mWorldY));
    // Chroma is taken from the nearest lower pixel without interpolation.
    u = mWorldU[i];
    v = mWorldV[i];
}

void SceneRenderer::Render(int t, Nv12Frame &frame)
{
    frame.Allocate(mP.width, mP.height);
    const Mat3 h = CameraToWorld(t);
    double gain = 1.0;
    if (mP.brightnessFrame >= 0 && t >= mP.brightnessFrame) {
        // The gain ramps up over ten frames. With a target of 1.5 it is still 1.0 at
        // brightnessFrame, 1.25 five frames later and 1.5 from the tenth on. A negative
        // brightnessFrame turns it off.
        gain = 1.0 + (mP.brightnessGain - 1.0) * std::min(1.0, (t - mP.brightnessFrame) / 10.0);
    }
    // A fresh generator per frame, so the noise of frame t does not depend on which frames were
    // rendered before.
    Rng noise(mNoiseSeed + static_cast<uint64_t>(t) * 104729u);
    for (int y = 0; y < mP.height; ++y) {
        for (int x = 0; x < mP.width; ++x) {
            double wx, wy;
            // The half steps sample at pixel centres.
            Apply(h, x + 0.5, y + 0.5, wx, wy);
            uint8_t Y, U, V;
            SampleWorld(wx, wy, t, Y, U, V);
            const double n = mP.noiseSigma > 0 ? mP.noiseSigma * noise.Gauss() : 0.0;
            frame.Luma()[static_cast<size_t>(y) * mP.width + x] = Clamp8(Y * gain + n);
            // One chroma pair per 2x2 block, taken from its top-left pixel. Gain and noise change
            // luma only.
            if ((x & 1) == 0 && (y & 1) == 0) {
                uint8_t *uv = frame.Chroma() + static_cast<size_t>(y / 2) * mP.width + x;
                uv[0] = U;
                uv[1] = V;
            }
        }
    }
}

std::vector<Box> SceneRenderer::Truth(int t) const
{
    std::vector<Box> out;
    const Mat3 toImage = Invert(CameraToWorld(t));
    // Frame 0 has no predecessor and uses its own camera.
    const Mat3 toPrev = Invert(CameraToWorld(t > 0 ? t - 1 : 0));
    for (size_t k = 0; k < mP.objects.size(); ++k) {
        const SceneObject &o = mP.objects[k];
        const double ox = o.x0 + o.vx * t, oy = o.y0 + o.vy * t;
        double xs[4], ys[4];
        const double cx[4] = {ox, ox + o.w, ox + o.w, ox}, cy[4] = {oy, oy, oy + o.h, oy + o.h};
        // A rotated camera turns the rectangle, so all four corners are mapped and the box is the
        // upright rectangle around them.
        for (int i = 0; i < 4; ++i) {
            Apply(toImage, cx[i], cy[i], xs[i], ys[i]);
        }
        double x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
        double y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
        const double area = (x1 - x0) * (y1 - y0);
        double cx0 = std::max(0.0, x0), cx1 = std::min<double>(mP.width, x1);
        double cy0 = std::max(0.0, y0), cy1 = std::min<double>(mP.height, y1);
        // Skips objects outside the view or with too little of their box inside it. With
        // minVisible 0.5, a box 40 percent inside is left out. Covering by other objects is not
        // counted.
        if (cx1 <= cx0 || cy1 <= cy0 || area <= 0 || (cx1 - cx0) * (cy1 - cy0) < mP.minVisible * area) {
            continue;
        }
        Box b;
        // Based on the object's index, so an id stays the same when the object leaves the view and
        // returns.
        b.id = static_cast<int>(k) + 1;
        b.x = cx0;
        b.y = cy0;
        b.w = cx1 - cx0;
        b.h = cy1 - cy0;
        // Motion relative to the background, in the previous frame's image.
        double px0, py0, px1, py1;
        const double mx = ox + o.w / 2, my = oy + o.h / 2;
        // Both positions go through the same earlier camera, so camera motion cancels and the
        // object's movement over the plane remains. The first object of "fast" gets (14, 4), not
        // its on-screen (8, 2).
        Apply(toPrev, mx, my, px1, py1);
        Apply(toPrev, mx - o.vx, my - o.vy, px0, py0);
        b.vx = px1 - px0;
        b.vy = py1 - py0;
        b.hasVelocity = true;
        out.push_back(b);
    }
    return out;
}

} // namespace qomod_tools
