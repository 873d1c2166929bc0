// The whole MotionObjDetAlgoProcess on 640 x 480 frames of a moving-camera
// scene, in steady state, through the exported interface.
//
//   pipeline_bench [benchmark flags]   per-frame wall and caller-thread CPU
//                                      time: median and 99th percentile
//   pipeline_bench --stage-shares      one run with the library's step timers
//                                      on, printing each step's mean time and
//                                      its share of the frame
//   pipeline_bench --ransac-iterations   one pass over the scene with the debug
//                                      log on, printing the mean number of
//                                      RANSAC iterations per frame (the main
//                                      run reports it as a counter, taken from
//                                      such a pass in a child process)

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "PipelineRunner.h"
#include "Scenes.h"

namespace {

constexpr int kSceneFrames = 120;
constexpr int kWarmupFrames = 20;

// Frames 0 .. n-1 and back again, so that the sequence can loop without a
// jump in the scene.
std::vector<std::vector<uint8_t>> &Frames()
{
    static std::vector<std::vector<uint8_t>> frames = [] {
        scene::SceneGenerator gen(scene::MovingCameraScenes()[0]);
        std::vector<std::vector<uint8_t>> f(kSceneFrames, std::vector<uint8_t>(scene::kFrameBytes));
        for (int t = 0; t < kSceneFrames; ++t) {
            gen.Render(t, f[t].data(), nullptr);
        }
        return f;
    }();
    return frames;
}

size_t PingPong(size_t i)
{
    const size_t n = Frames().size();
    const size_t k = i % (2 * n - 2);
    return k < n ? k : 2 * n - 2 - k;
}

double ThreadCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[idx];
}

// Mean of the registration's "ransac iterations = N" debug lines over one
// loop of the scene; -1 when the library printed none.
double RansacIterationsPass()
{
    const std::string log = "/tmp/qomod_pipeline_ransac_" + std::to_string(getpid()) + ".log";
    setenv("vendor.camera.vex.mod.debuglog.enable", "1", 1);
    setenv("QOMOD_LOG_FILE", log.c_str(), 1);
    {
        scene::Detector detector(scene::ConfigPath());
        if (!detector.ok()) {
            return -1;
        }
        std::vector<uint8_t> work(scene::kFrameBytes);
        MotionObjDetOutput out;
        for (size_t i = 0; i < 2 * Frames().size() - 2; ++i) {
            work = Frames()[PingPong(i)];
            detector.Process(work.data(), &out);
        }
    }
    std::ifstream in(log);
    std::string line;
    double sum = 0;
    int count = 0;
    while (std::getline(in, line)) {
        const size_t at = line.find("ransac iterations = ");
        int it = 0;
        if (at != std::string::npos && std::sscanf(line.c_str() + at + 20, "%d", &it) == 1) {
            sum += it;
            count++;
        }
    }
    std::remove(log.c_str());
    return count > 0 ? sum / count : -1;
}

// Runs the pass in a child (the debug log is fixed once per process) and
// reads its answer back from a file.
double RansacIterationsFromChild()
{
    const std::string result = "/tmp/qomod_pipeline_ransac_result_" + std::to_string(getpid());
    const std::string arg = "--ransac-iterations=" + result;
    char exe[] = "/proc/self/exe";
    char *argv[] = {exe, const_cast<char *>(arg.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double mean = -1;
    if (FILE *f = std::fopen(result.c_str(), "r")) {
        if (std::fscanf(f, "%lf", &mean) != 1) {
            mean = -1;
        }
        std::fclose(f);
    }
    std::remove(result.c_str());
    return mean;
}

void BM_MotionObjDetAlgoProcess(benchmark::State &state)
{
    scene::Detector detector(scene::ConfigPath());
    if (!detector.ok()) {
        state.SkipWithError("MotionObjDetAlgoInit failed");
        return;
    }
    // The caller's frame is rewritten in place by the registration stage, so
    // each call gets a fresh copy (outside the timed region).
    std::vector<uint8_t> work(scene::kFrameBytes);
    MotionObjDetOutput out;
    size_t i = 0;
    for (; i < kWarmupFrames; ++i) {
        work = Frames()[PingPong(i)];
        detector.Process(work.data(), &out);
    }
    std::vector<double> wall, cpu;
    int objects = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), Frames()[PingPong(i++)].data(), work.size());
        state.ResumeTiming();
        const double c0 = ThreadCpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        detector.Process(work.data(), &out);
        const auto t1 = std::chrono::steady_clock::now();
        cpu.push_back(ThreadCpuMs() - c0);
        wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        objects += out.valid != 0 ? out.objNum : 0;
    }
    state.counters["wall_median_ms"] = Percentile(wall, 0.5);
    state.counters["wall_p99_ms"] = Percentile(wall, 0.99);
    state.counters["caller_cpu_median_ms"] = Percentile(cpu, 0.5);
    state.counters["caller_cpu_p99_ms"] = Percentile(cpu, 0.99);
    state.counters["objects_per_frame"] = wall.empty() ? 0 : static_cast<double>(objects) / wall.size();
    state.counters["ransac_iterations_per_frame"] = RansacIterationsFromChild();
}
BENCHMARK(BM_MotionObjDetAlgoProcess)->Unit(benchmark::kMillisecond)->Iterations(1000);

// Runs the scene with the step timers on and sums their "[Time]" lines.
int StageShares()
{
    const std::string log = "/tmp/qomod_pipeline_bench_" + std::to_string(getpid()) + ".log";
    setenv("vendor.camera.vex.mod.time.enable", "1", 1);
    setenv("QOMOD_LOG_FILE", log.c_str(), 1);
    const int frames = 400;
    {
        scene::Detector detector(scene::ConfigPath());
        if (!detector.ok()) {
            std::fprintf(stderr, "MotionObjDetAlgoInit failed\n");
            return 1;
        }
        std::vector<uint8_t> work(scene::kFrameBytes);
        MotionObjDetOutput out;
        for (int i = 0; i < frames; ++i) {
            work = Frames()[PingPong(i)];
            detector.Process(work.data(), &out);
        }
    }
    std::ifstream in(log);
    std::map<std::string, std::pair<double, int>> steps;  // label -> (sum us, count)
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("[Time] ");
        if (at == std::string::npos) {
            continue;
        }
        const size_t colon = line.rfind(": ");
        std::string label = line.substr(at + 7, colon - at - 7);
        label.erase(label.find_last_not_of(' ') + 1);
        long long us = 0;
        char unit[8] = {};
        if (std::sscanf(line.c_str() + colon + 2, "%lld %7s", &us, unit) == 2 && std::strcmp(unit, "us") == 0) {
            steps[label].first += static_cast<double>(us);
            steps[label].second += 1;
        }
    }
    std::remove(log.c_str());
    const auto total = steps.find("CMotionObjDetAlgo_ProcessAlgo");
    const double frameUs = total != steps.end() && total->second.second > 0
                               ? total->second.first / total->second.second
                               : 0;
    std::printf("%-40s %10s %8s %8s\n", "step", "mean us", "count", "share");
    std::vector<std::pair<std::string, std::pair<double, int>>> sorted(steps.begin(), steps.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
        return a.second.first / a.second.second > b.second.first / b.second.second;
    });
    for (const auto &s : sorted) {
        const double mean = s.second.first / s.second.second;
        std::printf("%-40s %10.1f %8d %7.1f%%\n", s.first.c_str(), mean, s.second.second,
                    frameUs > 0 ? 100.0 * mean / frameUs : 0.0);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stage-shares") == 0) {
            return StageShares();
        }
        if (std::strncmp(argv[i], "--ransac-iterations", 19) == 0) {
            const double mean = RansacIterationsPass();
            if (argv[i][19] == '=') {
                FILE *f = std::fopen(argv[i] + 20, "w");
                if (f == nullptr) {
                    return 1;
                }
                std::fprintf(f, "%.3f\n", mean);
                std::fclose(f);
            } else {
                std::printf("RANSAC iterations per frame: %.2f\n", mean);
            }
            return mean < 0 ? 1 : 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
