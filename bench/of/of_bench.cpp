// Dense optical flow of the host vision engine against OpenCV's DIS (preset
// FAST) and Farneback on the same 320 x 240 pairs: real photographs moved by
// known smooth flow fields with independently moving patches and noise.
//
// Each case reports its mean end-point error over all pairs (counter "epe",
// pixels) and its time per pair; the engine cases also report the ratio of
// their error to DIS FAST's ("epe_vs_dis", below 1 is better).
//
// Photos: the test photographs in QOMOD_TEST_DATA_DIR (scripts/fetch-testdata.sh),
// each reduced to 320 x 240 and moved three ways. Without them the cases are
// skipped.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Algo/Core/eva.h"
#include "eva/of_engine.h"
#include "eva/of_pairs.h"
#include "orb/OrbTestImages.h"

#if QOMOD_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

constexpr int kW = 320;
constexpr int kH = 240;

// The test photos that cover a half frame, fitted to it.
const std::vector<of_pairs::Gray> &Scenes()
{
    static const std::vector<of_pairs::Gray> scenes = [] {
        std::vector<of_pairs::Gray> out;
        for (const std::string &name : orbtest::PhotoNames()) {
            orbtest::Gray photo;
            if (!orbtest::LoadGray(orbtest::TestDataPath(name), photo) || photo.w < kW || photo.h < kH) {
                continue;
            }
            of_pairs::Gray g;
            g.w = photo.w;
            g.h = photo.h;
            g.px = photo.px;
            out.push_back(of_pairs::Fit(g, kW, kH));
        }
        return out;
    }();
    return scenes;
}

std::vector<of_pairs::Pair> &Pairs()
{
    static std::vector<of_pairs::Pair> pairs = [] {
        std::vector<of_pairs::Pair> out;
        uint64_t seed = 1;
        for (const of_pairs::Gray &scene : Scenes()) {
            for (int k = 0; k < 3; ++k) {
                of_pairs::PairSpec shape;
                shape.patches = 1 + (k & 1);
                shape.amplitude = 1.5 + k;
                out.push_back(of_pairs::Make(scene, seed++, shape));
            }
        }
        return out;
    }();
    return pairs;
}

// Still scenes with objects moving over them, as the registered frames of the
// pipeline look: each photo with two rectangles moved by 3 to 6 pixels and
// noise on both images. Their flow is the rectangles' motion inside them
// and zero elsewhere; the engine solves the moving areas once more at the
// input size, which the pairs above (moving as a whole) never reach.
std::vector<of_pairs::Pair> &MovingObjectPairs()
{
    static std::vector<of_pairs::Pair> pairs = [] {
        std::vector<of_pairs::Pair> out;
        uint64_t seed = 101;
        for (const of_pairs::Gray &scene : Scenes()) {
            of_pairs::Rng rng(seed++);
            of_pairs::Pair p;
            p.ref = scene;
            p.cur = scene;
            p.u.assign(static_cast<size_t>(kW) * kH, 0.0f);
            p.v.assign(static_cast<size_t>(kW) * kH, 0.0f);
            for (int k = 0; k < 2; ++k) {
                const int rw = 30 + static_cast<int>(rng.uniform() * 40);
                const int rh = 24 + static_cast<int>(rng.uniform() * 30);
                const int x0 = 16 + static_cast<int>(rng.uniform() * (kW - rw - 32));
                const int y0 = 16 + static_cast<int>(rng.uniform() * (kH - rh - 32));
                const int dx = (rng.uniform() < 0.5 ? -1 : 1) * (3 + static_cast<int>(rng.uniform() * 4));
                const int dy = (rng.uniform() < 0.5 ? -1 : 1) * static_cast<int>(rng.uniform() * 4);
                for (int y = y0; y < y0 + rh; ++y) {
                    for (int x = x0; x < x0 + rw; ++x) {
                        const size_t o = static_cast<size_t>(y) * kW + x;
                        p.cur.px[static_cast<size_t>(y + dy) * kW + x + dx] = scene.px[o];
                        p.u[o] = static_cast<float>(dx);
                        p.v[o] = static_cast<float>(dy);
                    }
                }
            }
            for (size_t i = 0; i < p.ref.px.size(); ++i) {
                const double a = p.ref.px[i] + 2.0 * rng.gauss(), b = p.cur.px[i] + 2.0 * rng.gauss();
                p.ref.px[i] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::floor(a + 0.5))));
                p.cur.px[i] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::floor(b + 0.5))));
            }
            out.push_back(std::move(p));
        }
        return out;
    }();
    return pairs;
}

double &DisEpe()
{
    static double e = -1.0;
    return e;
}

void RunHostEngine(benchmark::State &state, std::vector<of_pairs::Pair> &pairs, bool versusDis)
{
    if (pairs.empty()) {
        state.SkipWithError("no photographs in the test data");
        return;
    }
    of_pairs::Engine e;
    if (!e.ok) {
        state.SkipWithError("engine set-up failed");
        return;
    }
    // Quality over every pair once, then timing on the rotation.
    double epe = 0;
    for (const auto &p : pairs) {
        e.Load(p);
        if (!e.Run()) {
            state.SkipWithError("evaOF_Sync failed");
            return;
        }
        epe += of_pairs::EpeQ4(p, e.Flow(), kW);
    }
    epe /= pairs.size();
    size_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        e.Load(pairs[i++ % pairs.size()]);
        state.ResumeTiming();
        benchmark::DoNotOptimize(e.Run());
    }
    state.counters["epe"] = epe;
    state.counters["pairs"] = static_cast<double>(pairs.size());
    if (versusDis && DisEpe() > 0) {
        state.counters["epe_vs_dis"] = epe / DisEpe();
    }
}

void BM_HostEngine(benchmark::State &state)
{
    RunHostEngine(state, Pairs(), true);
}

void BM_HostEngineMovingObjects(benchmark::State &state)
{
    RunHostEngine(state, MovingObjectPairs(), false);
}

#if QOMOD_BENCH_HAVE_OPENCV
double EpeCv(const of_pairs::Pair &p, const cv::Mat &flow)
{
    std::vector<int16_t> q(static_cast<size_t>(kW) * kH * 2);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            cv::Vec2f f = flow.at<cv::Vec2f>(y, x);
            q[(y * kW + x) * 2] = static_cast<int16_t>(std::lround(f[0] * 16));
            q[(y * kW + x) * 2 + 1] = static_cast<int16_t>(std::lround(f[1] * 16));
        }
    }
    return of_pairs::EpeQ4(p, q.data(), kW);
}

template <typename Fn>
void RunCv(benchmark::State &state, Fn &&fn, bool isDis)
{
    auto &pairs = Pairs();
    if (pairs.empty()) {
        state.SkipWithError("no photographs in the test data");
        return;
    }
    cv::setNumThreads(1);
    std::vector<cv::Mat> a, b;
    for (auto &p : pairs) {
        a.emplace_back(kH, kW, CV_8UC1, const_cast<uint8_t *>(p.ref.px.data()));
        b.emplace_back(kH, kW, CV_8UC1, const_cast<uint8_t *>(p.cur.px.data()));
    }
    cv::Mat flow;
    double epe = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        fn(a[i], b[i], flow);
        epe += EpeCv(pairs[i], flow);
    }
    epe /= pairs.size();
    if (isDis) {
        DisEpe() = epe;
    }
    size_t i = 0;
    for (auto _ : state) {
        size_t k = i++ % pairs.size();
        fn(a[k], b[k], flow);
        benchmark::DoNotOptimize(flow.data);
    }
    state.counters["epe"] = epe;
}

void BM_OpenCvDisFast(benchmark::State &state)
{
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
    RunCv(state, [&](const cv::Mat &a, const cv::Mat &b, cv::Mat &f) { dis->calc(a, b, f); }, true);
}

void BM_OpenCvFarneback(benchmark::State &state)
{
    RunCv(state,
          [](const cv::Mat &a, const cv::Mat &b, cv::Mat &f) {
              cv::calcOpticalFlowFarneback(a, b, f, 0.5, 3, 15, 3, 5, 1.2, 0);
          },
          false);
}

// DIS first, so that the engine case can report its ratio to it.
BENCHMARK(BM_OpenCvDisFast)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_OpenCvFarneback)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
#endif

BENCHMARK(BM_HostEngine)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_HostEngineMovingObjects)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

} // namespace

BENCHMARK_MAIN();
