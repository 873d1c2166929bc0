#pragma once

#include <memory>
#include <string>

#include "Frame.h"

struct SwsContext;

namespace qomod_tools {

// A stream of frames in the input's own size, as NV12.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // false at the end of the stream; a non-empty error means a read failure.
    virtual bool Next(Nv12Frame &frame, std::string &error) = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual double Fps() const = 0;
};

struct SourceOptions {
    int rawWidth = 0;  // raw NV12 input: both set from --size WxH
    int rawHeight = 0;
};

// Opens path as Y4M (by its header), raw NV12 (when a size is given), or any
// video or image sequence FFmpeg reads (e.g. "frames/%04d.png").
std::unique_ptr<FrameSource> OpenSource(const std::string &path, const SourceOptions &options, std::string &error);

// Maps frames of the input size to the detector's 640 x 480: scaled
// preserving the aspect ratio to cover 640 x 480, then centre-cropped.
// A detector pixel (x, y) is input pixel ((x + offsetX) / scale, (y + offsetY) / scale).
class FrameMapper {
public:
    FrameMapper(int inWidth, int inHeight, int outWidth = 640, int outHeight = 480);
    ~FrameMapper();
    bool Map(const Nv12Frame &in, Nv12Frame &out);

    double Scale() const { return mScale; }
    double OffsetX() const { return mOffsetX; }
    double OffsetY() const { return mOffsetY; }
    bool Identity() const { return mIdentity; }
    double ToInputX(double x) const { return (x + mOffsetX) / mScale; }
    double ToInputY(double y) const { return (y + mOffsetY) / mScale; }

private:
    int mInW, mInH, mOutW, mOutH;
    int mScaledW = 0, mScaledH = 0;
    double mScale = 1.0;
    double mOffsetX = 0.0, mOffsetY = 0.0;
    bool mIdentity = false;
    ::SwsContext *mSws = nullptr;
    Nv12Frame mScaled;
};

} // namespace qomod_tools
