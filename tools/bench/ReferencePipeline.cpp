/*
 * Finds moving objects by comparing each frame with the one before it. Matched keypoints give a
 * homography for the camera motion, the current half-size image is warped back into the previous
 * view, and the optical flow that remains is thresholded and grouped into boxes. Detection runs at
 * half resolution, and the results are doubled on the way out. The previous keypoints, descriptors
 * and half-size image persist between calls, so frames must arrive in order and each sequence
 * needs its own instance.
 */
#include "ReferencePipeline.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace qomod_tools {

ReferencePipeline::ReferencePipeline()
    : mOrb(cv::ORB::create(500)), mMatcher(cv::NORM_HAMMING, false),
      mDis(cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST))
{
}

std::vector<Box> ReferencePipeline::Process(const Nv12Frame &frame)
{
    std::vector<Box> boxes;
    // Wraps the luma plane without copying it. No row step is given, so rows must be tightly
    // packed at frame.width bytes.
    cv::Mat gray(frame.height, frame.width, CV_8UC1, const_cast<uint8_t *>(frame.Luma()));
    std::vector<cv::KeyPoint> keys;
    cv::Mat desc;
    mOrb->detectAndCompute(gray, cv::noArray(), keys, desc);
    cv::Mat half;
    cv::resize(gray, half, cv::Size(frame.width / 2, frame.height / 2), 0, 0, cv::INTER_AREA);

    if (mHavePrev && !desc.empty() && !mPrevDesc.empty()) {
        // Nearest two neighbours with the usual ratio test.
        std::vector<std::vector<cv::DMatch>> knn;
        // The previous frame is the query side and the current one the train side, which is why
        // queryIdx indexes mPrevKeys and trainIdx indexes keys below.
        mMatcher.knnMatch(mPrevDesc, desc, knn, 2);
        std::vector<cv::Point2f> prevPts, curPts;
        for (const auto &m : knn) {
            // Distances 30 and 40 pass, since 30 < 32; 35 and 40 do not. A lone neighbour cannot
            // be tested and is dropped.
            if (m.size() == 2 && m[0].distance < 0.8f * m[1].distance) {
                prevPts.push_back(mPrevKeys[m[0].queryIdx].pt);
                curPts.push_back(keys[m[0].trainIdx].pt);
            }
        }
        cv::Mat H;
        if (prevPts.size() >= 4) {
            H = cv::findHomography(prevPts, curPts, cv::RANSAC, 3.0);
        }
        // Too few pairs or a failed fit falls back to identity, which treats the camera as still.
        if (H.empty()) {
            H = cv::Mat::eye(3, 3, CV_64F);
        }
        // H maps previous to current full-resolution pixels; bring it to half
        // resolution and pull the current image into the previous geometry.
        cv::Mat S = (cv::Mat_<double>(3, 3) << 0.5, 0, 0, 0, 0.5, 0, 0, 0, 1);
        cv::Mat Hh = S * H * S.inv();
        cv::Mat warped;
        // Hh already maps destination (previous) to source (current) pixels; without
        // WARP_INVERSE_MAP OpenCV would invert it first.
        cv::warpPerspective(half, warped, Hh, half.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);

        cv::Mat flow;
        mDis->calc(mPrevHalf, warped, flow);
        std::vector<cv::Mat> uv;
        cv::split(flow, uv);
        cv::Mat mag;
        cv::magnitude(uv[0], uv[1], mag);
        cv::Mat mag8;
        mag.convertTo(mag8, CV_8U, 16.0);  // sixteenths of a pixel, saturated
        cv::Mat mask;
        double t = cv::threshold(mag8, mask, 0, 1, cv::THRESH_BINARY | cv::THRESH_OTSU);
        if (t < 16) {  // less than a pixel of motion is noise
            cv::threshold(mag8, mask, 16, 1, cv::THRESH_BINARY);
        }
        cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
        cv::Mat labels, stats, centroids;
        int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 4, CV_32S);
        // Label 0 is the background.
        for (int i = 1; i < n; ++i) {
            const int area = stats.at<int>(i, cv::CC_STAT_AREA);
            if (area < 40) {
                continue;
            }
            const int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
            const int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
            // Limits the means to this component's own pixels, as its rectangle may also cover
            // background or a neighbour.
            cv::Mat roi = (labels(cv::Rect(x, y, w, h)) == i);
            cv::Scalar mu = cv::mean(uv[0](cv::Rect(x, y, w, h)), roi);
            cv::Scalar mv = cv::mean(uv[1](cv::Rect(x, y, w, h)), roi);
            Box b;
            b.x = 2.0 * x;
            b.y = 2.0 * y;
            b.w = 2.0 * w;
            b.h = 2.0 * h;
            b.vx = 2.0 * mu[0];
            b.vy = 2.0 * mv[0];
            b.hasVelocity = true;
            boxes.push_back(b);
        }
        // Sorting must precede the cut so that the slowest boxes are the ones dropped.
        std::sort(boxes.begin(), boxes.end(),
                  [](const Box &a, const Box &b) { return std::hypot(a.vx, a.vy) > std::hypot(b.vx, b.vy); });
        if (boxes.size() > 10) {
            boxes.resize(10);
        }
    }
    // Runs even when no boxes were sought, so the next call has a history; all three must come
    // from the same frame.
    mPrevKeys = std::move(keys);
    mPrevDesc = desc;
    mPrevHalf = half.clone();
    mHavePrev = true;
    return boxes;
}

} // namespace qomod_tools
