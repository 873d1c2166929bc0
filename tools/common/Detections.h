#pragma once

#include <map>
#include <string>
#include <vector>

namespace qomod_tools {

// One box of one frame, in input pixels: left, top, width, height
// (inclusive pixel bounds xmin..xmax give w = xmax - xmin + 1).
struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    double vx = 0, vy = 0;  // pixels per frame
    bool hasVelocity = false;
    double conf = 1.0;
    int id = -1;
};

// Boxes per 0-based frame index.
using FrameBoxes = std::map<int, std::vector<Box>>;

// MOTChallenge CSV: frame(1-based),id,x,y,w,h,conf,... Ground truth written by
// qomod-synth carries two extra columns vx,vy (pixels per frame). Lines that
// do not parse are reported with their number.
bool ReadMotCsv(const std::string &path, FrameBoxes &out, std::string &error);
bool ParseMotLine(const std::string &line, int &frame0, Box &box);

// JSON Lines of qomod-run: {"frame": N, "valid": 0|1, "objects": [{"xmin":..,
// "ymin":.., "xmax":.., "ymax":.., "vx":.., "vy":.., "norm":..}, ...]}.
// framesWithResult receives the frames whose valid is 1.
bool ReadJsonLines(const std::string &path, FrameBoxes &out, std::vector<int> *framesWithResult, int *frameCount,
                   std::string &error);
bool ParseJsonLine(const std::string &line, int &frame, int &valid, std::vector<Box> &boxes, std::string &error);

double IoU(const Box &a, const Box &b);

} // namespace qomod_tools
