/*
 * Measures how well predicted boxes agree with ground truth and formats the result as JSON or as a
 * text table. ScoreDetections walks a frame range, pairs the boxes of each frame through Match at
 * every requested IoU threshold, and adds up hits, false alarms and misses over all frames.
 * Precision, recall and F1 are not stored: they are computed from those totals when a formatter
 * asks for them, so they weight boxes equally, not frames. Velocity errors are gathered in the
 * same pass and reduced to a mean and a median at the end.
 */
#include "Scoring.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace qomod_tools {

double ThresholdScore::Precision() const
{
    // The sum is the number of predictions; with none, the result is 0 instead of a division by
    // zero.
    long d = truePositives + falsePositives;
    return d > 0 ? double(truePositives) / d : 0.0;
}

double ThresholdScore::Recall() const
{
    long d = truePositives + falseNegatives;
    return d > 0 ? double(truePositives) / d : 0.0;
}

double ThresholdScore::F1() const
{
    // Harmonic mean, which stays close to the weaker of the two: with 8 hits, 2 false alarms and 8
    // misses, precision is 0.8, recall is 0.5 and F1 is about 0.615. Two zeros give 0.
    double p = Precision(), r = Recall();
    return (p + r) > 0 ? 2 * p * r / (p + r) : 0.0;
}

namespace {

// Pairs (truth index, predicted index) with IoU >= threshold, best first.
std::vector<std::pair<size_t, size_t>> Match(const std::vector<Box> &t, const std::vector<Box> &p, double threshold)
{
    std::vector<std::tuple<double, size_t, size_t>> cand;
    for (size_t i = 0; i < t.size(); ++i) {
        for (size_t j = 0; j < p.size(); ++j) {
            double iou = IoU(t[i], p[j]);
            if (iou >= threshold) {
                cand.emplace_back(iou, i, j);
            }
        }
    }
    // The stable sort makes ties deterministic: equal IoUs keep the order of insertion, by truth
    // index and then by predicted index.
    std::stable_sort(cand.begin(), cand.end(),
                     [](const auto &a, const auto &b) { return std::get<0>(a) > std::get<0>(b); });
    std::vector<bool> usedT(t.size()), usedP(p.size());
    std::vector<std::pair<size_t, size_t>> pairs;
    // Greedy pass: a box taken by a better pair is gone. With IoUs t0-p0 0.9, t0-p1 0.8 and t1-p0
    // 0.7, only t0-p0 is kept, leaving one miss and one false alarm.
    for (const auto &c : cand) {
        size_t i = std::get<1>(c), j = std::get<2>(c);
        if (!usedT[i] && !usedP[j]) {
            usedT[i] = usedP[j] = true;
            pairs.emplace_back(i, j);
        }
    }
    return pairs;
}

} // namespace

Score ScoreDetections(const FrameBoxes &truth, const FrameBoxes &predicted, const std::vector<double> &ious,
                      int first, int last, long framesWithResult)
{
    Score s;
    s.framesWithResult = framesWithResult;
    for (double t : ious) {
        ThresholdScore ts;
        ts.iou = t;
        s.thresholds.push_back(ts);
    }
    // The 0.5 only keeps min_element from being dereferenced on an empty list; without thresholds
    // the matching loop below never runs.
    const double loosest = ious.empty() ? 0.5 : *std::min_element(ious.begin(), ious.end());
    std::vector<double> velocityErrors;
    static const std::vector<Box> kNone;
    for (int f = first; f <= last; ++f) {
        ++s.frames;
        auto ti = truth.find(f);
        auto pi = predicted.find(f);
        // A frame absent from a map counts as having no boxes, so its predictions become false
        // positives or its truths become misses.
        const auto &t = ti != truth.end() ? ti->second : kNone;
        const auto &p = pi != predicted.end() ? pi->second : kNone;
        for (auto &ts : s.thresholds) {
            auto pairs = Match(t, p, ts.iou);
            ts.truePositives += static_cast<long>(pairs.size());
            ts.falsePositives += static_cast<long>(p.size() - pairs.size());
            ts.falseNegatives += static_cast<long>(t.size() - pairs.size());
            // Exact comparison of doubles works here because both values are copies from the same
            // list.
            if (ts.iou == loosest) {
                for (const auto &pr : pairs) {
                    const Box &a = t[pr.first], &b = p[pr.second];
                    if (a.hasVelocity && b.hasVelocity) {
                        velocityErrors.push_back(std::hypot(a.vx - b.vx, a.vy - b.vy));
                    }
                }
            }
        }
    }
    s.velocityPairs = static_cast<long>(velocityErrors.size());
    if (!velocityErrors.empty()) {
        double sum = 0;
        for (double e : velocityErrors) {
            sum += e;
        }
        s.velocityErrorMean = sum / velocityErrors.size();
        std::sort(velocityErrors.begin(), velocityErrors.end());
        // With an even count this takes the upper of the two middle values: errors 1, 2, 3, 4 give
        // 3.
        s.velocityErrorMedian = velocityErrors[velocityErrors.size() / 2];
    }
    return s;
}

std::string ScoreToJson(const Score &s)
{
    std::string out = "{\"frames\": " + std::to_string(s.frames) +
                      ", \"frames_with_result\": " + std::to_string(s.framesWithResult) + ", \"thresholds\": [";
    char buf[256];
    for (size_t i = 0; i < s.thresholds.size(); ++i) {
        const auto &t = s.thresholds[i];
        std::snprintf(buf, sizeof(buf),
                      "%s{\"iou\": %.2f, \"tp\": %ld, \"fp\": %ld, \"fn\": %ld, \"precision\": %.4f, "
                      "\"recall\": %.4f, \"f1\": %.4f}",
                      i ? ", " : "", t.iou, t.truePositives, t.falsePositives, t.falseNegatives, t.Precision(),
                      t.Recall(), t.F1());
        out += buf;
    }
    // Closes the thresholds array before adding the velocity object. Without velocity pairs both
    // errors print as 0, so readers must check the pair count first.
    std::snprintf(buf, sizeof(buf),
                  "], \"velocity\": {\"pairs\": %ld, \"mean_error\": %.4f, \"median_error\": %.4f}}", s.velocityPairs,
                  s.velocityErrorMean, s.velocityErrorMedian);
    out += buf;
    return out;
}

std::string ScoreToTable(const Score &s)
{
    std::string out;
    char buf[256];
    std::snprintf(buf, sizeof(buf), "frames scored      %ld\nframes with result %ld\n\n", s.frames, s.framesWithResult);
    out += buf;
    out += "  IoU >=      TP      FP      FN  precision  recall      F1\n";
    for (const auto &t : s.thresholds) {
        std::snprintf(buf, sizeof(buf), "  %6.2f %7ld %7ld %7ld     %6.3f  %6.3f  %6.3f\n", t.iou, t.truePositives,
                      t.falsePositives, t.falseNegatives, t.Precision(), t.Recall(), t.F1());
        out += buf;
    }
    if (s.velocityPairs > 0) {
        std::snprintf(buf, sizeof(buf), "\nvelocity error (px/frame) over %ld matches: mean %.3f, median %.3f\n",
                      s.velocityPairs, s.velocityErrorMean, s.velocityErrorMedian);
    } else {
        std::snprintf(buf, sizeof(buf), "\nvelocity error: no matched pair carries velocities\n");
    }
    out += buf;
    return out;
}

} // namespace qomod_tools
