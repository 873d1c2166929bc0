// qomod-synth: renders a deterministic moving-camera scene with ground truth.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Scene.h"
#include "Y4m.h"

namespace {

void Usage(FILE *out)
{
    std::fprintf(out,
                 "usage: qomod-synth [options] -o OUT.y4m\n"
                 "Renders a seeded moving-camera scene (textured plane, camera pan/shake/zoom/rotation,\n"
                 "textured objects at known speeds, sensor noise, a brightness change) as 640x480 Y4M,\n"
                 "with the ground truth in MOTChallenge CSV.\n\n"
                 "  -o, --out FILE         Y4M output (required)\n"
                 "  --gt FILE              ground truth: frame(1-based),id,x,y,w,h,1,1,1,vx,vy\n"
                 "                         (vx, vy: motion against the background, px/frame)\n"
                 "  --preset NAME          pan (default), shake, zoom, rotate, static, fast, crowd, empty\n"
                 "  --frames N             number of frames (default 120)\n"
                 "  --seed N               seed of textures, shake and noise (default 1)\n"
                 "  --background IMAGE     photo for the plane (any image FFmpeg reads); default procedural\n"
                 "  --noise SIGMA          luma noise in grey levels (preset default 2)\n"
                 "  --list-presets         print the preset names\n"
                 "  -h, --help             this text\n");
}

// Accepts a string only if all of it is a decimal number in [lo, hi], and leaves out alone
// otherwise. A --frames value too large for long saturates in strtol and then fails the test
// against 100000.
bool ParseInt(const char *s, long lo, long hi, long &out)
{
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

} // namespace

// Collects the options, builds the scene parameters from the preset plus overrides, and then
// renders frame by frame, writing picture and truth side by side. Bad options return 2 and
// failures while rendering or writing return 1.
int main(int argc, char **argv)
{
    std::string out, gt, preset = "pan", background;
    long frames = 120, seed = 1;
    // Negative means not given: 0 is a valid request for no noise, so it can't serve as the
    // marker.
    double noise = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The name is passed in so that a short option is reported by its long form: a bare -o
        // complains about --out. The returned pointer refers to argv and stays valid for the whole
        // run.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qomod-synth: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            return 0;
        } else if (a == "--list-presets") {
            for (const auto &n : qomod_tools::ScenePresetNames()) {
                std::printf("%s\n", n.c_str());
            }
            return 0;
        } else if (a == "-o" || a == "--out") {
            out = value("--out");
        } else if (a == "--gt") {
            gt = value("--gt");
        } else if (a == "--preset") {
            preset = value("--preset");
        } else if (a == "--background") {
            background = value("--background");
        } else if (a == "--frames") {
            // The upper limit also makes the later cast to int lossless.
            if (!ParseInt(value("--frames"), 2, 100000, frames)) {
                std::fprintf(stderr, "qomod-synth: --frames must be 2..100000\n");
                return 2;
            }
        } else if (a == "--seed") {
            if (!ParseInt(value("--seed"), 0, 0x7fffffff, seed)) {
                std::fprintf(stderr, "qomod-synth: --seed must be a non-negative integer\n");
                return 2;
            }
        } else if (a == "--noise") {
            char *end = nullptr;
            const char *s = value("--noise");
            noise = std::strtod(s, &end);
            // The end pointer rejects an empty value and trailing text such as "2px".
            if (end == s || *end != '\0' || noise < 0 || noise > 100) {
                std::fprintf(stderr, "qomod-synth: --noise must be 0..100\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "qomod-synth: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "qomod-synth: an output file is required (-o OUT.y4m)\n");
        return 2;
    }
    qomod_tools::SceneParams params;
    // Has to come before the assignments below, which replace the preset's values with those from
    // the command line; in the other order the preset could overwrite them.
    if (!qomod_tools::ScenePreset(preset, params)) {
        std::fprintf(stderr, "qomod-synth: unknown preset '%s' (see --list-presets)\n", preset.c_str());
        return 2;
    }
    params.frames = static_cast<int>(frames);
    // The range check on --seed keeps it within 0..0x7fffffff, so it fits uint32_t unchanged.
    params.seed = static_cast<uint32_t>(seed);
    params.backgroundPath = background;
    // Without --noise the preset's own level stays in force.
    if (noise >= 0) {
        params.noiseSigma = noise;
    }
    qomod_tools::SceneRenderer scene;
    std::string error;
    if (!scene.Init(params, error)) {
        std::fprintf(stderr, "qomod-synth: %s\n", error.c_str());
        return 1;
    }
    qomod_tools::Y4mWriter writer;
    if (!writer.Open(out, params.width, params.height, 30, 1, error)) {
        std::fprintf(stderr, "qomod-synth: %s\n", error.c_str());
        return 1;
    }
    FILE *gtFile = nullptr;
    if (!gt.empty()) {
        // Created after the scene and the video writer are ready, so a failure in either leaves an
        // existing truth file untouched.
        gtFile = std::fopen(gt.c_str(), "w");
        if (gtFile == nullptr) {
            std::fprintf(stderr, "qomod-synth: cannot create %s: %s\n", gt.c_str(), std::strerror(errno));
            return 1;
        }
    }
    qomod_tools::Nv12Frame frame;
    for (int t = 0; t < params.frames; ++t) {
        // Render and Truth get the same t, which ties the rows to the picture just written.
        scene.Render(t, frame);
        if (!writer.Write(frame)) {
            std::fprintf(stderr, "qomod-synth: cannot write %s\n", out.c_str());
            return 1;
        }
        if (gtFile != nullptr) {
            for (const auto &b : scene.Truth(t)) {
                // t starts at 0 but the file counts frames from 1, so the first picture's rows
                // begin with 1. Positions and sizes keep two decimals and velocities four; a frame
                // without objects adds no rows.
                std::fprintf(gtFile, "%d,%d,%.2f,%.2f,%.2f,%.2f,1,1,1,%.4f,%.4f\n", t + 1, b.id, b.x, b.y, b.w, b.h,
                             b.vx, b.vy);
            }
        }
    }
    writer.Close();
    // Closing flushes the remaining rows, so a write error can surface here even though the
    // fprintf calls went unnoticed.
    if (gtFile != nullptr && std::fclose(gtFile) != 0) {
        std::fprintf(stderr, "qomod-synth: cannot write %s\n", gt.c_str());
        return 1;
    }
    // Without --gt the last two strings are empty and the message ends after the video's name.
    std::printf("qomod-synth: %d frames of preset '%s' -> %s%s%s\n", params.frames, preset.c_str(), out.c_str(),
                gt.empty() ? "" : ", truth -> ", gt.c_str());
    return 0;
}
