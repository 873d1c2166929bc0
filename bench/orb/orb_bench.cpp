// ORB engine timings at 640 x 480 with 512 points, and OpenCV's ORB (500
// features) + BFMatcher (Hamming) + findHomography (RANSAC) on the same frames.
//
//   taskset -c 2 <build>/bin/orb_bench --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true
// The photo comes from QOMOD_TEST_DATA_DIR, else from <build>/testdata (where
// scripts/fetch-testdata.sh puts it); without it the frames are a synthetic
// texture. The first line of the output and every case's label name the frames.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include "algo/regis/orb/ORBExtractMatchHandle.h"
#include "algo/regis/orb/OrbJacobiLanes.h"
#include "orb/OrbTestImages.h"
#include "orb/OrbTestSupport.h"
#include "utils/Utils.h"

#if QOMOD_BENCH_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Times the steps of an ORB image registration one at a time, then as a whole frame and a whole
// pair, with OpenCV counterparts where that library is built in. One frame pair is made once per
// process, and the cases read it. The engine cases also share one Ready, which holds the engine,
// the features of both frames and their match, so a late step can be timed on real input without
// paying for the earlier ones. Equalisation overwrites its input, so cases work on copies and the
// shared frames stay as built. A full registration extracts, reduces to half size, matches to get
// the homography, then warps.
constexpr int kW = 640, kH = 480;

// Both images are stored row by row without padding, so pixel (x, y) is at y * 640 + x. The cases
// rely on this when they pass kW as the stride or wrap the data in a cv::Mat.
struct Frames {
    std::vector<uint8_t> prev, cur;  // 640 x 480 grey
    // True when graf1.png was loaded, false for the synthetic texture. Label turns it into the
    // short case label, while source carries the longer text printed by main.
    bool photo = false;
    std::string source;  // what the frames were made from
};

// The directory of the photos: the environment's, else the build tree's.
std::string PhotoDir()
{
    const char *dir = std::getenv("QOMOD_TEST_DATA_DIR");
    // A variable that is set but empty counts as not set.
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
#ifdef QOMOD_BENCH_TESTDATA_DIR
    setenv("QOMOD_TEST_DATA_DIR", QOMOD_BENCH_TESTDATA_DIR, 0);
    return QOMOD_BENCH_TESTDATA_DIR;
#else
    return "";
#endif
}

// prev: the photo; cur: the photo turned by 2 degrees, scaled by 1.02 and
// shifted by (12, -7), with sensor noise.
const Frames &GetFrames()
{
    // Built on the first call and kept until exit, so all cases measure the same pixels. The two
    // generators have fixed seeds, which keeps the texture and the noise the same from run to run
    // on one standard library.
    static Frames f = [] {
        Frames fr;
        orbtest::Gray canvas;
        // Spare canvas on each side, giving 800 x 640. Turning, scaling and shifting make cur look
        // outside the area of prev; its sample columns run from about 66 to 710, so with this
        // margin cur has no empty or smeared border.
        const int margin = 80;
        // This must come before LoadPhotoCrop, which is given only a file name: PhotoDir may set
        // the environment variable that names the photo directory. The returned path itself is
        // used just for the source text.
        const std::string dir = PhotoDir();
        fr.photo = orbtest::LoadPhotoCrop("graf1.png", kW + 2 * margin, kH + 2 * margin, canvas);
        fr.source = fr.photo ? dir + "/graf1.png"
                             : "synthetic texture (graf1.png not found in '" + dir +
                                   "': run scripts/fetch-testdata.sh <build>/testdata)";
        if (!fr.photo) {
            canvas.w = kW + 2 * margin;
            canvas.h = kH + 2 * margin;
            canvas.px.resize(static_cast<size_t>(canvas.w) * canvas.h);
            std::mt19937 rng(1);
            // One random grey value per 8 x 8 block, which gives the corner detector many block
            // corners to find. The extra column and row cover sizes that are not a multiple of 8.
            // Here the grid is 101 x 81, and pixel (17, 9) takes cell 1 * 101 + 2 = 103.
            std::vector<uint8_t> cells(static_cast<size_t>(canvas.w / 8 + 1) * (canvas.h / 8 + 1));
            for (uint8_t &c : cells) {
                c = static_cast<uint8_t>(rng());
            }
            for (int y = 0; y < canvas.h; y++) {
                for (int x = 0; x < canvas.w; x++) {
                    canvas.px[static_cast<size_t>(y) * canvas.w + x] = cells[(y / 8) * (canvas.w / 8 + 1) + x / 8];
                }
            }
        }
        // c and sn already contain the scale, so c * c + sn * sn equals s * s. That is why the
        // inverse below divides by s * s and not by s.
        const double a = 2.0 * M_PI / 180.0, s = 1.02, c = std::cos(a) * s, sn = std::sin(a) * s;
        std::mt19937 rng(2);
        std::normal_distribution<double> noise(0.0, 2.0);
        fr.prev.resize(static_cast<size_t>(kW) * kH);
        fr.cur.resize(fr.prev.size());
        for (int y = 0; y < kH; y++) {
            for (int x = 0; x < kW; x++) {
                // prev is the plain centre crop of the canvas, without resampling or noise; only
                // cur gets those.
                fr.prev[static_cast<size_t>(y) * kW + x] = canvas.at(x + margin, y + margin);
                // Inverse of the similarity about the centre.
                const double dx = x - 12.0 - kW / 2.0, dy = y + 7.0 - kH / 2.0;
                // For each pixel of cur this finds the canvas point it comes from, so cur has no
                // holes. At (332, 233) both dx and dy are 0, giving u = 400 and v = 320, the
                // canvas point that prev shows at (320, 240). The scene centre has thus moved by
                // (12, -7).
                const double u = (c * dx + sn * dy) / (s * s) + kW / 2.0 + margin;
                const double v = (-sn * dx + c * dy) / (s * s) + kH / 2.0 + margin;
                // The limit is size - 2 and not size - 1 because the bilinear blend below also
                // reads the neighbours at iu + 1 and iv + 1.
                const int iu = std::min(canvas.w - 2, std::max(0, static_cast<int>(u)));
                const int iv = std::min(canvas.h - 2, std::max(0, static_cast<int>(v)));
                const double fu = u - iu, fv = v - iv;
                const double val = (1 - fv) * ((1 - fu) * canvas.at(iu, iv) + fu * canvas.at(iu + 1, iv)) +
                                   fv * ((1 - fu) * canvas.at(iu, iv + 1) + fu * canvas.at(iu + 1, iv + 1));
                // Adding 0.5 before the cast rounds to nearest, as the cast drops the fraction.
                // The clamp comes first because noise can push a value outside 0 to 255, where the
                // conversion to uint8_t would not be defined.
                fr.cur[static_cast<size_t>(y) * kW + x] =
                    static_cast<uint8_t>(std::min(255.0, std::max(0.0, val + noise(rng) + 0.5)));
            }
        }
        return fr;
    }();
    return f;
}

// Engine state shared by the ORB cases: the features of both frames, their match and the resulting
// homography. The engine is declared first, so it exists before the constructor body extracts with
// it. match is filled from prev, cur and results, so these live beside it for as long as it is
// used.
struct Ready {
    orbtest::Engine engine{kW, kH};
    orbtest::Frame prev, cur;
    std::vector<MatchResult> results;
    ORBMatchProcessParam match;
    float h[9];
    Ready()
    {
        const Frames &f = GetFrames();
        // Extraction equalises its input in place, so it gets copies. Working on the shared frames
        // directly would hand later cases an image that is already equalised.
        std::vector<uint8_t> a = f.prev, b = f.cur;
        orbtest::Extract(engine.handle, a.data(), kW, kH, prev);
        orbtest::Extract(engine.handle, b.data(), kW, kH, cur);
        match = orbtest::MatchParam(prev, cur, results);
        ORBMatchAlgoProcess(engine.handle, &match, sizeof(match));
        // h keeps the homography of this match for BM_OrbWarp, which can then time the warp
        // without matching again.
        std::memcpy(h, match.hMatrix, sizeof(h));
    }
};

// The benchmark library may call a case function several times while it settles on an iteration
// count. The static object makes the extraction and match run once, and the cases call this ahead
// of their timed loop so that set-up is not measured.
Ready &GetReady()
{
    static Ready r;
    return r;
}

void Label(benchmark::State &state)
{
    state.SetLabel(GetFrames().photo ? "graf1.png" : "synthetic texture");
}

// Warps one 320 x 240 single-channel image with the row-major 3 x 3 matrix m through the engine's
// C-style entry point. The block is zeroed first so that any field not set here has a defined
// value. out must hold 76800 bytes.
void WarpHalf(ORBExtractMatchHandle *h, const float m[9], const uint8_t *in, uint8_t *out)
{
    ORBWarpProcessParam p;
    std::memset(&p, 0, sizeof(p));
    std::memcpy(p.hMatrix, m, sizeof(p.hMatrix));
    p.inputImg = const_cast<uint8_t *>(in);
    p.outputImg = out;
    p.width = kW / 2;
    p.height = kH / 2;
    p.channels = 1;
    ORBWarpAlgoProcess(h, &p, sizeof(p));
}

// Equalisation + corners + descriptors of one frame. The equalisation works
// in place, so every case restores its input first, outside the timing: the
// registration stage works on the frame itself and pays no such copy (on a
// loaded machine the 300 KB copy alone took about 100 us).
void BM_OrbExtract(benchmark::State &state)
{
    Ready &r = GetReady();
    const Frames &f = GetFrames();
    std::vector<uint8_t> img(f.cur.size());
    orbtest::Frame out;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(img.data(), f.cur.data(), img.size());
        state.ResumeTiming();
        orbtest::Extract(r.engine.handle, img.data(), kW, kH, out);
        benchmark::DoNotOptimize(out.num);
    }
    // out is refilled by each iteration, so the counter shows the point count of the last one.
    state.counters["points"] = out.num;
    Label(state);
}
BENCHMARK(BM_OrbExtract)->Unit(benchmark::kMicrosecond);

// The parts of the extraction that are not the corner detector: the
// equalisation (with the copy it works on) and the descriptors of the 512
// points.
void BM_OrbEqualize(benchmark::State &state)
{
    const Frames &f = GetFrames();
    std::vector<uint8_t> img(f.cur.size());
    for (auto _ : state) {
        // The copy runs with the timer paused, so the reported time is EqualizeHist alone. Without
        // the restore, the second iteration would equalise an image that is already equalised.
        state.PauseTiming();
        std::memcpy(img.data(), f.cur.data(), img.size());
        state.ResumeTiming();
        orb::EqualizeHist(img.data(), kW, kH);
        benchmark::DoNotOptimize(img.data());
    }
    Label(state);
}
BENCHMARK(BM_OrbEqualize)->Unit(benchmark::kMicrosecond);

// The corner detector of the vision engine alone (with the copy into its
// buffer and the selection of the 512 strongest): the rest of a registration
// case is this engine's own work.
void BM_OrbCorners(benchmark::State &state)
{
    Ready &r = GetReady();
    std::vector<uint8_t> img = GetFrames().cur;
    // Equalised once before the loop, because the detector gets equalised frames in a real
    // extraction and that step has its own case.
    orb::EqualizeHist(img.data(), kW, kH);
    // The size matches the limit of 512 passed to ExtractFeatures, which writes the points here
    // and their number to n.
    std::vector<FeaturePointInfo> points(512);
    uint32_t n = 0;
    for (auto _ : state) {
        r.engine.handle->ExtractFeatures(points.data(), &n, img.data(), kW, kH, 512);
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["points"] = n;
    Label(state);
}
BENCHMARK(BM_OrbCorners)->Unit(benchmark::kMicrosecond);

void BM_OrbDescriptors(benchmark::State &state)
{
    Ready &r = GetReady();
    std::vector<uint8_t> img = GetFrames().cur;
    // The points in r.cur were found on the equalised current frame, so the image is brought to
    // the same state before descriptors are computed at them.
    orb::EqualizeHist(img.data(), kW, kH);
    // 64 bytes are reserved per point, so 512 points need 32768 bytes.
    std::vector<uint8_t> desc(static_cast<size_t>(r.cur.num) * 64);
    for (auto _ : state) {
        r.engine.handle->ComputeORBDescriptors(desc.data(), r.cur.points.data(), r.cur.num, img.data(), kW, kH, kW);
        benchmark::DoNotOptimize(desc.data());
    }
    state.counters["points"] = r.cur.num;
    Label(state);
}
BENCHMARK(BM_OrbDescriptors)->Unit(benchmark::kMicrosecond);

// Window matching, taken set, sort and duplicate filter.
void BM_OrbMatch(benchmark::State &state)
{
    Ready &r = GetReady();
    std::vector<MatchResult> cand;
    for (auto _ : state) {
        // The two calls form a chain: the first fills cand from the stored match input, the second
        // removes duplicates from that same list. The counter below is therefore the number left
        // after both. Reusing cand lets later iterations work in memory that is already allocated.
        r.engine.handle->FilterBestPoints(r.match, cand);
        r.engine.handle->FilterDuplicatePoints(cand);
        benchmark::DoNotOptimize(cand.data());
    }
    state.counters["candidates"] = static_cast<double>(cand.size());
    Label(state);
}
BENCHMARK(BM_OrbMatch)->Unit(benchmark::kMicrosecond);

// RANSAC and refinement over the candidates of the frame pair.
void BM_OrbHomography(benchmark::State &state)
{
    Ready &r = GetReady();
    std::vector<MatchResult> cand;
    r.engine.handle->FilterBestPoints(r.match, cand);
    r.engine.handle->FilterDuplicatePoints(cand);
    // Master copies of the candidate coordinates, with target points in a0 and fixed points in b0.
    // Index i in both belongs to the same match, and this pairing must be kept.
    std::vector<orb::OrbPoint> a0(cand.size()), b0(cand.size());
    for (size_t i = 0; i < cand.size(); i++) {
        a0[i] = {cand[i].targetFeaturePointInfo.x, cand[i].targetFeaturePointInfo.y};
        b0[i] = {cand[i].fixedFeaturePointInfo.x, cand[i].fixedFeaturePointInfo.y};
    }
    std::vector<orb::OrbPoint> a, b;
    std::vector<uint8_t> scratch;
    int32_t inliers = 0;
    for (auto _ : state) {
        // The set points into a and b, and its count is read back as the inlier number, so each
        // iteration starts again from the full candidate list. Otherwise later iterations would
        // run on the survivors of earlier ones. These copies and the scratch clearing are inside
        // the timed region.
        a = a0;
        b = b0;
        scratch.assign(cand.size() * orb::kScratchBytesPerPair, 0);
        orb::PairSet set{a.data(), b.data(), static_cast<int32_t>(a.size())};
        float h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        // RANSAC runs first and the refinement then continues from the same set and the same h, so
        // the order matters. h is reset to the identity in each iteration, so no result carries
        // over.
        r.engine.handle->RansacEstimationFov(set, h, {150, 255.0f, 0.9995f}, scratch.data());
        r.engine.handle->RefineHomography(set, h, scratch.data());
        inliers = set.n;
        benchmark::DoNotOptimize(h);
    }
    state.counters["inliers"] = inliers;
    Label(state);
}
BENCHMARK(BM_OrbHomography)->Unit(benchmark::kMicrosecond);

// The RANSAC samples' Jacobi decompositions of the frame pair, eight per
// call: the lane-by-lane loop (0) against the build the CPU gets (1).
void BM_OrbJacobiLanes(benchmark::State &state)
{
    Ready &r = GetReady();
    std::vector<MatchResult> cand;
    r.engine.handle->FilterBestPoints(r.match, cand);
    r.engine.handle->FilterDuplicatePoints(cand);
    std::vector<orb::OrbPoint> a(cand.size()), b(cand.size());
    for (size_t i = 0; i < cand.size(); i++) {
        a[i] = {cand[i].targetFeaturePointInfo.x, cand[i].targetFeaturePointInfo.y};
        b[i] = {cand[i].fixedFeaturePointInfo.x, cand[i].fixedFeaturePointInfo.y};
    }
    orb::PairSet set{a.data(), b.data(), static_cast<int32_t>(a.size())};
    constexpr int kBatches = 16;
    // Holds 16 batches of 9 x 9 matrices, 81 floats each, one matrix per lane. With eight lanes
    // this is 128 matrices, or about 41 KB, kept static and so off the stack.
    static float ltl[kBatches][orb::kJacobiLanes][81];
    uint64_t seed = ~0ull;
    // k counts accepted samples and has no increment in the loop header. When DltNormalMatrix
    // returns false the slot is drawn again, so every lane ends up with a usable matrix. With
    // eight lanes, k = 19 goes to batch 2, lane 3.
    for (int k = 0; k < kBatches * orb::kJacobiLanes;) {
        orb::OrbPoint sa[4], sb[4];
        orb::DltNormalization norm;
        if (!orb::DrawSelectionSet(sa, sb, set, seed)) {
            state.SkipWithError("no sample");
            return;
        }
        if (orb::DltNormalMatrix(sa, sb, 4, ltl[k / orb::kJacobiLanes][k % orb::kJacobiLanes], norm)) {
            k++;
        }
    }
    // The kernel is chosen once, outside the loop, and both arguments solve matrices prepared in
    // the same way, so the two cases differ only in the solver.
    const orb::JacobiLanesFn solve = state.range(0) == 0 ? orb::JacobiEigenLanesRef : orb::JacobiLanesKernel();
    float w[orb::kJacobiLanes][9], v[orb::kJacobiLanes][81];
    for (auto _ : state) {
        for (int k = 0; k < kBatches; k++) {
            solve(ltl[k], orb::kJacobiLanes, w, v, 2);
            benchmark::DoNotOptimize(v);
        }
    }
    // Counts single decompositions, 128 per iteration with eight lanes, so the items-per-second
    // figure can be compared between the two kernels.
    state.SetItemsProcessed(state.iterations() * kBatches * orb::kJacobiLanes);
    state.SetLabel(state.range(0) == 0 ? "lane by lane" : "vector lanes");
}
BENCHMARK(BM_OrbJacobiLanes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Nearest-neighbour warp of the 320 x 240 half-resolution frame.
void BM_OrbWarp(benchmark::State &state)
{
    Ready &r = GetReady();
    std::vector<uint8_t> in(static_cast<size_t>(kW / 2) * (kH / 2)), out(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        // Takes every second pixel of every second row, without averaging. For i = 321, which is
        // row 1, column 1, the index is 2 * 640 + 2 = 1282, the full-size pixel (2, 2).
        in[i] = GetFrames().cur[(i / (kW / 2)) * 2 * kW + (i % (kW / 2)) * 2];
    }
    for (auto _ : state) {
        WarpHalf(r.engine.handle, r.h, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    Label(state);
}
BENCHMARK(BM_OrbWarp)->Unit(benchmark::kMicrosecond);

// The registration stage's own reduction of the current frame.
void HalfDown(const uint8_t *in, uint8_t *out)
{
    QOCF::Utils::AvgDownSample2x(in, out, kW, kH, kW, kW / 2, kH / 2);
}

// One frame of the registration stage in steady state: the previous frame's
// points are kept, so the frame costs one extraction, the match with its
// homography, the half-resolution reduction and the warp.
void BM_OrbRegisterFrame(benchmark::State &state)
{
    Ready &r = GetReady();
    const Frames &f = GetFrames();
    // A quarter of the pixels: 307200 / 4 = 76800 = 320 x 240, the size WarpHalf works on.
    std::vector<uint8_t> img(f.cur.size()), half(img.size() / 4), warped(half.size());
    orbtest::Frame cur;
    std::vector<MatchResult> results;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(img.data(), f.cur.data(), img.size());
        state.ResumeTiming();
        orbtest::Extract(r.engine.handle, img.data(), kW, kH, cur);
        // Runs after the extraction, so the reduced image is made from the equalised frame, not
        // from the raw copy.
        HalfDown(img.data(), half.data());
        // The parameters are built anew in each iteration from the stored previous features and
        // the fresh current ones. The match call writes hMatrix, which the warp then reads, so
        // these steps cannot be swapped.
        ORBMatchProcessParam m = orbtest::MatchParam(r.prev, cur, results);
        ORBMatchAlgoProcess(r.engine.handle, &m, sizeof(m));
        WarpHalf(r.engine.handle, m.hMatrix, half.data(), warped.data());
        benchmark::DoNotOptimize(warped.data());
    }
    Label(state);
}
BENCHMARK(BM_OrbRegisterFrame)->Unit(benchmark::kMicrosecond);

// Both frames extracted, matched, homography, warp: the whole pair from scratch.
void BM_OrbRegisterPair(benchmark::State &state)
{
    Ready &r = GetReady();
    const Frames &f = GetFrames();
    std::vector<uint8_t> a(f.prev.size()), b(f.cur.size()), half(b.size() / 4), warped(half.size());
    orbtest::Frame fp, fc;
    std::vector<MatchResult> results;
    for (auto _ : state) {
        // Both inputs are restored here, since each extraction equalises its own image.
        state.PauseTiming();
        std::memcpy(a.data(), f.prev.data(), a.size());
        std::memcpy(b.data(), f.cur.data(), b.size());
        state.ResumeTiming();
        orbtest::Extract(r.engine.handle, a.data(), kW, kH, fp);
        orbtest::Extract(r.engine.handle, b.data(), kW, kH, fc);
        HalfDown(b.data(), half.data());
        ORBMatchProcessParam m = orbtest::MatchParam(fp, fc, results);
        ORBMatchAlgoProcess(r.engine.handle, &m, sizeof(m));
        WarpHalf(r.engine.handle, m.hMatrix, half.data(), warped.data());
        benchmark::DoNotOptimize(warped.data());
    }
    Label(state);
}
BENCHMARK(BM_OrbRegisterPair)->Unit(benchmark::kMicrosecond);

#if QOMOD_BENCH_HAVE_OPENCV

// The OpenCV counterpart of the engine. ORB descriptors are bit strings, hence the Hamming
// distance. The constructor limits OpenCV to one thread, a setting that applies to the whole
// process and not just to this object.
struct CvSide {
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500);
    cv::BFMatcher matcher{cv::NORM_HAMMING};
    CvSide() { cv::setNumThreads(1); }

    void Extract(const cv::Mat &img, std::vector<cv::KeyPoint> &kp, cv::Mat &desc)
    {
        orb->detectAndCompute(img, cv::noArray(), kp, desc);
    }
    cv::Mat MatchAndHomography(const std::vector<cv::KeyPoint> &k1, const cv::Mat &d1,
                               const std::vector<cv::KeyPoint> &k2, const cv::Mat &d2)
    {
        std::vector<cv::DMatch> m;
        // Gives each descriptor of d1 its nearest one in d2. There is no cross-check or distance
        // limit, so several points may share a partner, and RANSAC has to reject the wrong pairs.
        matcher.match(d1, d2, m);
        std::vector<cv::Point2f> p1, p2;
        for (const cv::DMatch &d : m) {
            p1.push_back(k1[d.queryIdx].pt);
            p2.push_back(k2[d.trainIdx].pt);
        }
        // p1 and p2 are paired by index, and the result maps points of the first image to the
        // second. A pair counts as an inlier within 3 pixels. The matrix is empty when no model is
        // found.
        return cv::findHomography(p1, p2, cv::RANSAC, 3.0);
    }
};

void BM_OpenCV_Extract(benchmark::State &state)
{
    const Frames &f = GetFrames();
    CvSide cv;
    // The Mat wraps the shared frame without copying it. The cast is needed because this
    // constructor takes a non-const pointer; the extraction only reads the image, so no restore is
    // needed between iterations.
    cv::Mat img(kH, kW, CV_8UC1, const_cast<uint8_t *>(f.cur.data()));
    std::vector<cv::KeyPoint> kp;
    cv::Mat desc;
    for (auto _ : state) {
        cv.Extract(img, kp, desc);
        benchmark::DoNotOptimize(desc.data);
    }
    state.counters["points"] = static_cast<double>(kp.size());
    Label(state);
}
BENCHMARK(BM_OpenCV_Extract)->Unit(benchmark::kMicrosecond);

void BM_OpenCV_MatchHomography(benchmark::State &state)
{
    const Frames &f = GetFrames();
    CvSide cv;
    cv::Mat a(kH, kW, CV_8UC1, const_cast<uint8_t *>(f.prev.data()));
    cv::Mat b(kH, kW, CV_8UC1, const_cast<uint8_t *>(f.cur.data()));
    std::vector<cv::KeyPoint> k1, k2;
    cv::Mat d1, d2;
    // Both extractions happen before the loop, so only matching and findHomography are timed.
    cv.Extract(a, k1, d1);
    cv.Extract(b, k2, d2);
    for (auto _ : state) {
        cv::Mat h = cv.MatchAndHomography(k1, d1, k2, d2);
        benchmark::DoNotOptimize(h.data);
    }
    Label(state);
}
BENCHMARK(BM_OpenCV_MatchHomography)->Unit(benchmark::kMicrosecond);

void BM_OpenCV_RegisterFrame(benchmark::State &state)
{
    const Frames &f = GetFrames();
    CvSide cv;
    cv::Mat a(kH, kW, CV_8UC1, const_cast<uint8_t *>(f.prev.data()));
    cv::Mat b(kH, kW, CV_8UC1, const_cast<uint8_t *>(f.cur.data()));
    std::vector<cv::KeyPoint> k1, k2;
    cv::Mat d1, d2, half, warped;
    // The previous frame is extracted once outside the loop, as in BM_OrbRegisterFrame, where its
    // points are also kept.
    cv.Extract(a, k1, d1);
    for (auto _ : state) {
        cv.Extract(b, k2, d2);
        cv::Mat h = cv.MatchAndHomography(k1, d1, k2, d2);
        cv::resize(b, half, cv::Size(kW / 2, kH / 2), 0, 0, cv::INTER_AREA);
        if (!h.empty()) {
            // h maps previous to current points, which is the output-to-input direction that
            // WARP_INVERSE_MAP expects, so OpenCV does not invert it. With an empty h the warp is
            // skipped, and that iteration is shorter.
            cv::warpPerspective(half, warped, h, half.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP);
        }
        benchmark::DoNotOptimize(warped.data);
    }
    Label(state);
}
BENCHMARK(BM_OpenCV_RegisterFrame)->Unit(benchmark::kMicrosecond);

void BM_OpenCV_RegisterPair(benchmark::State &state)
{
    const Frames &f = GetFrames();
    CvSide cv;
    cv::Mat a(kH, kW, CV_8UC1, const_cast<uint8_t *>(f.prev.data()));
    cv::Mat b(kH, kW, CV_8UC1, const_cast<uint8_t *>(f.cur.data()));
    std::vector<cv::KeyPoint> k1, k2;
    cv::Mat d1, d2, half, warped;
    for (auto _ : state) {
        // Unlike BM_OpenCV_RegisterFrame, both extractions are inside the timed loop, to match
        // BM_OrbRegisterPair.
        cv.Extract(a, k1, d1);
        cv.Extract(b, k2, d2);
        cv::Mat h = cv.MatchAndHomography(k1, d1, k2, d2);
        cv::resize(b, half, cv::Size(kW / 2, kH / 2), 0, 0, cv::INTER_AREA);
        if (!h.empty()) {
            cv::warpPerspective(half, warped, h, half.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP);
        }
        benchmark::DoNotOptimize(warped.data);
    }
    Label(state);
}
BENCHMARK(BM_OpenCV_RegisterPair)->Unit(benchmark::kMicrosecond);

#endif

} // namespace

int main(int argc, char **argv)
{
    // Initialize removes the benchmark flags from argv, so whatever is left afterwards is unknown,
    // and the program stops with 1 before any frame is made.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Building the frames here keeps their cost out of the cases and makes the source text
    // available for the output.
    const Frames &f = GetFrames();
    std::printf("frames: %s, and that image turned by 2 degrees, scaled by 1.02, shifted by (12, -7), with noise\n",
                f.source.c_str());
    // Flushed so that this line is written out ahead of the benchmark report.
    std::fflush(stdout);
    // Must precede RunSpecifiedBenchmarks, because the context is written at the head of the
    // report.
    benchmark::AddCustomContext("frames", f.source);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
