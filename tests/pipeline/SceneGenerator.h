#pragma once

// Deterministic test scenes for the whole pipeline: a textured background
// (a photograph when one is available, else a procedural "dead leaves"
// texture) seen through a camera that pans and shakes, textured objects
// moving at known speeds, sensor noise and a brightness change. Frames are
// 640 x 480 NV12 (the chroma plane is flat grey).

#include <cstdint>
#include <string>
#include <vector>

namespace scene {

constexpr int kFrameW = 640;
constexpr int kFrameH = 480;
constexpr int kFrameBytes = kFrameW * kFrameH * 3 / 2;

struct Gray {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> px;
};

// A PNG or JPEG file as 8-bit grey; false when missing or undecodable.
bool LoadGray(const std::string &path, Gray &out);
// Bilinear rescale so that the image covers w x h, then the centre crop.
Gray CoverCrop(const Gray &in, int w, int h);
// Overlapping rectangles and discs of random greys over smooth noise: edges,
// corners and texture at every scale, like a real scene.
Gray DeadLeaves(int w, int h, uint32_t seed);

// An object moves across the image at (ux, uy) pixels per frame and bounces
// inside its lane (a part of the frame that no other object enters, so that
// objects never meet); over the background it moves at that velocity plus
// the camera's pan (camera shake moves it in the image like everything else).
struct ObjectSpec {
    int w, h;      // full-resolution pixels
    float x0, y0;  // top-left corner in the first frame, image pixels
    float ux, uy;  // velocity across the image, pixels per frame
    uint32_t seed; // texture
    int laneX0 = 32, laneY0 = 32, laneX1 = 608, laneY1 = 448;  // the box stays inside
};

struct SceneSpec {
    std::string name;
    std::string photo;    // path of the background photo; empty or missing: procedural
    uint32_t seed = 1;
    // The camera swings over the background: offset = amp * sin(2 pi t / period).
    float panAmpX = 0, panAmpY = 0;
    float panPeriod = 240;
    float shake = 0;           // camera jitter per frame, uniform in [-shake, shake] pixels
    int noise = 0;             // grey noise amplitude (uniform in [-noise, noise])
    int brightFrom = -1, brightTo = -1;  // gain ramps from 1 to brightGain over these frames
    float brightGain = 1.0f;
    bool frozen = false;       // every frame identical to the first
    std::vector<ObjectSpec> objects;
};

// One object in one frame: its box in frame pixels (inclusive) and its
// velocity relative to the background in the unit the detector reports:
// half-resolution pixels per frame.
struct Truth {
    int x0, y0, x1, y1;
    float vx, vy;
};

class SceneGenerator {
public:
    explicit SceneGenerator(const SceneSpec &sceneSpec);

    // Renders frame t (t >= 0) into nv12 (kFrameBytes) and the objects' truth.
    void Render(int t, uint8_t *nv12, std::vector<Truth> *truth) const;
    bool UsesPhoto() const { return mUsesPhoto; }

private:
    // Top-left of the view over the background, with and without the shake.
    void Camera(int t, bool withShake, float *cx, float *cy) const;
    // Top-left of object k in the image, before the shake.
    void ObjectPos(size_t k, int t, float *x, float *y) const;

    SceneSpec mSpec;
    Gray mWorld;
    std::vector<Gray> mTextures;
    bool mUsesPhoto = false;
};

// Intersection over union of two inclusive boxes.
float IoU(int ax0, int ay0, int ax1, int ay1, int bx0, int by0, int bx1, int by1);
// Share of box a covered by box b.
float Coverage(int ax0, int ay0, int ax1, int ay1, int bx0, int by0, int bx1, int by1);

} // namespace scene
