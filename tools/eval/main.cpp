// qomod-eval: scores detections against a MOTChallenge ground truth.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Detections.h"
#include "Scoring.h"

namespace {

void Usage(FILE *out)
{
    std::fprintf(out,
                 "usage: qomod-eval --gt GT.csv DETECTIONS [--json OUT.json]\n"
                 "Scores detections (qomod-run JSON Lines, or MOT detection CSV when the file name\n"
                 "ends in .csv or .txt) against a MOT ground truth: precision, recall and F1 at\n"
                 "IoU >= 0.5 and >= 0.3 with one-to-one matching per frame (highest IoU first),\n"
                 "velocity error where both sides carry velocities, frames with a result.\n\n"
                 "  --gt FILE        ground truth CSV (frame is 1-based)\n"
                 "  --json FILE      also write the scores as JSON ('-' for stdout)\n"
                 "  --first N        first scored frame, 0-based (default: 1, the first frame has no history)\n"
                 "  --last N         last scored frame (default: the last frame seen)\n"
                 "  -h, --help       this text\n");
}

// The length test comes first because the subtraction would wrap around for a string shorter than
// the suffix. Case matters: "a.CSV" does not end in ".csv".
bool EndsWith(const std::string &s, const char *suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

// Reads both box sets, settles the range of frames to score, and prints a table and optionally
// JSON. Exit status 2 means wrong arguments, 1 a file that could not be read or written.
int main(int argc, char **argv)
{
    std::string gtPath, detPath, jsonPath;
    // A negative last stands for "not given". The parser refuses negative numbers, so no argument
    // can produce it by accident.
    long first = 1, last = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Fetches the value of the current option and moves i past it, so the loop does not see
        // the value as an argument of its own. It ends the program if nothing follows.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qomod-eval: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            return 0;
        } else if (a == "--gt") {
            gtPath = value();
        } else if (a == "--json") {
            jsonPath = value();
        } else if (a == "--first" || a == "--last") {
            std::string v = value();
            char *end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            // Refuses empty text, trailing characters as in "12x", and negative numbers.
            if (end == v.c_str() || *end != '\0' || n < 0) {
                std::fprintf(stderr, "qomod-eval: %s must be a frame index\n", a.c_str());
                return 2;
            }
            (a == "--first" ? first : last) = n;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "qomod-eval: unknown option %s (see --help)\n", a.c_str());
            return 2;
        } else if (detPath.empty()) {
            detPath = a;
        } else {
            std::fprintf(stderr, "qomod-eval: one detections file only\n");
            return 2;
        }
    }
    if (gtPath.empty() || detPath.empty()) {
        Usage(stderr);
        return 2;
    }
    std::string error;
    qomod_tools::FrameBoxes truth, predicted;
    if (!qomod_tools::ReadMotCsv(gtPath, truth, error)) {
        std::fprintf(stderr, "qomod-eval: %s\n", error.c_str());
        return 1;
    }
    // Frames for which the detector gave a result. The JSON Lines reader fills this list, since a
    // result may exist without any box; for CSV it is derived from the boxes below.
    std::vector<int> withResult;
    int frameCount = 0;
    bool csv = EndsWith(detPath, ".csv") || EndsWith(detPath, ".txt");
    bool ok = csv ? qomod_tools::ReadMotCsv(detPath, predicted, error)
                  : qomod_tools::ReadJsonLines(detPath, predicted, &withResult, &frameCount, error);
    if (!ok) {
        std::fprintf(stderr, "qomod-eval: %s\n", error.c_str());
        return 1;
    }
    int lastSeen = 0;
    // The default end of the range is the highest frame found in any source, so that missed
    // objects after the last detection still count.
    for (const auto &kv : truth) lastSeen = std::max(lastSeen, kv.first);
    for (const auto &kv : predicted) lastSeen = std::max(lastSeen, kv.first);
    // Frames are counted from 0, so 45 processed frames end at index 44. With truth up to 40 and
    // detections up to 38, the range then ends at 44.
    if (!csv && frameCount > 0) lastSeen = std::max(lastSeen, frameCount - 1);
    if (last < 0) last = lastSeen;
    if (csv) {
        // A CSV lists boxes only, so a frame without boxes cannot be told from one without a
        // result and is not counted.
        for (const auto &kv : predicted) withResult.push_back(kv.first);
    }
    // Both ends are included; a first frame beyond the last gives 0.
    long framesWithResult = std::count_if(withResult.begin(), withResult.end(),
                                          [&](int f) { return f >= first && f <= last; });
    // 0.5 and 0.3 are the overlap thresholds, each scored over the same frames.
    auto score = qomod_tools::ScoreDetections(truth, predicted, {0.5, 0.3}, static_cast<int>(first),
                                              static_cast<int>(last), framesWithResult);
    std::fputs(qomod_tools::ScoreToTable(score).c_str(), stdout);
    if (!jsonPath.empty()) {
        std::string json = qomod_tools::ScoreToJson(score) + "\n";
        // With "-" the JSON follows the table on standard output.
        if (jsonPath == "-") {
            std::fputs(json.c_str(), stdout);
        } else {
            FILE *f = std::fopen(jsonPath.c_str(), "w");
            // Output is buffered, so a full disk may show up only at fclose; its result is
            // therefore part of the test.
            if (f == nullptr || std::fputs(json.c_str(), f) < 0 || std::fclose(f) != 0) {
                std::fprintf(stderr, "qomod-eval: cannot write %s\n", jsonPath.c_str());
                return 1;
            }
        }
    }
    return 0;
}
