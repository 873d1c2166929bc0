/*
 * Plays rendered scenes through a detector handle and measures the reported boxes against the
 * known truth. Detector owns the handle and the flow, confidence and depth buffers, wraps each
 * frame in a process record and copies the result out. RunScene renders a frame, has it processed
 * and adds to a Score; the first frame is processed but not scored. Summary turns the raw counts
 * into one line of rates and means.
 */
#include "PipelineRunner.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace scene {

namespace {

constexpr float kMinIoU = 0.3f;
constexpr float kMaxVelocityError = 1.0f;  // half-resolution pixels per frame, per component
// A box is on the static background when no object covers at least this
// share of it.
constexpr float kMinObjectCoverage = 0.2f;

} // namespace

Detector::Detector(const std::string &configPath)
    : mFlow(320 * 240 * 2, 0), mConfidence(320 * 240, 255), mDepthData(640 * 480, 0)
{
    MotionObjDetAlgoInitParam param;
    std::memset(&param, 0, sizeof(param));
    param.configPath = configPath.c_str();
    param.pAllocator = mAllocator;
    mInitResult = MotionObjDetAlgoInit(&mHandle, &param, sizeof(param));
    if (mInitResult != RC_OK) {
        // Null after a failed init whatever the call left there, so ok() is false and the
        // destructor skips the deinit.
        mHandle = nullptr;
    }
}

Detector::~Detector()
{
    if (mHandle != nullptr) {
        MotionObjDetAlgoDeinit(&mHandle);
    }
}

KRetCode Detector::Process(uint8_t *nv12, MotionObjDetOutput *out)
{
    MotionObjDetImage img;
    std::memset(&img, 0, sizeof(img));
    img.data = nv12;
    img.size = kFrameBytes;
    img.capacity = kFrameBytes;
    img.width = kFrameW;
    img.height = kFrameH;
    img.strideWidth = kFrameW;
    img.strideHeight = kFrameH;
    MotionObjDetFlow of = {mFlow.data(), mConfidence.data(), 240, 320, 320};
    MotionObjDetDepth depth = {mDepthData.data(), 1};
    MotionObjDetAlgoProcessParam param;
    std::memset(&param, 0, sizeof(param));
    param.input.img = &img;
    param.input.of = &of;
    param.depth = &depth;
    param.cameraState = 1;
    param.zoomRatio = 1.0f;
    KRetCode rc = MotionObjDetAlgoProcess(mHandle, &param, sizeof(param));
    // Copied whatever rc is. The record was zeroed before the call, so a failed call that wrote
    // nothing reads as valid 0 with no objects.
    std::memcpy(out, &param.output, sizeof(*out));
    return rc;
}

Score RunScene(const SceneSpec &sceneSpec, int count, Detector &detector)
{
    SceneGenerator gen(sceneSpec);
    Score s;
    // Sized by the scene's objects but indexed below by position in truth, so truth has to list
    // the objects in the same order and no more of them.
    s.hits.assign(sceneSpec.objects.size(), 0);
    s.overlaps.assign(sceneSpec.objects.size(), 0);
    s.alongError.assign(sceneSpec.objects.size(), 0.0);
    std::vector<uint8_t> frame(kFrameBytes);
    std::vector<Truth> truth;
    for (int t = 0; t < count; ++t) {
        gen.Render(t, frame.data(), &truth);
        MotionObjDetOutput out;
        if (detector.Process(frame.data(), &out) != RC_OK) {
            ++s.failedCalls;
        }
        const int n = out.valid != 0 ? out.objNum : 0;
        // Stored before the skip below, so boxes[t] belongs to frame t, the unscored first one
        // included.
        s.boxes.emplace_back(out.obj, out.obj + std::max(0, std::min(n, 10)));
        if (t == 0) {
            continue;
        }
        ++s.frames;
        if (n > 0) {
            ++s.framesWithAnyBox;
        }
        // Counts a frame once however many of its boxes miss. With no truth at all best stays 0,
        // so a single box is enough.
        bool falseBox = false;
        for (int i = 0; i < n; ++i) {
            const MotionObj &b = out.obj[i];
            float best = 0;
            for (const Truth &tr : truth) {
                best = std::max(best, Coverage(b.xmin, b.ymin, b.xmax, b.ymax, tr.x0, tr.y0, tr.x1, tr.y1));
            }
            if (best < kMinObjectCoverage) {
                falseBox = true;
            }
        }
        if (falseBox) {
            ++s.framesWithFalseBox;
        }
        for (size_t k = 0; k < truth.size(); ++k) {
            const Truth &tr = truth[k];
            bool overlap = false, hit = false;
            float bestErr = 1e9f, bestDx = 0, bestDy = 0;
            for (int i = 0; i < n; ++i) {
                const MotionObj &b = out.obj[i];
                if (IoU(b.xmin, b.ymin, b.xmax, b.ymax, tr.x0, tr.y0, tr.x1, tr.y1) < kMinIoU) {
                    continue;
                }
                overlap = true;
                const float ex = std::fabs(b.vx - tr.vx), ey = std::fabs(b.vy - tr.vy);
                // The error is the larger component: 0.4 and 0.9 give 0.9. The signed differences
                // of that box are kept for the projection below.
                if (std::max(ex, ey) < bestErr) {
                    bestErr = std::max(ex, ey);
                    bestDx = b.vx - tr.vx;
                    bestDy = b.vy - tr.vy;
                }
                if (ex <= kMaxVelocityError && ey <= kMaxVelocityError) {
                    hit = true;
                }
            }
            if (overlap) {
                ++s.overlaps[k];
                const float speed = std::sqrt(tr.vx * tr.vx + tr.vy * tr.vy);
                // Projects the error on the true direction; a still object has none and would
                // divide by zero. Truth (3, 4) with a difference of (-0.6, -0.8) gives (-1.8 -
                // 3.2) / 5 = -1, one pixel per frame too slow.
                if (speed > 0) {
                    s.alongError[k] += (bestDx * tr.vx + bestDy * tr.vy) / speed;
                }
                s.velocityErrorSum += bestErr;
                ++s.velocityErrorCount;
            }
            if (hit) {
                ++s.hits[k];
            }
        }
    }
    return s;
}

std::string Score::Summary(const std::string &name) const
{
    std::ostringstream o;
    o << name << ": " << frames << " frames";
    for (size_t k = 0; k < hits.size(); ++k) {
        // Rounds to one decimal: a rate of 2/3 gives 667.17, cut to 667 and printed as 66.7.
        o << ", object " << k << " hit " << static_cast<int>(HitRate(k) * 1000 + 0.5) / 10.0 << "% (IoU only "
          << static_cast<int>(OverlapRate(k) * 1000 + 0.5) / 10.0 << "%";
        if (overlaps[k] > 0) {
            o << ", speed error " << alongError[k] / overlaps[k];
        }
        o << ")";
    }
    o << ", clean background " << static_cast<int>(CleanRate() * 1000 + 0.5) / 10.0 << "%";
    o << ", frames with a box " << framesWithAnyBox;
    if (velocityErrorCount > 0) {
        o << ", mean velocity error " << velocityErrorSum / velocityErrorCount;
    }
    o << ", failed calls " << failedCalls;
    return o.str();
}

std::string ConfigPath()
{
    return QOMOD_CONFIG_PATH;
}

// An unset or empty variable and an unreadable file all give the empty string, so callers need
// only test for that.
std::string TestPhoto(const std::string &name)
{
    const char *dir = std::getenv("QOMOD_TEST_DATA_DIR");
    if (dir == nullptr || *dir == '\0') {
        return std::string();
    }
    std::string path = std::string(dir) + "/" + name;
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

} // namespace scene
