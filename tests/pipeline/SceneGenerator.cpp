/*
 * Renders synthetic grey test frames together with the true box and speed of each moving object.
 * The constructor does the random drawing once: it builds a background larger than the frame, from
 * a photo or procedurally, and a texture for each object. Rendering then works out camera, shake,
 * object positions, gain and noise from the frame number and the specification alone and changes
 * no member, so frames can be asked for in any order and repeat exactly. The camera path and the
 * background size rest on the same margin formula, which keeps the view inside the background.
 */
#include "SceneGenerator.h"

#include "orb/OrbTestImages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>

namespace scene {

namespace {

float Sample(const Gray &g, float x, float y)
{
    x = std::clamp(x, 0.0f, static_cast<float>(g.w - 1));
    y = std::clamp(y, 0.0f, static_cast<float>(g.h - 1));
    // The left column stops at w - 2 so that r0[1] stays in the row. With w = 100 and x = 99, x0
    // is 98 and fx is 1, which gives pixel 99 the full weight.
    const int x0 = std::min(static_cast<int>(x), g.w - 2 < 0 ? 0 : g.w - 2);
    const int y0 = std::min(static_cast<int>(y), g.h - 2 < 0 ? 0 : g.h - 2);
    const float fx = x - x0, fy = y - y0;
    const uint8_t *r0 = g.px.data() + static_cast<size_t>(y0) * g.w + x0;
    const uint8_t *r1 = r0 + g.w;
    return (r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) + (r1[0] * (1 - fx) + r1[1] * fx) * fy;
}

// Smooth noise: random greys on a coarse grid, bilinearly interpolated.
void AddValueNoise(std::vector<float> &img, int w, int h, int cell, float amp, std::mt19937 &rng)
{
    // Two extra nodes leave a right and lower neighbour for the last pixel: w = 100 and cell = 3
    // give 35 nodes, and x = 99 reads nodes 33 and 34.
    const int gw = w / cell + 2, gh = h / cell + 2;
    std::vector<float> grid(static_cast<size_t>(gw) * gh);
    std::uniform_real_distribution<float> u(-amp, amp);
    for (float &v : grid) {
        v = u(rng);
    }
    for (int y = 0; y < h; ++y) {
        const float gy = static_cast<float>(y) / cell;
        const int iy = static_cast<int>(gy);
        const float fy = gy - iy;
        for (int x = 0; x < w; ++x) {
            const float gx = static_cast<float>(x) / cell;
            const int ix = static_cast<int>(gx);
            const float fx = gx - ix;
            const float a = grid[iy * gw + ix], b = grid[iy * gw + ix + 1];
            const float c = grid[(iy + 1) * gw + ix], d = grid[(iy + 1) * gw + ix + 1];
            // Added to what is there, so calls with different cell sizes layer coarse and fine
            // noise. Interpolation never exceeds the grid values, so one call shifts a pixel by
            // amp at most.
            img[static_cast<size_t>(y) * w + x] += (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
        }
    }
}

// Hash of (seed, t, k) to a float in [-1, 1].
float Jitter(uint32_t seed, int t, int k)
{
    // The arithmetic is unsigned, so overflow wraps by definition. A different multiplier for each
    // input keeps swapped t and k from giving the same hash.
    uint32_t h = seed * 0x9E3779B1u ^ static_cast<uint32_t>(t) * 0x85EBCA77u ^ static_cast<uint32_t>(k) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    // The low 24 bits map 0 to -1 and the largest value to about 1.
    return static_cast<float>(h & 0xFFFFFF) / static_cast<float>(0x7FFFFF) - 1.0f;
}

// Position along [lo, hi] of a point starting at p0 with velocity u, bouncing
// off both ends.
float Bounce(float p0, float u, int t, float lo, float hi)
{
    const float span = hi - lo;
    if (span <= 0) {
        return lo;
    }
    // The path is unfolded into a loop of twice the span whose second half runs backwards. With lo
    // = 24, hi = 520, p0 = 80, u = 8 and t = 60, p is 536, past the span of 496, so it folds to
    // 456 and the result is 480.
    float p = std::fmod(p0 - lo + u * t, 2 * span);
    // fmod keeps the sign of its first operand, so leftward motion can give a negative remainder.
    if (p < 0) {
        p += 2 * span;
    }
    return lo + (p <= span ? p : 2 * span - p);
}

constexpr float kMargin = 8.0f;

} // namespace

bool LoadGray(const std::string &path, Gray &out)
{
    // Decoding goes into a local image, so out keeps its old content on failure.
    orbtest::Gray decoded;
    if (!orbtest::LoadGray(path, decoded)) {
        return false;
    }
    out.w = decoded.w;
    out.h = decoded.h;
    out.px = std::move(decoded.px);
    return true;
}

Gray CoverCrop(const Gray &in, int w, int h)
{
    // The larger ratio makes both sides cover the target. A 400 x 300 image for 800 x 500 is
    // scaled by 2 to 800 x 600, and oy = 50 makes output row 0 read source row 25. The input must
    // not be empty, as its sides are divisors.
    const float scale = std::max(static_cast<float>(w) / in.w, static_cast<float>(h) / in.h);
    const float sw = in.w * scale, sh = in.h * scale;
    const float ox = (sw - w) / 2, oy = (sh - h) / 2;
    Gray out;
    out.w = w;
    out.h = h;
    out.px.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float v = Sample(in, (x + ox) / scale, (y + oy) / scale);
            out.px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
        }
    }
    return out;
}

Gray DeadLeaves(int w, int h, uint32_t seed)
{
    // One generator feeds every draw below, so adding, removing or reordering draws changes the
    // whole picture for a given seed.
    std::mt19937 rng(seed);
    std::vector<float> img(static_cast<size_t>(w) * h, 128.0f);
    AddValueNoise(img, w, h, 96, 40, rng);
    std::uniform_real_distribution<float> ux(0, static_cast<float>(w)), uy(0, static_cast<float>(h));
    std::uniform_real_distribution<float> grey(20, 235);
    for (int k = 0; k < 900; ++k) {
        // Cubing the draw favours small shapes: 0.5 gives a size of 11.5, while only a draw near 1
        // comes close to 64.
        const float size = 4.0f + 60.0f * std::pow(std::uniform_real_distribution<float>(0, 1)(rng), 3.0f);
        const float cx = ux(rng), cy = uy(rng), g = grey(rng);
        const bool disc = (rng() & 1) != 0;
        const float sx = size * std::uniform_real_distribution<float>(0.5f, 1.5f)(rng);
        const int x0 = std::max(0, static_cast<int>(cx - sx)), x1 = std::min(w - 1, static_cast<int>(cx + sx));
        const int y0 = std::max(0, static_cast<int>(cy - size)), y1 = std::min(h - 1, static_cast<int>(cy + size));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const float dx = (x - cx) / sx, dy = (y - cy) / size;
                // Later shapes overwrite earlier ones, which creates the occlusion edges. A disc
                // is really an ellipse, since dx and dy are scaled by different half-axes.
                if (!disc || dx * dx + dy * dy <= 1.0f) {
                    img[static_cast<size_t>(y) * w + x] = g;
                }
            }
        }
    }
    // The fine noise comes last so that the flat inside of each shape gets texture too.
    AddValueNoise(img, w, h, 3, 10, rng);
    Gray out;
    out.w = w;
    out.h = h;
    out.px.resize(img.size());
    for (size_t i = 0; i < img.size(); ++i) {
        out.px[i] = static_cast<uint8_t>(std::clamp(img[i], 0.0f, 255.0f));
    }
    return out;
}

SceneGenerator::SceneGenerator(const SceneSpec &sceneSpec) : mSpec(sceneSpec)
{
    // Room for the full swing and shake on both sides. A pan of 40 and a shake of 1.5 make 49.5
    // with the margin, rounded up to 50, so the background is 740 wide. Camera() starts from the
    // same rounded value, so change both together.
    const int ww = kFrameW + 2 * static_cast<int>(std::ceil(sceneSpec.panAmpX + sceneSpec.shake + kMargin));
    const int wh = kFrameH + 2 * static_cast<int>(std::ceil(sceneSpec.panAmpY + sceneSpec.shake + kMargin));
    Gray photo;
    // An unreadable or tiny photo is no error: the procedural background takes its place and
    // mUsesPhoto stays false.
    if (!sceneSpec.photo.empty() && LoadGray(sceneSpec.photo, photo) && photo.w > 16 && photo.h > 16) {
        mWorld = CoverCrop(photo, ww, wh);
        mUsesPhoto = true;
    } else {
        mWorld = DeadLeaves(ww, wh, sceneSpec.seed);
    }
    for (const ObjectSpec &o : sceneSpec.objects) {
        // Checker cells of random greys with fine noise: texture for the flow
        // and contrast against any background.
        std::mt19937 rng(o.seed);
        Gray tex;
        tex.w = o.w;
        tex.h = o.h;
        tex.px.resize(static_cast<size_t>(o.w) * o.h);
        const int cell = 6 + static_cast<int>(rng() % 6);
        std::vector<uint8_t> cells(static_cast<size_t>(o.w / cell + 2) * (o.h / cell + 2));
        for (uint8_t &c : cells) {
            // Cells are either dark (30 to 89) or bright (170 to 239), never mid-grey.
            c = static_cast<uint8_t>((rng() & 1) != 0 ? 30 + rng() % 60 : 170 + rng() % 70);
        }
        for (int y = 0; y < o.h; ++y) {
            for (int x = 0; x < o.w; ++x) {
                // The remainder is cast to int before 8 is subtracted, as it is unsigned and could
                // not go below zero. The row stride must match the size of cells above.
                int v = cells[(y / cell) * (o.w / cell + 2) + x / cell] + static_cast<int>(rng() % 17) - 8;
                tex.px[static_cast<size_t>(y) * o.w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
        }
        // Pushed in the order of the specification, because Render() uses one index for both the
        // texture and its ObjectSpec.
        mTextures.push_back(std::move(tex));
    }
}

void SceneGenerator::Camera(int t, bool withShake, float *cx, float *cy) const
{
    const float baseX = std::ceil(mSpec.panAmpX + mSpec.shake + kMargin);
    const float baseY = std::ceil(mSpec.panAmpY + mSpec.shake + kMargin);
    // With a period of 240, x peaks at t = 60. The factor 0.7 on y makes the vertical swing
    // slower, so the view does not just run back and forth on one line. The period must not be
    // zero.
    const float phase = 2.0f * 3.14159265f * static_cast<float>(t) / mSpec.panPeriod;
    *cx = baseX + mSpec.panAmpX * std::sin(phase);
    *cy = baseY + mSpec.panAmpY * std::sin(phase * 0.7f);
    // The last argument of Jitter() separates the axes, so x and y shake independently.
    if (withShake && mSpec.shake > 0) {
        *cx += mSpec.shake * Jitter(mSpec.seed, t, 0);
        *cy += mSpec.shake * Jitter(mSpec.seed, t, 1);
    }
}

void SceneGenerator::ObjectPos(size_t k, int t, float *x, float *y) const
{
    // The upper bound is the lane's end less the object's size, because the position is the
    // top-left corner and the whole box has to stay inside.
    const ObjectSpec &o = mSpec.objects[k];
    *x = Bounce(o.x0, o.ux, t, static_cast<float>(o.laneX0), static_cast<float>(o.laneX1 - o.w));
    *y = Bounce(o.y0, o.uy, t, static_cast<float>(o.laneY0), static_cast<float>(o.laneY1 - o.h));
}

void SceneGenerator::Render(int t, uint8_t *nv12, std::vector<Truth> *truth) const
{
    // Pinning the frame number also freezes the noise and the gain, which makes the output
    // identical byte for byte.
    const int frame = mSpec.frozen ? 0 : t;
    float cx, cy, panX, panY;
    Camera(frame, true, &cx, &cy);
    Camera(frame, false, &panX, &panY);
    const float shakeX = cx - panX, shakeY = cy - panY;

    // Kept in float so that gain and noise apply before the single rounding at the end.
    std::vector<float> img(static_cast<size_t>(kFrameW) * kFrameH);
    for (int y = 0; y < kFrameH; ++y) {
        for (int x = 0; x < kFrameW; ++x) {
            img[static_cast<size_t>(y) * kFrameW + x] = Sample(mWorld, x + cx, y + cy);
        }
    }
    if (truth != nullptr) {
        truth->clear();
    }
    for (size_t k = 0; k < mTextures.size(); ++k) {
        const Gray &tex = mTextures[k];
        float ox, oy;
        ObjectPos(k, frame, &ox, &oy);
        // Object positions are already in image pixels, so the pan is left out here. Only the
        // shake is taken off: a view jolted right moves its content left.
        ox -= shakeX;
        oy -= shakeY;
        // Only pixels whose coordinates fall within the texture are drawn: ox = 80.4 and a width
        // of 96 give columns 81 to 175. The same limits become the truth box, which therefore
        // includes the shake.
        const int x0 = std::max(0, static_cast<int>(std::ceil(ox)));
        const int y0 = std::max(0, static_cast<int>(std::ceil(oy)));
        const int x1 = std::min(kFrameW - 1, static_cast<int>(std::floor(ox + tex.w - 1)));
        const int y1 = std::min(kFrameH - 1, static_cast<int>(std::floor(oy + tex.h - 1)));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                img[static_cast<size_t>(y) * kFrameW + x] = Sample(tex, x - ox, y - oy);
            }
        }
        if (truth != nullptr) {
            // Velocity over the background between the previous frame and
            // this one: image motion plus the camera's pan, without shake.
            float px, py, ppx, ppy, qx, qy, qpx, qpy;
            ObjectPos(k, frame, &qx, &qy);
            // Frame 0 is its own predecessor, so its true velocity is zero.
            ObjectPos(k, frame > 0 ? frame - 1 : 0, &qpx, &qpy);
            Camera(frame, false, &px, &py);
            Camera(frame > 0 ? frame - 1 : 0, false, &ppx, &ppy);
            // A pan to the right slides the background left in the image, so the pan's step is
            // added: 8 pixels of image motion and 1 of pan make 9.
            const float vx = mSpec.frozen ? 0.0f : (qx + px) - (qpx + ppx);
            const float vy = mSpec.frozen ? 0.0f : (qy + py) - (qpy + ppy);
            truth->push_back({x0, y0, x1, y1, vx * 0.5f, vy * 0.5f});
        }
    }

    float gain = 1.0f;
    if (mSpec.brightFrom >= 0 && frame >= mSpec.brightFrom) {
        // A ramp from 40 to 55 towards 1.15 gives a gain of 1.06 at frame 46 and holds 1.15 from
        // 55 on. An empty ramp jumps straight to the full gain, which also avoids dividing by
        // zero.
        const float a = mSpec.brightTo > mSpec.brightFrom
                            ? std::min(1.0f, static_cast<float>(frame - mSpec.brightFrom) /
                                                 static_cast<float>(mSpec.brightTo - mSpec.brightFrom))
                            : 1.0f;
        gain = 1.0f + (mSpec.brightGain - 1.0f) * a;
    }
    for (size_t i = 0; i < img.size(); ++i) {
        float v = img[i] * gain;
        if (mSpec.noise > 0) {
            // The shifted seed keeps pixels 0 and 1 from repeating the camera's shake values.
            v += static_cast<float>(mSpec.noise) * Jitter(mSpec.seed + 77, frame, static_cast<int>(i));
        }
        nv12[i] = static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
    }
    // 128 is neutral chroma, and the interleaved plane takes half as many bytes as the luma.
    std::memset(nv12 + kFrameW * kFrameH, 128, kFrameW * kFrameH / 2);
}

float IoU(int ax0, int ay0, int ax1, int ay1, int bx0, int by0, int bx1, int by1)
{
    // The + 1 counts both end pixels: 0..9 and 5..14 share 5 columns. Over the same ten rows that
    // is 50 shared pixels out of 150, a result of one third.
    const int iw = std::min(ax1, bx1) - std::max(ax0, bx0) + 1;
    const int ih = std::min(ay1, by1) - std::max(ay0, by0) + 1;
    if (iw <= 0 || ih <= 0) {
        return 0.0f;
    }
    const float inter = static_cast<float>(iw) * ih;
    const float a = static_cast<float>(ax1 - ax0 + 1) * (ay1 - ay0 + 1);
    const float b = static_cast<float>(bx1 - bx0 + 1) * (by1 - by0 + 1);
    return inter / (a + b - inter);
}

float Coverage(int ax0, int ay0, int ax1, int ay1, int bx0, int by0, int bx1, int by1)
{
    const int iw = std::min(ax1, bx1) - std::max(ax0, bx0) + 1;
    const int ih = std::min(ay1, by1) - std::max(ay0, by0) + 1;
    if (iw <= 0 || ih <= 0) {
        return 0.0f;
    }
    // Dividing by the area of a alone makes the order of the boxes matter: a 10 x 10 box inside a
    // 20 x 20 one gives 1, the reverse 0.25.
    return static_cast<float>(iw) * ih / (static_cast<float>(ax1 - ax0 + 1) * (ay1 - ay0 + 1));
}

} // namespace scene
