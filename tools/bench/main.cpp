// qomod-bench: QoMod and the reference OpenCV pipeline on the same frames of
// the qomod-synth presets, in one process: per-frame latency and F1.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "Detector.h"
#include "ReferencePipeline.h"
#include "Scene.h"
#include "Scoring.h"

namespace {

// Takes a copy, so sorting leaves the caller's samples in frame order. An even count yields the
// upper of the two middle values: {1, 2, 3, 4} gives 3. Empty input gives 0.
double Median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Nearest-rank percentile: with 89 samples, ceil(84.55) is 85, so the value at index 84 is
// returned. Empty input is handled first because v.size() - 1 would wrap around.
double P95(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(0.95 * v.size())) - 1)];
}

} // namespace

// Runs the presets one after another and prints a row for each, then the pooled medians. Exit
// codes: 2 for bad arguments or an unknown preset, 1 when the scene fails to initialise, 4 when
// the detector does. Rows already printed stay valid if a later preset fails.
int main(int argc, char **argv)
{
    std::vector<std::string> presets;
    long frames = 90;
    std::string config = qomod_tools::DefaultConfigPath();
    std::string background;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::printf("usage: qomod-bench [--frames N] [--config FILE] [--background IMAGE] [PRESET...]\n"
                        "Runs QoMod and an OpenCV pipeline (ORB + BFMatcher + findHomography + warpPerspective\n"
                        "+ DIS FAST + Otsu + 3x3 opening + connectedComponentsWithStats, one thread) on the\n"
                        "same qomod-synth frames; prints both latencies, their ratio and both F1 scores.\n"
                        "Presets default to all of them; --background puts a photo on the scene's plane.\n");
            return 0;
        } else if (a == "--frames" && i + 1 < argc) {
            // Text that is not a number parses as 0 and is refused by the range check. The upper
            // bound also keeps the later cast to int lossless.
            frames = std::strtol(argv[++i], nullptr, 10);
            if (frames < 3 || frames > 100000) {
                std::fprintf(stderr, "qomod-bench: --frames must be 3..100000\n");
                return 2;
            }
        } else if (a == "--config" && i + 1 < argc) {
            config = argv[++i];
        } else if (a == "--background" && i + 1 < argc) {
            background = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            // An option that needs a value but comes last on the command line also lands here,
            // because its own branch requires i + 1 < argc.
            std::fprintf(stderr, "qomod-bench: unknown option %s\n", a.c_str());
            return 2;
        } else {
            presets.push_back(a);
        }
    }
    if (presets.empty()) {
        presets = qomod_tools::ScenePresetNames();
    }
    // Applies to OpenCV calls in the whole process and must precede the timed loop, so that the
    // reference is measured on one thread.
    cv::setNumThreads(1);

    std::printf("%-8s %10s %10s %10s %8s %9s %9s %9s %9s\n", "preset", "qomod ms", "ref ms", "qomod p95", "ratio",
                "qomod F1", "ref F1", "qomod F1", "ref F1");
    std::printf("%-8s %10s %10s %10s %8s %9s %9s %9s %9s\n", "", "median", "median", "", "", "IoU.3", "IoU.3",
                "IoU.5", "IoU.5");
    std::vector<double> allQ, allR;
    for (const auto &name : presets) {
        qomod_tools::SceneParams params;
        if (!qomod_tools::ScenePreset(name, params)) {
            std::fprintf(stderr, "qomod-bench: unknown preset %s\n", name.c_str());
            return 2;
        }
        params.frames = static_cast<int>(frames);
        params.backgroundPath = background;
        qomod_tools::SceneRenderer scene;
        std::string error;
        if (!scene.Init(params, error)) {
            std::fprintf(stderr, "qomod-bench: %s\n", error.c_str());
            return 1;
        }
        // Both pipelines are built anew for every preset, so no history from one scene reaches the
        // first frames of the next.
        qomod_tools::Detector detector;
        if (detector.Init(config) != RC_OK) {
            std::fprintf(stderr, "qomod-bench: the detector's Init failed with %s\n", config.c_str());
            return 4;
        }
        qomod_tools::ReferencePipeline reference;
        qomod_tools::FrameBoxes truth, qomodBoxes, refBoxes;
        std::vector<double> tq, tr;
        long qValid = 0;
        qomod_tools::Nv12Frame frame;
        for (int t = 0; t < params.frames; ++t) {
            // Rendering and fetching the truth stay outside both timings.
            scene.Render(t, frame);
            truth[t] = scene.Truth(t);
            MotionObjDetOutput out;
            double us = 0;
            detector.Process(frame, 1, 1.0f, out, us);
            const auto r0 = std::chrono::steady_clock::now();
            refBoxes[t] = reference.Process(frame);
            const auto r1 = std::chrono::steady_clock::now();
            if (t > 0) {  // the first frame has no history for either pipeline
                // The detector reports its own time through us, while the reference is timed
                // around its call; dividing by 1000 brings the former to milliseconds as well.
                // Both vectors grow together, with frames - 1 samples each.
                tq.push_back(us / 1000.0);
                tr.push_back(std::chrono::duration<double, std::milli>(r1 - r0).count());
            }
            auto &q = qomodBoxes[t];
            // An invalid output adds no boxes and is left out of qValid, but its latency has
            // already been recorded.
            if (out.valid) {
                ++qValid;
                for (int k = 0; k < out.objNum; ++k) {
                    const MotionObj &o = out.obj[k];
                    qomod_tools::Box b;
                    b.x = o.xmin;
                    b.y = o.ymin;
                    // The corners are inclusive: xmin 10 and xmax 19 make a width of 10.
                    b.w = o.xmax - o.xmin + 1;
                    b.h = o.ymax - o.ymin + 1;
                    b.vx = o.vx * 2.0;  // half-resolution flow units
                    b.vy = o.vy * 2.0;
                    b.hasVelocity = true;
                    q.push_back(b);
                }
            }
        }
        // Serves both as the last frame index and as the number of frames from 1 on: 90 frames
        // give 89. The minimum of 3 for --frames keeps it above zero for the divisions below.
        const int last = params.frames - 1;
        auto sq = qomod_tools::ScoreDetections(truth, qomodBoxes, {0.3, 0.5}, 1, last, qValid);
        // The reference has no validity flag, so every frame after the first is counted as valid.
        auto sr = qomod_tools::ScoreDetections(truth, refBoxes, {0.3, 0.5}, 1, last, last);
        const double mq = Median(tq), mr = Median(tr);
        // Results are read in the order of the IoU list passed above: index 0 is 0.3 and index 1
        // is 0.5, matching the column headings.
        const auto &q3 = sq.thresholds[0], &r3 = sr.thresholds[0];
        if (q3.truePositives + q3.falseNegatives == 0) {
            // No object to find: what counts is the false boxes per frame.
            std::printf("%-8s %10.2f %10.2f %10.2f %8.2f   false boxes per frame: qomod %.3f, reference %.3f\n",
                        name.c_str(), mq, mr, P95(tq), mr > 0 ? mq / mr : 0.0, double(q3.falsePositives) / last,
                        double(r3.falsePositives) / last);
        } else {
            // The ratio is QoMod time over reference time, so below 1 means QoMod is faster: 5 ms
            // against 20 ms prints 0.25. A zero reference median prints 0 instead of dividing.
            std::printf("%-8s %10.2f %10.2f %10.2f %8.2f %9.3f %9.3f %9.3f %9.3f\n", name.c_str(), mq, mr, P95(tq),
                        mr > 0 ? mq / mr : 0.0, q3.F1(), r3.F1(), sq.thresholds[1].F1(), sr.thresholds[1].F1());
        }
        // Raw samples are pooled, so the closing figures are medians over all timed frames and not
        // medians of the per-preset medians. Presets weigh the same because each contributes the
        // same number of frames.
        allQ.insert(allQ.end(), tq.begin(), tq.end());
        allR.insert(allR.end(), tr.begin(), tr.end());
    }
    const double mq = Median(allQ), mr = Median(allR);
    std::printf("\nall presets: QoMod median %.2f ms, reference median %.2f ms, ratio %.2f\n", mq, mr,
                mr > 0 ? mq / mr : 0.0);
    return 0;
}
