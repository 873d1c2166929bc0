// qomod-run: the detector on any video, through the exported interface.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Detector.h"
#include "Draw.h"
#include "VideoSource.h"
#include "VideoWriter.h"

namespace {

// The values match the exit statuses listed in the help text, so a change here needs the same
// change there.
enum ExitCode { kOk = 0, kFailed = 1, kBadOptions = 2, kBadInput = 3, kInitFailed = 4 };

// The caller picks the stream: standard output when help is asked for, standard error when the
// input is missing. The text is itself a printf format, so a literal percent sign has to be
// doubled, as in the frames example.
void Usage(FILE *out)
{
    std::fprintf(out,
        "usage: qomod-run [options] INPUT\n"
        "Runs the QoMod moving-object detector on a video through libQoMod.so.\n\n"
        "INPUT is a Y4M file (4:2:0), raw NV12 (with --size WxH), or any video or image\n"
        "sequence FFmpeg reads (e.g. clip.mp4, frames/%%04d.png).\n\n"
        "Frames of another size than 640x480 are scaled, preserving the aspect ratio, to\n"
        "cover 640x480 and centre-cropped. Boxes and velocities are reported in the input's\n"
        "own pixels: a detector pixel (x, y) maps to input ((x + ox) / s, (y + oy) / s), with\n"
        "s the scale and (ox, oy) the crop offset printed at the start; velocities (input\n"
        "pixels per frame) are the library's half-resolution flow velocities x 2 / s.\n\n"
        "  --config FILE        configuration (default: the shipped ModConfig.xml)\n"
        "  --size WxH           the input is raw NV12 of this size\n"
        "  --camera-state N     camera state passed with every frame (default 1; 0 = idle)\n"
        "  --start N            first input frame to process (0-based, default 0)\n"
        "  --max-frames N       process at most N frames\n"
        "  --json FILE          JSON Lines, one object per processed frame\n"
        "  --mot FILE           MOTChallenge detections: frame(1-based),-1,x,y,w,h,conf,-1,-1,-1\n"
        "  --out FILE           annotated video: boxes and velocity arrows (.y4m, or .mp4 etc.)\n"
        "  --stats FILE         per-frame latency and run summary as JSON (for qomod-report)\n"
        "  --stage-times        also time each stage (turns on the library's timers;\n"
        "                       their lines go to QOMOD_LOG_FILE) and add the shares to --stats\n"
        "  -v, --verbose        keep the library's info lines on standard error\n"
        "  -q, --quiet          no progress bar\n"
        "  -h, --help           this text\n\n"
        "Exit status: 0 done, 2 bad options, 3 unreadable input, 4 the detector's Init failed,\n"
        "1 any other failure.\n");
}

// Accepts a string only if the whole of it is a decimal number in [lo, hi]: "12x" fails because
// parsing stops at the x, and an empty string because nothing was parsed. On failure out keeps its
// old value.
bool ParseLong(const std::string &s, long lo, long hi, long &out)
{
    char *end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// Nearest-rank percentile, without interpolation. For ten values, p = 0.95 gives ceil(9.5) = 10,
// so index 9, the largest; p = 0.5 gives index 4, the fifth smallest. The vector is taken by value
// because it gets sorted, while the caller still needs its latencies in frame order for the
// statistics file.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(p * v.size())) ;
    i = i == 0 ? 0 : i - 1;
    return v[std::min(i, v.size() - 1)];
}

// A detection in the input's own pixels. The corners are inclusive, so the width is xmax - xmin +
// 1; the velocities are in input pixels per frame.
struct MappedBox {
    int xmin, ymin, xmax, ymax;
    double vx, vy, norm;
};

// Converts a detector box to input pixels, rounding outwards and clamping to the frame. The far
// edges are mapped from xmax + 1 and ymax + 1, the outer border of the last pixel, and then made
// inclusive again. With scale 0.5 and no crop offset, x from 10 to 19 becomes 20 to ceil(20 / 0.5)
// - 1 = 39: ten pixels turn into twenty.
MappedBox MapBox(const MotionObj &o, const qomod_tools::FrameMapper &m, int inW, int inH)
{
    MappedBox b;
    b.xmin = std::clamp(static_cast<int>(std::floor(m.ToInputX(o.xmin))), 0, inW - 1);
    b.ymin = std::clamp(static_cast<int>(std::floor(m.ToInputY(o.ymin))), 0, inH - 1);
    b.xmax = std::clamp(static_cast<int>(std::ceil(m.ToInputX(o.xmax + 1.0))) - 1, 0, inW - 1);
    b.ymax = std::clamp(static_cast<int>(std::ceil(m.ToInputY(o.ymax + 1.0))) - 1, 0, inH - 1);
    // Flow velocities are in half-resolution pixels per frame.
    b.vx = o.vx * 2.0 / m.Scale();
    // At scale 0.5 a library velocity of 1.5 becomes 1.5 * 2 / 0.5 = 6. The norm takes the same
    // factor as the components, so it stays in proportion to them.
    b.vy = o.vy * 2.0 / m.Scale();
    b.norm = o.norm * 2.0 / m.Scale();
    return b;
}

// Redraws one status line on standard error by starting it with a carriage return. It stays silent
// when standard error isn't a terminal, so redirected logs don't fill up with progress text. A
// total of zero or less means the length is unknown, and a plain counter replaces the bar.
class Progress {
public:
    explicit Progress(bool on, long total) : mOn(on && isatty(STDERR_FILENO)), mTotal(total),
        mStart(std::chrono::steady_clock::now()) {}
    void Update(long done)
    {
        if (!mOn) {
            return;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
        const double fps = secs > 0 ? done / secs : 0;
        if (mTotal > 0) {
            const int width = 30;
            // Integer arithmetic: 50 of 200 frames gives 50 * 30 / 200 = 7 marks and 23 spaces.
            // The string of marks below is 30 characters long, so width can't grow without
            // lengthening it too.
            const int fill = static_cast<int>(std::min<long>(width, done * width / mTotal));
            std::fprintf(stderr, "\r[%.*s%*s] %ld/%ld frames  %.1f fps ", fill,
                         "##############################", width - fill, "", done, mTotal, fps);
        } else {
            std::fprintf(stderr, "\r%ld frames  %.1f fps ", done, fps);
        }
    }
    void Finish()
    {
        // Ends the line that Update kept rewriting, so that the summary starts on a fresh one.
        if (mOn) {
            std::fputc('\n', stderr);
        }
    }

private:
    bool mOn;
    long mTotal;
    std::chrono::steady_clock::time_point mStart;
};

// Mean of the "[Time] <label> : N us" lines of the library's timers.
std::map<std::string, double> StageTimes(const std::string &logPath)
{
    // Sum and number of samples for each label; a new entry starts at zero for both.
    std::map<std::string, std::pair<double, long>> acc;
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find("[Time] ");
        if (p == std::string::npos) {
            continue;
        }
        // 7 is the length of the "[Time] " marker. From "[Time] Flow : 120 us" this leaves "Flow :
        // 120 us"; the label is cut before the colon and trimmed to "Flow", and atof reads 120 and
        // stops at the unit.
        std::string rest = line.substr(p + 7);
        // Searching from the right lets a label contain ": " itself.
        size_t colon = rest.rfind(": ");
        if (colon == std::string::npos) {
            continue;
        }
        std::string label = rest.substr(0, colon);
        while (!label.empty() && label.back() == ' ') {
            label.pop_back();
        }
        double v = std::atof(rest.c_str() + colon + 2);
        auto &a = acc[label];
        a.first += v;
        a.second += 1;
    }
    std::map<std::string, double> out;
    for (const auto &kv : acc) {
        // The count can't be zero here, because an entry is created together with its first
        // sample.
        out[kv.first] = kv.second.first / kv.second.second;
    }
    return out;
}

std::string JsonString(const std::string &s)
{
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof(b), "\\u%04x", c);
            o += b;
        } else {
            o += c;
        }
    }
    return o + "\"";
}

} // namespace

// Parses the options, sets the library's environment switches, opens the source, initialises the
// detector, opens the outputs, runs the frame loop and then writes the summary. The switches have
// to be set before the detector is first used. A failed detector call is counted and the loop goes
// on, while a read or video write error ends the run.
int main(int argc, char **argv)
{
    std::string input, config, jsonPath, motPath, outPath, statsPath, size;
    // A maxFrames of -1 means no limit; 0 is a valid limit that processes nothing.
    long cameraState = 1, start = 0, maxFrames = -1;
    bool quiet = false, stageTimes = false, verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the value and moves i past it, whatever it looks like:
        // "--json -v" names a file "-v". A missing value ends the program from inside the lambda.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qomod-run: %s needs a value\n", a.c_str());
                std::exit(kBadOptions);
            }
            return argv[++i];
        };
        auto number = [&](long lo, long hi) -> long {
            std::string v = value();
            long n = 0;
            if (!ParseLong(v, lo, hi, n)) {
                std::fprintf(stderr, "qomod-run: %s must be an integer in [%ld, %ld], got '%s'\n", a.c_str(), lo, hi,
                             v.c_str());
                std::exit(kBadOptions);
            }
            return n;
        };
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            return kOk;
        } else if (a == "--config") {
            config = value();
        } else if (a == "--size") {
            size = value();
        } else if (a == "--camera-state") {
            // The limits are those of a 32-bit int, so the cast to int at the Process call loses
            // nothing.
            cameraState = number(-2147483647L - 1, 2147483647L);
        } else if (a == "--start") {
            start = number(0, 1L << 40);
        } else if (a == "--max-frames") {
            maxFrames = number(0, 1L << 40);
        } else if (a == "--json") {
            jsonPath = value();
        } else if (a == "--mot") {
            motPath = value();
        } else if (a == "--out") {
            outPath = value();
        } else if (a == "--stats") {
            statsPath = value();
        } else if (a == "--stage-times") {
            stageTimes = true;
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        } else if (a == "-q" || a == "--quiet") {
            quiet = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            // A lone "-" doesn't get here; it is taken as the input name.
            std::fprintf(stderr, "qomod-run: unknown option %s (see --help)\n", a.c_str());
            return kBadOptions;
        } else if (input.empty()) {
            input = a;
        } else {
            std::fprintf(stderr, "qomod-run: one input only (got '%s' and '%s')\n", input.c_str(), a.c_str());
            return kBadOptions;
        }
    }
    if (input.empty()) {
        Usage(stderr);
        return kBadOptions;
    }
    qomod_tools::SourceOptions sourceOptions;
    if (!size.empty()) {
        int w = 0, h = 0;
        char tail = 0;
        // The extra %c catches trailing text: "640x480" converts two items, "640x480p" three and
        // "640" one, so only the first passes.
        if (std::sscanf(size.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w <= 0 || h <= 0) {
            std::fprintf(stderr, "qomod-run: --size must be WxH, got '%s'\n", size.c_str());
            return kBadOptions;
        }
        sourceOptions.rawWidth = w;
        sourceOptions.rawHeight = h;
    }
    if (config.empty()) {
        config = qomod_tools::DefaultConfigPath();
    }
    std::string logPath;
    // The final 0 passed to setenv keeps a value that the user has already set in the environment.
    if (!stageTimes && !verbose) {
        // The library's info lines (set-up and tear-down) would fill the
        // terminal; its warnings and errors still reach standard error.
        setenv("vendor.camera.vex.mod.logi.disable", "1", 0);
    }
    if (stageTimes) {
        // The library reads its switches once per process, before its first
        // message: set them now, through the host property source.
        setenv("vendor.camera.vex.mod.time.enable", "1", 1);
        const char *log = std::getenv("QOMOD_LOG_FILE");
        if (log == nullptr || *log == '\0') {
            // With --stats run.json the log is run.json.log; without --stats it is qomod-run.log
            // in the working directory.
            logPath = (statsPath.empty() ? std::string("qomod-run") : statsPath) + ".log";
            setenv("QOMOD_LOG_FILE", logPath.c_str(), 1);
            // Timer lines left by an earlier run would otherwise be averaged into this one's stage
            // times.
            std::remove(logPath.c_str());
        } else {
            // A log file chosen by the user isn't deleted, and StageTimes later averages the timer
            // lines it holds at that point.
            logPath = log;
        }
    }

    std::string error;
    auto source = qomod_tools::OpenSource(input, sourceOptions, error);
    if (!source) {
        std::fprintf(stderr, "qomod-run: %s\n", error.c_str());
        return kBadInput;
    }
    const int inW = source->Width(), inH = source->Height();
    qomod_tools::FrameMapper mapper(inW, inH);
    if (!quiet) {
        std::fprintf(stderr, "qomod-run: %s, %dx%d at %.2f fps; detector 640x480 = scale %.4f, crop offset (%.0f, %.0f)\n",
                     input.c_str(), inW, inH, source->Fps(), mapper.Scale(), mapper.OffsetX(), mapper.OffsetY());
    }

    qomod_tools::Detector detector;
    // Runs before the outputs are opened, so a bad configuration doesn't truncate existing JSON or
    // MOT files.
    KRetCode rc = detector.Init(config);
    if (rc != RC_OK) {
        std::fprintf(stderr, "qomod-run: the detector's Init failed (code 0x%08x) with configuration %s\n",
                     static_cast<unsigned>(rc), config.c_str());
        return kInitFailed;
    }

    FILE *json = nullptr, *mot = nullptr;
    // An output that wasn't asked for counts as success and leaves f null; the frame loop tests
    // that pointer before writing.
    auto openOut = [&](const std::string &path, FILE *&f) {
        if (path.empty()) {
            return true;
        }
        f = std::fopen(path.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "qomod-run: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    };
    if (!openOut(jsonPath, json) || !openOut(motPath, mot)) {
        return kFailed;
    }
    std::unique_ptr<qomod_tools::VideoWriter> video;
    if (!outPath.empty()) {
        // The writer gets the input's size, not 640x480, because the boxes are drawn on the native
        // frame.
        video = qomod_tools::OpenVideoWriter(outPath, inW, inH, source->Fps(), error);
        if (!video) {
            std::fprintf(stderr, "qomod-run: %s\n", error.c_str());
            return kFailed;
        }
    }

    // The total is the --max-frames limit, so without that option the progress line shows a plain
    // counter.
    Progress progress(!quiet, maxFrames);
    std::vector<double> latency;
    std::vector<int> processedIndex;
    // frameIndex counts frames read from the input, including skipped ones; processed counts those
    // handed to the detector.
    long frameIndex = -1, processed = 0, withResult = 0, objects = 0, failedCalls = 0;
    qomod_tools::Nv12Frame native, mapped;
    while (maxFrames < 0 || processed < maxFrames) {
        // A false return means either the end of the input or a failure; a non-empty error tells
        // them apart.
        if (!source->Next(native, error)) {
            if (!error.empty()) {
                std::fprintf(stderr, "\nqomod-run: frame %ld: %s\n", frameIndex + 1, error.c_str());
                return kBadInput;
            }
            break;
        }
        ++frameIndex;
        // Skipped frames are still read, so indices keep referring to the input: --start 10
        // --max-frames 5 handles frames 10 to 14.
        if (frameIndex < start) {
            continue;
        }
        if (!mapper.Map(native, mapped)) {
            std::fprintf(stderr, "\nqomod-run: frame %ld changed size; stopping\n", frameIndex);
            return kBadInput;
        }
        MotionObjDetOutput out;
        double us = 0;
        rc = detector.Process(mapped, static_cast<int>(cameraState), 1.0f, out, us);
        // A failed call yields an empty result but still gets its latency entry and its JSON line,
        // so those stay complete for the processed frames.
        if (rc != RC_OK) {
            ++failedCalls;
            out.valid = 0;
            out.objNum = 0;
        }
        // latency and processedIndex grow together; the statistics loop pairs them by position.
        latency.push_back(us);
        processedIndex.push_back(static_cast<int>(frameIndex));
        ++processed;
        if (out.valid) {
            ++withResult;
        }
        objects += out.valid ? out.objNum : 0;

        std::vector<MappedBox> boxes;
        for (int k = 0; out.valid && k < out.objNum; ++k) {
            boxes.push_back(MapBox(out.obj[k], mapper, inW, inH));
        }
        if (json != nullptr) {
            // Frames without objects also get a line, with an empty list. The index is 0-based
            // here, whereas the MOT rows below count from 1.
            std::fprintf(json, "{\"frame\": %ld, \"valid\": %d, \"objects\": [", frameIndex, out.valid ? 1 : 0);
            for (size_t k = 0; k < boxes.size(); ++k) {
                const auto &b = boxes[k];
                std::fprintf(json,
                             "%s{\"xmin\": %d, \"ymin\": %d, \"xmax\": %d, \"ymax\": %d, \"vx\": %.4f, \"vy\": %.4f, "
                             "\"norm\": %.4f}",
                             k ? ", " : "", b.xmin, b.ymin, b.xmax, b.ymax, b.vx, b.vy, b.norm);
            }
            std::fputs("]}\n", json);
        }
        if (mot != nullptr) {
            // Frames without boxes add no rows. The inclusive corners 20 and 39 give a width of 39
            // - 20 + 1 = 20.
            for (const auto &b : boxes) {
                std::fprintf(mot, "%ld,-1,%d,%d,%d,%d,1,-1,-1,-1\n", frameIndex + 1, b.xmin, b.ymin,
                             b.xmax - b.xmin + 1, b.ymax - b.ymin + 1);
            }
        }
        // Drawing comes after detection, which worked on the mapped frame, so the overlay doesn't
        // affect this frame's result.
        if (video) {
            for (const auto &b : boxes) {
                qomod_tools::DrawBox(native, b.xmin, b.ymin, b.xmax, b.ymax, {255, 0, 255});
                // Arrow: where the object would be in five frames.
                qomod_tools::DrawArrow(native, (b.xmin + b.xmax) / 2.0, (b.ymin + b.ymax) / 2.0, b.vx * 5, b.vy * 5,
                                       {255, 255, 0});
            }
            if (!video->Write(native, error)) {
                std::fprintf(stderr, "\nqomod-run: %s\n", error.c_str());
                return kFailed;
            }
        }
        progress.Update(processed);
    }
    progress.Finish();
    if (video && !video->Close(error)) {
        std::fprintf(stderr, "qomod-run: %s\n", error.c_str());
        return kFailed;
    }
    for (FILE *f : {json, mot}) {
        // fclose flushes buffered text, so a full disk may show up only at this point.
        if (f != nullptr && std::fclose(f) != 0) {
            std::fprintf(stderr, "qomod-run: cannot finish an output file: %s\n", std::strerror(errno));
            return kFailed;
        }
    }
    const double median = Percentile(latency, 0.5), p95 = Percentile(latency, 0.95),
                 worst = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());
    // The temporary string lives until the end of the full printf statement, so its c_str() stays
    // valid for the call.
    std::printf("frames %ld, frames with a result %ld, objects %ld%s\n", processed, withResult, objects,
                failedCalls ? (", failed calls " + std::to_string(failedCalls)).c_str() : "");
    std::printf("MotionObjDetAlgoProcess latency: median %.2f ms, p95 %.2f ms, max %.2f ms\n", median / 1000,
                p95 / 1000, worst / 1000);

    if (!statsPath.empty()) {
        std::ostringstream s;
        s << "{\"input\": " << JsonString(input) << ", \"config\": " << JsonString(config) << ", \"width\": " << inW
          << ", \"height\": " << inH << ", \"frames\": " << processed << ", \"frames_with_result\": " << withResult
          << ", \"objects\": " << objects << ", \"latency_us\": {\"median\": " << median << ", \"p95\": " << p95
          << ", \"max\": " << worst << "}, \"per_frame\": [";
        // Pairs of input frame index and latency in microseconds, in processing order; with
        // --start 10 the first pair begins with 10.
        for (size_t k = 0; k < latency.size(); ++k) {
            s << (k ? ", " : "") << "[" << processedIndex[k] << ", " << latency[k] << "]";
        }
        s << "]";
        if (stageTimes) {
            s << ", \"stage_us\": {";
            bool first = true;
            // Read after the frame loop, so the means cover the whole run; the map yields the
            // labels in sorted order.
            for (const auto &kv : StageTimes(logPath)) {
                s << (first ? "" : ", ") << JsonString(kv.first) << ": " << kv.second;
                first = false;
            }
            s << "}";
        }
        s << "}\n";
        std::ofstream f(statsPath);
        f << s.str();
        if (!f) {
            std::fprintf(stderr, "qomod-run: cannot write %s\n", statsPath.c_str());
            return kFailed;
        }
    }
    return kOk;
}
