#pragma once

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/video/tracking.hpp>

#include "Detections.h"
#include "Frame.h"

namespace qomod_tools {

// The same job done the obvious OpenCV way, single-threaded: ORB + brute
// force Hamming matching + RANSAC homography + perspective warp at half
// resolution (nearest-two matching with the ratio test), DIS optical flow (FAST), Otsu on the flow magnitude, 3 x 3
// opening, connected components with statistics, the fastest ten boxes.
class ReferencePipeline {
public:
    ReferencePipeline();
    // Boxes in 640 x 480 pixels (x, y, w, h), velocities in full-resolution
    // pixels per frame.
    std::vector<Box> Process(const Nv12Frame &frame);

private:
    cv::Ptr<cv::ORB> mOrb;
    cv::BFMatcher mMatcher;
    cv::Ptr<cv::DISOpticalFlow> mDis;
    std::vector<cv::KeyPoint> mPrevKeys;
    cv::Mat mPrevDesc, mPrevHalf;
    bool mHavePrev = false;
};

} // namespace qomod_tools
