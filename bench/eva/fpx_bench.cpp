// Corner detector (FpxDetect) at 640 x 480 on the test photos, with the
// settings the ORB engine passes, on equalised frames (the engine equalises
// before it detects). One case per photo, for the run-time choice (AVX2 where
// the CPU has it) and for the reference kernels.
//
//   taskset -c 2 <build>/bin/fpx_bench --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true
//
// The photos come from QOMOD_TEST_DATA_DIR, else from <build>/testdata
// (scripts/fetch-testdata.sh); a missing photo makes its case skip.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "fpx/fpx_detector.h"
#include "orb/OrbTestImages.h"

namespace {

constexpr int kW = 640, kH = 480;

// Histogram equalisation as the ORB engine does it before detection.
void Equalise(std::vector<uint8_t> &img)
{
    uint32_t count[256] = {};
    for (uint8_t v : img) {
        count[v]++;
    }
    uint8_t lut[256];
    float cdf = 0.0f;
    const float n = static_cast<float>(img.size());
    for (int i = 0; i < 256; i++) {
        cdf += static_cast<float>(count[i]) / n;
        lut[i] = static_cast<uint8_t>(std::min(255.0f, std::round(cdf * 255.0f)));
    }
    for (uint8_t &v : img) {
        v = lut[v];
    }
}

const std::vector<std::vector<uint8_t>> &Photos()
{
    static const std::vector<std::vector<uint8_t>> photos = [] {
#ifdef QOMOD_BENCH_TESTDATA_DIR
        setenv("QOMOD_TEST_DATA_DIR", QOMOD_BENCH_TESTDATA_DIR, 0);
#endif
        std::vector<std::vector<uint8_t>> out;
        for (const std::string &name : orbtest::PhotoNames()) {
            orbtest::Gray g;
            if (orbtest::LoadPhotoCrop(name, kW, kH, g)) {
                Equalise(g.px);
                out.push_back(std::move(g.px));
            } else {
                out.emplace_back();
            }
        }
        return out;
    }();
    return photos;
}

void BM_FpxDetect(benchmark::State &state, bool reference)
{
    const size_t index = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> &img = Photos()[index];
    state.SetLabel(orbtest::PhotoNames()[index]);
    if (img.empty()) {
        state.SkipWithError("photo missing: run scripts/fetch-testdata.sh <build>/testdata");
        return;
    }
    eva::FpxSetForceReference(reference);
    eva::FpxParams p;  // what the ORB engine's settings give: taps {1, 2, 1}, {1, 4, 6}, threshold 1025000,
                       // robustness 10 (smoothing, suppression within 6 px)
    eva::FpxScratch scratch;
    std::vector<uint64_t> out(1024);
    uint32_t n = 0;
    for (auto _ : state) {
        n = eva::FpxDetect(img.data(), kW, kH, kW, p, scratch, out.data(), 1024);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.counters["corners"] = n;
    eva::FpxSetForceReference(false);
}

void PhotoArgs(benchmark::internal::Benchmark *b)
{
    for (size_t i = 0; i < orbtest::PhotoNames().size(); i++) {
        b->Arg(static_cast<int64_t>(i));
    }
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_FpxDetect, dispatch, false)->Apply(PhotoArgs);
BENCHMARK_CAPTURE(BM_FpxDetect, reference, true)->Apply(PhotoArgs);

} // namespace

BENCHMARK_MAIN();
