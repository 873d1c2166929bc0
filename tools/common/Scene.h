#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Detections.h"
#include "Frame.h"

namespace qomod_tools {

struct Rng;

// A deterministic moving-camera scene: a textured world plane seen through a
// camera that pans, shakes, zooms and rotates, with textured objects moving
// on the plane at known speeds, sensor noise and brightness changes.
struct SceneObject {
    double x0 = 0, y0 = 0;   // world position of the top-left corner at frame 0
    double vx = 0, vy = 0;   // world pixels per frame
    double w = 60, h = 60;   // world size
};

struct SceneParams {
    std::string name = "pan";
    int width = 640;
    int height = 480;
    int frames = 120;
    uint32_t seed = 1;
    double panX = 3.0, panY = 1.0;     // camera centre motion, world px per frame
    double shake = 1.0;                // amplitude of the handheld jitter, px
    double zoomPerFrame = 0.0;         // relative zoom change per frame
    double rotationDegPerFrame = 0.0;  // camera roll per frame
    double noiseSigma = 2.0;           // luma noise, grey levels
    int brightnessFrame = 60;          // frame from which the gain ramps up (-1: never)
    double brightnessGain = 1.12;      // gain reached 10 frames later
    std::vector<SceneObject> objects;
    std::string backgroundPath;        // photo for the world plane; empty: procedural
    double minVisible = 0.6;           // fraction of an object's area inside the frame to count it
};

// Named presets: pan (default), shake, zoom, rotate, static, fast, crowd, empty.
bool ScenePreset(const std::string &name, SceneParams &params);
std::vector<std::string> ScenePresetNames();

class SceneRenderer {
public:
    // Builds the world texture; false (with error) when the background photo
    // cannot be read.
    bool Init(const SceneParams &params, std::string &error);

    // Renders frame t into an NV12 frame of width x height.
    void Render(int t, Nv12Frame &frame);

    // Ground truth of frame t: the image-space box of every sufficiently
    // visible object, with its velocity relative to the background as seen
    // in the previous frame (pixels per frame).
    std::vector<Box> Truth(int t) const;

    const SceneParams &Params() const { return mP; }

private:
    struct Mat3 {
        double m[9];
    };
    Mat3 CameraToWorld(int t) const;
    static Mat3 Invert(const Mat3 &a);
    static void Apply(const Mat3 &h, double x, double y, double &ox, double &oy);
    void AddShapes(Rng &rng);
    void SampleWorld(double wx, double wy, int t, uint8_t &y, uint8_t &u, uint8_t &v) const;

    SceneParams mP;
    int mWorldW = 0, mWorldH = 0;
    std::vector<uint8_t> mWorldY, mWorldU, mWorldV;  // full-resolution planes of the world
    std::vector<std::vector<uint8_t>> mObjY;          // per object texture, 64 x 64
    std::vector<uint8_t> mObjU, mObjV;                // per object flat chroma
    std::vector<double> mShakeX, mShakeY;
    uint32_t mNoiseSeed = 0;
};

} // namespace qomod_tools
