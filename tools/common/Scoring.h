#pragma once

#include <string>
#include <vector>

#include "Detections.h"

namespace qomod_tools {

struct ThresholdScore {
    double iou = 0.5;
    long truePositives = 0;
    long falsePositives = 0;
    long falseNegatives = 0;
    double Precision() const;
    double Recall() const;
    double F1() const;
};

struct Score {
    std::vector<ThresholdScore> thresholds;  // one per IoU threshold
    long frames = 0;             // frames scored (those of the ground truth range)
    long framesWithResult = 0;   // frames whose detector output was valid
    long velocityPairs = 0;      // matches at the loosest threshold with both velocities
    double velocityErrorMean = 0;    // mean |v_pred - v_true|, pixels per frame
    double velocityErrorMedian = 0;
};

// Scores predictions against the ground truth over frames [first, last]:
// per frame, a one-to-one matching that takes the pair of highest IoU first.
// Velocity errors are taken over the matches at the smallest threshold.
Score ScoreDetections(const FrameBoxes &truth, const FrameBoxes &predicted, const std::vector<double> &ious,
                      int first, int last, long framesWithResult);

std::string ScoreToJson(const Score &s);
std::string ScoreToTable(const Score &s);

} // namespace qomod_tools
