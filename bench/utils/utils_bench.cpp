// Image-utility kernels at the sizes the pipeline uses: 640 x 480 sources,
// 320 x 240 masks and flow, plus one odd size. Every compiled variant runs
// (reference, SSE2, AVX2 or NEON) through the public operations, and OpenCV
// peers run on the same inputs in the same process. After the run a table
// gives each variant's speed-up over the reference and each pairing with
// OpenCV (single-threaded, like the utilities).
//
//   utils_bench [--benchmark_repetitions=5 ...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "utils/Utils.h"
#include "utils/UtilsKernels.h"

#if QOMOD_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

using QOCF::Utils;
namespace kernels = QOCF::kernels;

namespace {

// Times image kernels on one fixed set of synthetic inputs and turns the timings into speed-up
// ratios. main builds the inputs first, then registers the cases, whose lambdas read the shared
// inputs and write into static buffers. Registration also records pairs of case names. While the
// cases run, the reporter stores one time per name, and at the end it looks up both names of each
// pair and divides. Names are the only link between the two halves, so a pair must spell them
// exactly as they were registered.
constexpr int kSrcW = 640, kSrcH = 480;

// The pipeline's image buffers are 128-byte aligned (memalign); the inputs
// and outputs here are too, for the utilities and for OpenCV alike.
template <typename T>
struct Aligned128 {
    using value_type = T;
    Aligned128() = default;
    // Containers may rebind the allocator to another element type, which needs this conversion;
    // there is no state to carry over.
    template <typename U>
    Aligned128(const Aligned128<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), std::align_val_t(128))); }
    // Memory from the aligned operator new must go back through the aligned operator delete with
    // the same alignment, so the two 128s change together.
    void deallocate(T *p, size_t) { ::operator delete(p, std::align_val_t(128)); }
    // Any two instances compare equal because neither holds state: memory from one can be released
    // by another, and vectors can hand buffers over when moved.
    template <typename U>
    bool operator==(const Aligned128<U> &) const { return true; }
    template <typename U>
    bool operator!=(const Aligned128<U> &) const { return false; }
};
using Bytes = std::vector<uint8_t, Aligned128<uint8_t>>;
constexpr int kW = 320, kH = 240;

// One set of inputs shared by the cases. The flow record points into the flow vector, so that
// vector must not be resized after construction, and a copy of this struct would still point at
// the original's vectors.
struct Inputs {
    Bytes frame, frameOdd, warp, prev, diff, mask, motionMask;
    std::vector<int16_t, Aligned128<int16_t>> flow;
    MotionObjDetFlow of{};
    std::vector<int32_t> parent, rank;

    Inputs()
    {
        // The fixed seed gives the same inputs on every run. All random values come from this one
        // sequence, so an added or removed draw changes everything generated after it.
        std::mt19937 rng(2024);
        // A textured frame: smooth gradient plus noise, like a luma plane.
        frame.resize(kSrcW * kSrcH);
        for (int r = 0; r < kSrcH; ++r) {
            for (int c = 0; c < kSrcW; ++c) {
                // The largest value is (479 + 639) / 5 + 31 = 223 + 31 = 254, so the gradient
                // never wraps around in a byte.
                frame[r * kSrcW + c] = static_cast<uint8_t>((r + c) / 5 + rng() % 32);
            }
        }
        frameOdd.resize(641 * 481);
        for (auto &v : frameOdd) v = static_cast<uint8_t>(rng());
        warp.resize(kW * kH);
        prev.resize(kW * kH);
        for (int i = 0; i < kW * kH; ++i) {
            // Takes every second pixel of every second row. For i = 321 the target is row 1,
            // column 1, and the source index is 2 * 640 + 2 = 1282.
            prev[i] = frame[(i / kW) * 2 * kSrcW + (i % kW) * 2];
            // Adds 0 to 6 to the previous frame, capped at 255, so the differences computed below
            // stay small.
            warp[i] = static_cast<uint8_t>(std::min(255, prev[i] + static_cast<int>(rng() % 7)));
        }
        diff.resize(kW * kH);
        Utils::AbsDiff(warp.data(), prev.data(), diff.data(), diff.size());

        // A typical motion mask: a few moving blobs (about 8% of the frame)
        // and scattered specks the morphology would remove.
        motionMask.assign(kW * kH, 0);
        const struct {
            int cx, cy, rx, ry;
        } blobs[] = {{60, 60, 30, 22}, {200, 80, 18, 35}, {260, 190, 25, 15}, {120, 180, 40, 20}, {300, 30, 8, 8}};
        for (const auto &b : blobs) {
            // The bounds are clipped to the image, so a blob placed near an edge cannot write
            // outside the mask.
            for (int r = std::max(0, b.cy - b.ry); r <= std::min(kH - 1, b.cy + b.ry); ++r) {
                for (int c = std::max(0, b.cx - b.rx); c <= std::min(kW - 1, b.cx + b.rx); ++c) {
                    // Ellipse test with rx and ry as half axes. For the first blob, column 90 on
                    // row 60 gives dx = 1, dy = 0, a sum of exactly 1, and is still inside.
                    const float dx = float(c - b.cx) / b.rx, dy = float(r - b.cy) / b.ry;
                    if (dx * dx + dy * dy <= 1.0f) motionMask[r * kW + c] = 1;
                }
            }
        }
        // 76800 / 200 = 384 draws; repeats and hits inside a blob make the number of new specks
        // smaller.
        for (int i = 0; i < kW * kH / 200; ++i) motionMask[rng() % (kW * kH)] = 1;
        mask = motionMask;

        flow.resize(kW * kH * 2);
        for (int i = 0; i < kW * kH; ++i) {
            const bool moving = motionMask[i] != 0;
            // Vectors are interleaved x, y. Moving pixels get x from 40 to 99, the others -4 to 4.
            // The generator is unsigned, so 0 - 4 wraps around, and the cast to 16 bits brings
            // back -4.
            flow[2 * i] = static_cast<int16_t>(moving ? 40 + rng() % 60 : rng() % 9 - 4);
            flow[2 * i + 1] = static_cast<int16_t>(moving ? -30 + rng() % 20 : rng() % 9 - 4);
        }
        of.flow = flow.data();
        of.height = kH;
        of.width = kW;
        of.stride = kW;
        parent.resize(kW * kH);
        rank.resize(kW * kH);
    }
};

// Built on the first call and kept until exit. main calls it before any case runs, so construction
// is not timed and happens with no variant selected.
Inputs &In()
{
    static Inputs inputs;
    return inputs;
}

// Runs a case with the dispatch narrowed to one table.
class VariantScope {
public:
    explicit VariantScope(const kernels::KernelTable &t) { kernels::MaskCpuFeatures(t.features); }
    // Sets every feature bit again rather than the mask found at construction, so scopes must not
    // be nested.
    ~VariantScope() { kernels::MaskCpuFeatures(~0u); }
};

std::vector<const kernels::KernelTable *> Variants()
{
    std::vector<const kernels::KernelTable *> out;
    for (size_t i = 0; i < kernels::TableCount(); ++i) {
        const auto &t = kernels::TableAt(i);
        // A table is kept only if the CPU has all the bits it needs: needing 011 on a CPU with 001
        // gives 001, which differs, so it is skipped. A table with no bits always passes.
        if ((t.features & kernels::DetectedCpuFeatures()) == t.features) out.push_back(&t);
    }
    return out;
}

// Ratios printed after the run: {faster candidate, baseline}.
std::vector<std::pair<std::string, std::string>> &Pairs()
{
    static std::vector<std::pair<std::string, std::string>> pairs;
    return pairs;
}

// Registers one case per usable variant, named base/variant. The scope lives inside the lambda, so
// the dispatch is narrowed when the case runs, not when it is registered. bytes is the amount
// handled by one call and only feeds the throughput figure.
template <typename Fn>
void RegisterVariants(const std::string &base, int64_t bytes, Fn fn, const std::string &peer = std::string())
{
    for (const auto *t : Variants()) {
        const std::string name = base + "/" + t->name;
        benchmark::RegisterBenchmark(name.c_str(), [t, fn, bytes](benchmark::State &state) {
            VariantScope scope(*t);
            for (auto _ : state) {
                fn();
                benchmark::ClobberMemory();
            }
            state.SetBytesProcessed(state.iterations() * bytes);
        })->Unit(benchmark::kMicrosecond);
        if (t->features != 0) {
            Pairs().push_back({name, base + "/reference"});
        }
        // Only the last variant in table order is paired with the peer, which gives one row per
        // peer. An empty peer adds none.
        if (!peer.empty() && t == Variants().back()) {
            Pairs().push_back({name, peer});
        }
    }
}

// Selects no variant, so the call runs with the full feature mask. The name is used unchanged,
// which lets a pair refer to it directly.
template <typename Fn>
void RegisterOne(const std::string &name, int64_t bytes, Fn fn)
{
    benchmark::RegisterBenchmark(name.c_str(), [fn, bytes](benchmark::State &state) {
        for (auto _ : state) {
            fn();
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * bytes);
    })->Unit(benchmark::kMicrosecond);
}

void RegisterAll()
{
    // The lambdas run after this function has returned and capture nothing, so what they use must
    // be static. The size covers the largest output written here.
    static Bytes out(kSrcW * kSrcH);
    static std::vector<uint8_t> erodeIn;
    // Copied into a plain vector because Bytes, with its own allocator, is a different type.
    erodeIn.assign(In().mask.begin(), In().mask.end());

    // Used as a value here, so the macro must expand to 0 or 1 and not merely be defined.
    const bool cv = QOMOD_BENCH_HAVE_OPENCV;
    RegisterVariants(
        "AvgDownSample2x/640x480", kSrcW * kSrcH,
        [] { Utils::AvgDownSample2x(In().frame.data(), out.data(), kSrcW, kSrcH, kSrcW, kW, kH); },
        cv ? "cv::resize_INTER_AREA/640x480" : "");
    RegisterVariants("AvgDownSample2x/641x481", 641 * 481, [] {
        Utils::AvgDownSample2x(In().frameOdd.data(), out.data(), 641, 481, 641, 320, 240);
    });
    RegisterVariants(
        "AbsDiff/320x240", 2 * kW * kH,
        [] { Utils::AbsDiff(In().warp.data(), In().prev.data(), out.data(), kW * kH); },
        cv ? "cv::absdiff/320x240" : "");
    RegisterVariants("ThresholdOutside/320x240", kW * kH,
                     [] { Utils::ThresholdOutside(In().diff.data(), kW * kH, 2.0f, 2.6f, out.data()); });
    RegisterVariants("FlowToGrayNeon/320x240", kW * kH * 4,
                     [] { Utils::FlowToGrayNeon(&In().of, out.data()); });
    // The block kernel alone, without the per-row single-vector tail that
    // every variant shares.
    for (const auto *t : Variants()) {
        const std::string name = std::string("FlowGrayBlocks_kernel/9600x8/") + t->name;
        benchmark::RegisterBenchmark(name.c_str(), [t](benchmark::State &state) {
            for (auto _ : state) {
                // Calls the table entry directly, so no VariantScope is needed. 76800 / 8 = 9600
                // blocks of 8 vectors, as in the case name.
                t->flowGrayBlocks(In().flow.data(), out.data(), kW * kH / 8);
                benchmark::ClobberMemory();
            }
            state.SetBytesProcessed(state.iterations() * kW * kH * 4);
        })->Unit(benchmark::kMicrosecond);
        if (t->features != 0) {
            Pairs().push_back({name, "FlowGrayBlocks_kernel/9600x8/reference"});
        }
    }
    RegisterVariants(
        "Morphology_open/320x240", kW * kH, [] { Utils::Morphology(In().mask.data(), kW, kH, out.data()); },
        cv ? "cv::morphologyEx_open3x3/320x240" : "");
    RegisterVariants("Erode/320x240", kW * kH, [] { Utils::Erode(erodeIn, kW, kH, out.data()); });

    RegisterOne("FlowToGray_single/320x240", kW * kH * 4, [] {
        // A new vector for each call, so its allocation is part of the measured time.
        std::vector<uint8_t> gray;
        gray.reserve(kW * kH);
        Utils::FlowToGray(&In().of, gray);
        benchmark::DoNotOptimize(gray.data());
    });
    RegisterOne("CalcConnectComponent/320x240", kW * kH, [] {
        Utils::CalcConnectComponent(In().motionMask.data(), kW * kH, kH, kW, In().parent.data(), In().rank.data());
    });
    RegisterOne("CalcConnectComponent+GenBoxAndCalcVelocity/320x240", kW * kH, [] {
        // The labels reach the box step through the shared parent array, so each iteration
        // computes them again first.
        Utils::CalcConnectComponent(In().motionMask.data(), kW * kH, kH, kW, In().parent.data(), In().rank.data());
        std::vector<MotionObj> boxes;
        Utils::GenBoxAndCalcVelocity(In().parent.data(), kH, kW, kW, 2, 10, &In().of, boxes);
        benchmark::DoNotOptimize(boxes.data());
    });

#if QOMOD_BENCH_HAVE_OPENCV
    cv::setNumThreads(1);
    // These Mats wrap the input buffers without copying. The inputs were constructed earlier, so
    // they are destroyed after the Mats.
    static cv::Mat frame(kSrcH, kSrcW, CV_8UC1, In().frame.data());
    static cv::Mat warp(kH, kW, CV_8UC1, In().warp.data());
    static cv::Mat prev(kH, kW, CV_8UC1, In().prev.data());
    static cv::Mat mask(kH, kW, CV_8UC1, In().motionMask.data());
    // Destinations already have the right size and type, so OpenCV reuses them instead of
    // allocating inside the timed loop.
    static cv::Mat dstHalf(kH, kW, CV_8UC1), dstMask(kH, kW, CV_8UC1), labels(kH, kW, CV_32S), stats, centroids;
    static const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    RegisterOne("cv::resize_INTER_AREA/640x480", kSrcW * kSrcH,
                [] { cv::resize(frame, dstHalf, cv::Size(kW, kH), 0, 0, cv::INTER_AREA); });
    RegisterOne("cv::absdiff/320x240", 2 * kW * kH, [] { cv::absdiff(warp, prev, dstHalf); });
    RegisterOne("cv::morphologyEx_open3x3/320x240", kW * kH,
                [] { cv::morphologyEx(mask, dstMask, cv::MORPH_OPEN, kernel); });
    RegisterOne("cv::connectedComponents_4/320x240", kW * kH,
                [] { benchmark::DoNotOptimize(cv::connectedComponents(mask, labels, 4, CV_32S)); });
    RegisterOne("cv::connectedComponentsWithStats_4/320x240", kW * kH, [] {
        benchmark::DoNotOptimize(cv::connectedComponentsWithStats(mask, labels, stats, centroids, 4, CV_32S));
    });
    // RegisterOne records no pairs, so these are added by hand.
    Pairs().push_back({"CalcConnectComponent/320x240", "cv::connectedComponents_4/320x240"});
    Pairs().push_back(
        {"CalcConnectComponent+GenBoxAndCalcVelocity/320x240", "cv::connectedComponentsWithStats_4/320x240"});
#endif
}

// Console output as usual, and the real time per call of every case kept
// for the ratio table (the median when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // The run name leaves out the aggregate suffix, so a median is filed under the
            // registered case name.
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    mTime[name] = run.GetAdjustedRealTime();
                    mMedian[name] = true;
                }
            } else if (!mMedian[name]) {
                // Without a median the last repetition wins. Once a median is stored, later single
                // runs do not replace it.
                mTime[name] = run.GetAdjustedRealTime();
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-58s %-44s %s\n", "case", "baseline", "speed-up (baseline time / case time)");
        for (const auto &p : Pairs()) {
            const auto a = mTime.find(p.first), b = mTime.find(p.second);
            // Cases left out by a benchmark filter have no time, so their pairs are skipped, and a
            // zero time is never divided by.
            if (a == mTime.end() || b == mTime.end() || a->second <= 0.0) continue;
            // Both times are in microseconds: a baseline of 120 and a case of 30 print 4.00x.
            std::printf("%-58s %-44s %6.2fx\n", p.first.c_str(), p.second.c_str(), b->second / a->second);
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> mTime;
    std::map<std::string, bool> mMedian;
};

} // namespace

int main(int argc, char **argv)
{
    // Removes the flags the library knows from argv, so whatever remains is reported as
    // unrecognized and ends the run.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    In();
    RegisterAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
