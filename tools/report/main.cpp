// qomod-report: one self-contained HTML page per run.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Detections.h"
#include "Draw.h"
#include "Json.h"
#include "Png.h"
#include "Scoring.h"
#include "VideoSource.h"

namespace {

void Usage(FILE *out)
{
    std::fprintf(out,
        "usage: qomod-report --video INPUT --json DETECTIONS.jsonl [options] -o REPORT.html\n"
        "Writes one self-contained HTML page: a strip of annotated frames, per-frame latency\n"
        "over time, per-stage shares, the scores against a ground truth, and the configuration.\n\n"
        "  --video FILE     the input the detections belong to (Y4M, raw NV12 with --size, FFmpeg)\n"
        "  --size WxH       raw NV12 input size\n"
        "  --json FILE      qomod-run JSON Lines\n"
        "  --stats FILE     qomod-run --stats output (latency, stage times, configuration path)\n"
        "  --gt FILE        MOT ground truth: adds the scores and draws the truth in green\n"
        "  --config FILE    configuration to show (default: the one named in --stats)\n"
        "  --strip N        frames in the strip (default 8)\n"
        "  -o, --out FILE   the HTML page\n"
        "  -h, --help       this text\n");
}

// Makes text fit for HTML. Working character by character keeps the ampersands it adds from being
// escaped again. Apostrophes pass unchanged, so the result must not go into the single-quoted
// attributes used on this page; here it is placed in element text only.
std::string Escape(const std::string &s)
{
    std::string o;
    for (char c : s) {
        switch (c) {
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '&': o += "&amp;"; break;
            case '"': o += "&quot;"; break;
            default: o += c;
        }
    }
    return o;
}

// Reads a whole file without newline conversion. If it cannot be opened, out keeps its old value;
// an empty file succeeds with empty text.
bool ReadText(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Draws latency in milliseconds against the frame number. The x range comes from the first and
// last point, so the points have to be in ascending frame order.
std::string LatencySvg(const std::vector<std::pair<double, double>> &points)
{
    // Picture size and the left, bottom, top and right margins, in pixels. They leave a plot area
    // of 660 x 180.
    const int W = 720, H = 220, L = 50, B = 30, T = 10, R = 10;
    if (points.empty()) {
        return "<p>No latency recorded.</p>";
    }
    double maxY = 0, minX = points.front().first, maxX = points.back().first;
    for (const auto &p : points) {
        maxY = std::max(maxY, p.second);
    }
    // Leaves a tenth of free space above the peak. When all values are zero the scale becomes 1,
    // which avoids dividing by zero in sy.
    maxY = maxY > 0 ? maxY * 1.1 : 1;
    // A single point, or equal ends, would divide by zero in sx; widening the range puts such a
    // point at the left edge.
    if (maxX <= minX) {
        maxX = minX + 1;
    }
    auto sx = [&](double x) { return L + (x - minX) / (maxX - minX) * (W - L - R); };
    // SVG counts y downwards, so the value is subtracted from the base line at 190. With a peak of
    // 10 ms, maxY is 11 and the peak lies at 190 - 10 / 11 * 180, about 26.4.
    auto sy = [&](double y) { return H - B - y / maxY * (H - B - T); };
    std::ostringstream s;
    s << "<svg xmlns='http://www.w3.org/2000/svg' width='" << W << "' height='" << H << "' role='img' "
      << "aria-label='latency per frame'><rect width='100%' height='100%' fill='#fff'/>";
    // Five grid lines, from 0 to maxY in quarters, each with its value to the left of the axis.
    for (int i = 0; i <= 4; ++i) {
        const double v = maxY * i / 4;
        s << "<line x1='" << L << "' x2='" << W - R << "' y1='" << sy(v) << "' y2='" << sy(v)
          << "' stroke='#ddd'/><text x='" << L - 6 << "' y='" << sy(v) + 4
          << "' font-size='11' text-anchor='end'>" << std::fixed;
        // The format stays set on the stream, so the coordinates written afterwards also have one
        // decimal.
        s.precision(1);
        s << v << "</text>";
    }
    s << "<polyline fill='none' stroke='#c0392b' stroke-width='1.5' points='";
    for (const auto &p : points) {
        s << sx(p.first) << "," << sy(p.second) << " ";
    }
    s << "'/><text x='" << (W + L) / 2 << "' y='" << H - 6 << "' font-size='12' text-anchor='middle'>frame</text>"
      << "<text x='12' y='" << H / 2 << "' font-size='12' transform='rotate(-90 12 " << H / 2
      << ")' text-anchor='middle'>ms</text></svg>";
    return s.str();
}

// Draws one bar per stage, scaled to the sum of the three. The argument may be null when the
// statistics hold no stage times.
std::string StageSvg(const qomod_tools::JsonValue *stages)
{
    // The three stages, in pipeline order.
    const char *labels[] = {"__ModRegis__", "ModOf_Process", "__ModProcess__"};
    // Texts shown for the keys in labels; names, colors and labels are matched by index and have
    // to stay in the same order.
    const char *names[] = {"registration", "optical flow", "motion extraction"};
    std::vector<double> v;
    double sum = 0;
    for (const char *l : labels) {
        const qomod_tools::JsonValue *x = stages ? stages->Get(l) : nullptr;
        // A missing or non-numeric entry counts as 0, so v has three values in any case and the
        // drawing loop can index it freely.
        v.push_back(x && x->kind == qomod_tools::JsonValue::Number ? x->n : 0);
        sum += v.back();
    }
    // Covers absent statistics as well as all-zero ones, and keeps the division by sum below
    // valid.
    if (sum <= 0) {
        return "<p>Stage times were not measured (run qomod-run with --stage-times).</p>";
    }
    const int W = 720, rowH = 34;
    std::ostringstream s;
    s << "<svg xmlns='http://www.w3.org/2000/svg' width='" << W << "' height='" << rowH * 3 + 10
      << "' role='img' aria-label='stage shares'><rect width='100%' height='100%' fill='#fff'/>";
    const char *colors[] = {"#2980b9", "#27ae60", "#8e44ad"};
    for (int i = 0; i < 3; ++i) {
        const double share = v[i] / sum;
        // A full share is 390 pixels wide, which leaves 164 pixels for the text after the bar.
        // Times of 1000, 3000 and 6000 give shares of 10, 30 and 60 % and widths of 39, 117 and
        // 234.
        const double w = share * (W - 330);
        s << "<text x='150' y='" << i * rowH + 24 << "' font-size='13' text-anchor='end'>" << names[i] << "</text>"
          << "<rect x='160' y='" << i * rowH + 8 << "' width='" << w << "' height='22' fill='" << colors[i] << "'/>"
          << "<text x='" << 166 + w << "' y='" << i * rowH + 24 << "' font-size='12'>";
        s.precision(1);
        // The stage times are in microseconds and are shown in milliseconds: 1000 becomes 1.0 ms.
        s << std::fixed << share * 100 << " % (" << v[i] / 1000 << " ms)</text>";
    }
    s << "</svg>";
    return s.str();
}

} // namespace

// Loads the detections, truth and statistics, renders the strip from the video, then assembles the
// page in memory and writes it last. Exit status 2 means wrong arguments, 3 a video that cannot be
// opened, and 1 any other failure.
int main(int argc, char **argv)
{
    std::string video, size, jsonPath, statsPath, gtPath, configPath, outPath;
    long strip = 8;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and advances i, which the loop shares, so
        // the value is not parsed as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qomod-report: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            return 0;
        } else if (a == "--video") {
            video = value();
        } else if (a == "--size") {
            size = value();
        } else if (a == "--json") {
            jsonPath = value();
        } else if (a == "--stats") {
            statsPath = value();
        } else if (a == "--gt") {
            gtPath = value();
        } else if (a == "--config") {
            configPath = value();
        } else if (a == "--strip") {
            std::string v = value();
            char *end = nullptr;
            strip = std::strtol(v.c_str(), &end, 10);
            // At least one frame is needed because the strip length is a divisor below. The upper
            // limit keeps the page small, as each picture is embedded in it.
            if (end == v.c_str() || *end != '\0' || strip < 1 || strip > 64) {
                std::fprintf(stderr, "qomod-report: --strip must be 1..64\n");
                return 2;
            }
        } else if (a == "-o" || a == "--out") {
            outPath = value();
        } else {
            std::fprintf(stderr, "qomod-report: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (video.empty() || jsonPath.empty() || outPath.empty()) {
        Usage(stderr);
        return 2;
    }
    std::string error;
    qomod_tools::FrameBoxes detections, truth;
    std::vector<int> withResult;
    int frameCount = 0;
    if (!qomod_tools::ReadJsonLines(jsonPath, detections, &withResult, &frameCount, error)) {
        std::fprintf(stderr, "qomod-report: %s\n", error.c_str());
        return 1;
    }
    if (!gtPath.empty() && !qomod_tools::ReadMotCsv(gtPath, truth, error)) {
        std::fprintf(stderr, "qomod-report: %s\n", error.c_str());
        return 1;
    }
    // Stays empty without --stats. Each section that uses it tests its lookup for null and leaves
    // out its figures or shows a replacement text.
    qomod_tools::JsonValue stats;
    if (!statsPath.empty()) {
        std::string text;
        if (!ReadText(statsPath, text) || !qomod_tools::ParseJson(text, stats, error)) {
            std::fprintf(stderr, "qomod-report: cannot read %s %s\n", statsPath.c_str(), error.c_str());
            return 1;
        }
        // An explicit --config wins over the path recorded in the statistics, which is used only
        // if it is a string.
        if (configPath.empty()) {
            if (const auto *c = stats.Get("config"); c && c->kind == qomod_tools::JsonValue::String) {
                configPath = c->s;
            }
        }
    }

    // Frames of the strip, evenly spread over the detections' range.
    int firstFrame = detections.empty() ? 0 : detections.begin()->first;
    // The frame numbers are sorted keys, so the last entry has the highest. Without detections
    // both ends are 0 and the strip shows frame 0 alone.
    int lastFrame = detections.empty() ? 0 : detections.rbegin()->first;
    // A set, because a range shorter than the strip yields repeated numbers: frames 0 to 3 with a
    // strip of 8 give only 0, 1 and 2.
    std::set<int> wanted;
    for (long k = 0; k < strip; ++k) {
        // Takes the middle of each of the equal parts of the range. For frames 1 to 41 and a strip
        // of 8 the offsets 2.5, 7.5 and so on up to 37.5 are cut to whole numbers, which selects
        // frames 3, 8 and on to 38.
        wanted.insert(firstFrame + static_cast<int>((lastFrame - firstFrame) * (k + 0.5) / strip));
    }
    qomod_tools::SourceOptions so;
    // Both numbers must be read; "640" alone is refused. Without --size the defaults of the
    // options remain.
    if (!size.empty() && std::sscanf(size.c_str(), "%dx%d", &so.rawWidth, &so.rawHeight) != 2) {
        std::fprintf(stderr, "qomod-report: --size must be WxH\n");
        return 2;
    }
    auto source = qomod_tools::OpenSource(video, so, error);
    if (!source) {
        std::fprintf(stderr, "qomod-report: %s\n", error.c_str());
        return 3;
    }
    std::ostringstream stripHtml;
    qomod_tools::Nv12Frame frame;
    // Frames are read one after another, including the unwanted ones, so that idx stays equal to
    // the position in the video. Reading stops after the last wanted frame.
    for (int idx = 0; !wanted.empty() && idx <= *wanted.rbegin(); ++idx) {
        if (!source->Next(frame, error)) {
            // A video shorter than the detections just gives fewer pictures; the rest of the
            // report is still written.
            break;
        }
        if (wanted.count(idx) == 0) {
            continue;
        }
        // The truth is drawn first, so detections remain visible where both overlap.
        if (auto it = truth.find(idx); it != truth.end()) {
            for (const auto &b : it->second) {
                // The corners are inclusive, hence the -1: a box at x = 10 with width 20 ends at
                // column 29.
                qomod_tools::DrawBox(frame, int(b.x), int(b.y), int(b.x + b.w - 1), int(b.y + b.h - 1), {0, 255, 0}, 1);
            }
        }
        if (auto it = detections.find(idx); it != detections.end()) {
            for (const auto &b : it->second) {
                qomod_tools::DrawBox(frame, int(b.x), int(b.y), int(b.x + b.w - 1), int(b.y + b.h - 1), {255, 0, 255});
                // Starts at the centre of the box and shows the movement over five frames, as the
                // legend says: a velocity of 2 pixels per frame gives 10 pixels.
                qomod_tools::DrawArrow(frame, b.x + b.w / 2, b.y + b.h / 2, b.vx * 5, b.vy * 5, {255, 255, 0});
            }
        }
        // The boxes are already part of the pixels here, as drawing changes the frame itself. An
        // empty result means that encoding failed.
        auto png = qomod_tools::EncodePng(frame, 320);
        if (png.empty()) {
            std::fprintf(stderr, "qomod-report: cannot encode frame %d as PNG\n", idx);
            return 1;
        }
        // The picture is embedded as base64 text, so the page needs no image files beside it.
        stripHtml << "<figure><img alt='frame " << idx << "' src='data:image/png;base64,"
                  << qomod_tools::Base64(png) << "'/><figcaption>frame " << idx << "</figcaption></figure>";
    }

    std::vector<std::pair<double, double>> latency;
    if (const auto *pf = stats.Get("per_frame"); pf && pf->kind == qomod_tools::JsonValue::Array) {
        for (const auto &p : pf->a) {
            // Accepts only pairs of frame number and latency and skips anything else. Microseconds
            // become milliseconds, so [7, 12500] is plotted as 12.5 at frame 7.
            if (p.kind == qomod_tools::JsonValue::Array && p.a.size() == 2) {
                latency.emplace_back(p.a[0].n, p.a[1].n / 1000.0);
            }
        }
    }

    std::ostringstream html;
    html << "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'><title>QoMod report: "
         << Escape(video) << "</title><style>"
         << "body{font-family:sans-serif;margin:24px;color:#222}h1{font-size:22px}h2{font-size:17px;margin-top:28px}"
         << ".strip{display:flex;flex-wrap:wrap;gap:8px}figure{margin:0}figcaption{font-size:12px;color:#555}"
         << "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:4px 10px;text-align:right}"
         << "pre{background:#f5f5f5;padding:10px;overflow:auto}.legend span{margin-right:18px}</style></head><body>"
         << "<h1>QoMod run on " << Escape(video) << "</h1>";
    html << "<p>" << frameCount << " frames processed, " << withResult.size() << " with a result";
    if (const auto *l = stats.Get("latency_us")) {
        char buf[160];
        // Looks up one figure and converts it to milliseconds. A missing one is shown as 0.00.
        auto num = [&](const char *k) { const auto *x = l->Get(k); return x ? x->n / 1000.0 : 0.0; };
        std::snprintf(buf, sizeof(buf), "; latency of MotionObjDetAlgoProcess median %.2f ms, p95 %.2f ms, max %.2f ms",
                      num("median"), num("p95"), num("max"));
        html << buf;
    }
    html << ".</p>";
    if (!gtPath.empty()) {
        // Frame 0 is never scored, even if it has detections. The range otherwise follows the
        // first and last frame with detections, and the count of results below uses the same
        // limits.
        const int first = std::max(1, firstFrame);
        long framesWithResult = std::count_if(withResult.begin(), withResult.end(),
                                              [&](int f) { return f >= first && f <= lastFrame; });
        auto score = qomod_tools::ScoreDetections(truth, detections, {0.5, 0.3}, first, lastFrame, framesWithResult);
        html << "<h2>Scores against " << Escape(gtPath) << "</h2><table><tr><th>IoU &ge;</th><th>TP</th><th>FP</th>"
             << "<th>FN</th><th>precision</th><th>recall</th><th>F1</th></tr>";
        char buf[256];
        for (const auto &t : score.thresholds) {
            // Holds numbers only, so this row needs no escaping. The buffer is reused for each
            // threshold and appended before the next pass.
            std::snprintf(buf, sizeof(buf),
                          "<tr><td>%.2f</td><td>%ld</td><td>%ld</td><td>%ld</td><td>%.3f</td><td>%.3f</td><td>%.3f</td></tr>",
                          t.iou, t.truePositives, t.falsePositives, t.falseNegatives, t.Precision(), t.Recall(), t.F1());
            html << buf;
        }
        std::snprintf(buf, sizeof(buf), "</table><p>Velocity error over %ld matches: mean %.3f px/frame, median %.3f.</p>",
                      score.velocityPairs, score.velocityErrorMean, score.velocityErrorMedian);
        html << buf;
    }
    html << "<h2>Frames</h2><p class='legend'><span style='color:#c0c'>&#9632; detection</span>"
         << "<span style='color:#cc0'>&rarr; velocity (5 frames)</span>"
         << (gtPath.empty() ? "" : "<span style='color:#0a0'>&#9632; ground truth</span>") << "</p><div class='strip'>"
         << stripHtml.str() << "</div>";
    html << "<h2>Latency per frame</h2>" << LatencySvg(latency);
    // The lookup may give null, which StageSvg answers with a note instead of a chart.
    html << "<h2>Stage shares</h2>" << StageSvg(stats.Get("stage_us"));
    std::string configText;
    html << "<h2>Configuration</h2>";
    // An unreadable configuration is not an error, since the path may come from a run on another
    // machine; the section then says that it is not available.
    if (!configPath.empty() && ReadText(configPath, configText)) {
        html << "<p>" << Escape(configPath) << "</p><pre>" << Escape(configText) << "</pre>";
    } else {
        html << "<p>Not available.</p>";
    }
    html << "</body></html>\n";
    // Opened only now, so any earlier failure leaves an existing report as it was.
    std::ofstream out(outPath, std::ios::binary);
    out << html.str();
    // A failed open puts the stream into a failed state as well, so this one test covers opening
    // and inserting the text.
    if (!out) {
        std::fprintf(stderr, "qomod-report: cannot write %s\n", outPath.c_str());
        return 1;
    }
    std::printf("qomod-report: %s\n", outPath.c_str());
    return 0;
}
