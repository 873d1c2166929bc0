/*
 * Supplies NV12 frames from several kinds of input and fits them to a fixed output size.
 * OpenSource picks a reader by the options and the first bytes of the file, and hands it out
 * behind the FrameSource interface once its Open has succeeded. Callers then pull frames with Next
 * until it returns false, and look at the error string to tell the end of the stream from a
 * failure. FrameMapper is independent of the readers: it works out scale and crop once in its
 * constructor, then applies them to frames passed to Map, keeping its scaler context and scratch
 * frame between calls.
 */
#include "VideoSource.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Y4m.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace qomod_tools {

namespace {

class Y4mSource : public FrameSource {
public:
    bool Open(const std::string &path, std::string &error) { return mReader.Open(path, error); }
    bool Next(Nv12Frame &frame, std::string &error) override { return mReader.Next(frame, error); }
    int Width() const override { return mReader.Header().width; }
    int Height() const override { return mReader.Header().height; }
    double Fps() const override { return double(mReader.Header().fpsNum) / mReader.Header().fpsDen; }

private:
    Y4mReader mReader;
};

// Reads headerless frames stored back to back, so the size has to come from the caller and nothing
// in the file can confirm it.
class RawNv12Source : public FrameSource {
public:
    ~RawNv12Source() override
    {
        if (mFile != nullptr) {
            std::fclose(mFile);
        }
    }
    bool Open(const std::string &path, int w, int h, std::string &error)
    {
        // NV12 stores one chroma pair per 2 x 2 luma block, hence the even sizes. If only one
        // dimension was given, the other is 0 and is rejected here too.
        if (w <= 0 || h <= 0 || (w % 2) != 0 || (h % 2) != 0 || w > 16384 || h > 16384) {
            error = "--size must be even WxH";
            return false;
        }
        mFile = std::fopen(path.c_str(), "rb");
        if (mFile == nullptr) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        mW = w;
        mH = h;
        return true;
    }
    bool Next(Nv12Frame &frame, std::string &error) override
    {
        frame.Allocate(mW, mH);
        size_t got = std::fread(frame.data.data(), 1, frame.Bytes(), mFile);
        // Nothing read at a frame boundary is the normal end, so error is left alone; a partial
        // frame is reported as a failure below.
        if (got == 0) {
            return false;
        }
        if (got != frame.Bytes()) {
            error = "truncated NV12 frame";
            return false;
        }
        return true;
    }
    int Width() const override { return mW; }
    int Height() const override { return mH; }
    // Raw data carries no timing, so a nominal rate is reported.
    double Fps() const override { return 30.0; }

private:
    FILE *mFile = nullptr;
    int mW = 0, mH = 0;
};

std::string AvError(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

// Demuxes and decodes one video stream with FFmpeg and converts its frames to NV12. Open must
// succeed before Next is called, since Next uses the codec context, frame and packet without
// checking them.
class FfmpegSource : public FrameSource {
public:
    ~FfmpegSource() override
    {
        // Also runs after an Open that failed halfway; these FFmpeg calls accept members that are
        // still null.
        sws_freeContext(mSws);
        av_frame_free(&mFrame);
        av_packet_free(&mPacket);
        avcodec_free_context(&mCodec);
        avformat_close_input(&mFormat);
    }

    bool Open(const std::string &path, std::string &error)
    {
        // This level is global to the process, not private to this source.
        av_log_set_level(AV_LOG_ERROR);
        int err = avformat_open_input(&mFormat, path.c_str(), nullptr, nullptr);
        if (err < 0) {
            error = "cannot open " + path + ": " + AvError(err);
            return false;
        }
        err = avformat_find_stream_info(mFormat, nullptr);
        if (err < 0) {
            error = "cannot read stream info of " + path + ": " + AvError(err);
            return false;
        }
        const AVCodec *codec = nullptr;
        // Passing &codec makes FFmpeg look for a decoder as well, so the chosen stream is one it
        // can decode.
        mStream = av_find_best_stream(mFormat, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (mStream < 0 || codec == nullptr) {
            error = "no decodable video stream in " + path;
            return false;
        }
        mCodec = avcodec_alloc_context3(codec);
        if (mCodec == nullptr ||
            avcodec_parameters_to_context(mCodec, mFormat->streams[mStream]->codecpar) < 0) {
            error = "cannot set up the decoder";
            return false;
        }
        // One decoding thread avoids the extra frame delay of frame threading.
        mCodec->thread_count = 1;
        err = avcodec_open2(mCodec, codec, nullptr);
        if (err < 0) {
            error = "cannot open the decoder: " + AvError(err);
            return false;
        }
        // Even sizes: the 4:2:0 chroma plane needs them.
        mW = mCodec->width & ~1;
        mH = mCodec->height & ~1;
        if (mW <= 0 || mH <= 0) {
            error = "the video has no frame size";
            return false;
        }
        // The guess is 0/1 when the rate is unknown, and the fallback is then 30.
        AVRational rate = av_guess_frame_rate(mFormat, mFormat->streams[mStream], nullptr);
        mFps = (rate.num > 0 && rate.den > 0) ? av_q2d(rate) : 30.0;
        mFrame = av_frame_alloc();
        mPacket = av_packet_alloc();
        return mFrame != nullptr && mPacket != nullptr;
    }

    bool Next(Nv12Frame &frame, std::string &error) override
    {
        // Asks the decoder for a frame before feeding it, because one packet may yield several
        // frames or none. EAGAIN means it needs more input, so a packet is read and the loop tries
        // again.
        while (true) {
            int err = avcodec_receive_frame(mCodec, mFrame);
            if (err == 0) {
                return Convert(frame, error);
            }
            if (err == AVERROR_EOF) {
                return false;
            }
            if (err != AVERROR(EAGAIN)) {
                error = "decoding failed: " + AvError(err);
                return false;
            }
            // Once draining has begun there is no more input to give, so a decoder that still asks
            // for some ends the stream instead of looping forever.
            if (mFlushed) {
                return false;
            }
            err = av_read_frame(mFormat, mPacket);
            if (err < 0) {
                mFlushed = true;
                // A null packet puts the decoder into draining mode; frames it still holds for
                // reordering come out in later rounds before it reports EOF.
                avcodec_send_packet(mCodec, nullptr);
                continue;
            }
            if (mPacket->stream_index == mStream) {
                err = avcodec_send_packet(mCodec, mPacket);
                if (err < 0 && err != AVERROR(EAGAIN)) {
                    av_packet_unref(mPacket);
                    error = "decoding failed: " + AvError(err);
                    return false;
                }
            }
            // Releases packets of other streams as well; the decoder holds its own reference to
            // the data it was sent.
            av_packet_unref(mPacket);
        }
    }

    int Width() const override { return mW; }
    int Height() const override { return mH; }
    double Fps() const override { return mFps; }

private:
    bool Convert(Nv12Frame &frame, std::string &error)
    {
        // The cached context is reused while size and format stay the same and rebuilt if the
        // stream changes them midway. The output remains mW x mH, so a 641 pixel wide video is
        // scaled to 640, not cropped.
        mSws = sws_getCachedContext(mSws, mFrame->width, mFrame->height, static_cast<AVPixelFormat>(mFrame->format),
                                    mW, mH, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (mSws == nullptr) {
            error = "cannot convert the decoded frames";
            return false;
        }
        frame.Allocate(mW, mH);
        uint8_t *dst[4] = {frame.Luma(), frame.Chroma(), nullptr, nullptr};
        // Both planes share one stride: a chroma row has mW / 2 pairs of two bytes each.
        int dstStride[4] = {mW, mW, 0, 0};
        sws_scale(mSws, mFrame->data, mFrame->linesize, 0, mFrame->height, dst, dstStride);
        av_frame_unref(mFrame);
        return true;
    }

    AVFormatContext *mFormat = nullptr;
    AVCodecContext *mCodec = nullptr;
    AVFrame *mFrame = nullptr;
    AVPacket *mPacket = nullptr;
    SwsContext *mSws = nullptr;
    int mStream = -1;
    int mW = 0, mH = 0;
    double mFps = 30.0;
    bool mFlushed = false;
};

bool LooksLikeY4m(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char magic[9] = {0};
    size_t n = std::fread(magic, 1, sizeof(magic), f);
    std::fclose(f);
    // The magic is compared as nine raw bytes without a terminator; a shorter file fails the
    // length test first.
    return n == sizeof(magic) && std::memcmp(magic, "YUV4MPEG2", 9) == 0;
}

} // namespace

std::unique_ptr<FrameSource> OpenSource(const std::string &path, const SourceOptions &options, std::string &error)
{
    // An explicit raw size wins over any header, since raw frames cannot be recognised by content.
    if (options.rawWidth > 0 || options.rawHeight > 0) {
        auto raw = std::make_unique<RawNv12Source>();
        if (!raw->Open(path, options.rawWidth, options.rawHeight, error)) {
            return nullptr;
        }
        return raw;
    }
    // A path that cannot be opened as a plain file also gives false here, which lets patterns such
    // as frames/%04d.png reach FFmpeg.
    if (LooksLikeY4m(path)) {
        auto y4m = std::make_unique<Y4mSource>();
        if (!y4m->Open(path, error)) {
            return nullptr;
        }
        return y4m;
    }
    auto ff = std::make_unique<FfmpegSource>();
    if (!ff->Open(path, error)) {
        return nullptr;
    }
    return ff;
}

FrameMapper::FrameMapper(int inWidth, int inHeight, int outWidth, int outHeight)
    : mInW(inWidth), mInH(inHeight), mOutW(outWidth), mOutH(outHeight)
{
    mIdentity = (inWidth == outWidth && inHeight == outHeight);
    // The larger ratio makes the scaled image cover the output on both axes. For 1920 x 1080 to
    // 640 x 480 the ratios are 0.333 and 0.444, so the scale is 0.444, the scaled size 852 x 480
    // and the horizontal offset 106.
    mScale = std::max(double(outWidth) / inWidth, double(outHeight) / inHeight);
    // Rounding down to even suits the chroma plane; the max keeps the result from dropping below
    // the output size, so the crop in Map stays inside the scaled image.
    mScaledW = std::max(outWidth, static_cast<int>(std::lround(inWidth * mScale)) & ~1);
    mScaledH = std::max(outHeight, static_cast<int>(std::lround(inHeight * mScale)) & ~1);
    // Offsets must be even: an odd horizontal one would start a chroma row on V and swap the two
    // channels, and an odd vertical one has no matching chroma row.
    mOffsetX = ((mScaledW - outWidth) / 2) & ~1;
    mOffsetY = ((mScaledH - outHeight) / 2) & ~1;
    if (mIdentity) {
        mScale = 1.0;
        mOffsetX = mOffsetY = 0.0;
    }
}

FrameMapper::~FrameMapper() { sws_freeContext(mSws); }

bool FrameMapper::Map(const Nv12Frame &in, Nv12Frame &out)
{
    // Scale and offsets hold only for the size given to the constructor, so other frames are
    // refused.
    if (in.width != mInW || in.height != mInH) {
        return false;
    }
    if (mIdentity) {
        out = in;
        return true;
    }
    mSws = sws_getCachedContext(mSws, mInW, mInH, AV_PIX_FMT_NV12, mScaledW, mScaledH, AV_PIX_FMT_NV12, SWS_AREA,
                                nullptr, nullptr, nullptr);
    if (mSws == nullptr) {
        return false;
    }
    mScaled.Allocate(mScaledW, mScaledH);
    const uint8_t *src[4] = {in.Luma(), in.Chroma(), nullptr, nullptr};
    int srcStride[4] = {mInW, mInW, 0, 0};
    uint8_t *dst[4] = {mScaled.Luma(), mScaled.Chroma(), nullptr, nullptr};
    int dstStride[4] = {mScaledW, mScaledW, 0, 0};
    sws_scale(mSws, src, srcStride, 0, mInH, dst, dstStride);

    out.Allocate(mOutW, mOutH);
    const int ox = static_cast<int>(mOffsetX), oy = static_cast<int>(mOffsetY);
    // Copies the crop window row by row; with the 852 wide example, bytes 106 to 745 of each row.
    for (int y = 0; y < mOutH; ++y) {
        std::memcpy(out.Luma() + static_cast<size_t>(y) * mOutW, mScaled.Luma() + static_cast<size_t>(y + oy) * mScaledW + ox,
                    mOutW);
    }
    // Chroma has half the rows, so the vertical offset is halved, but the horizontal one is not,
    // because each row is as many bytes wide as a luma row.
    for (int y = 0; y < mOutH / 2; ++y) {
        std::memcpy(out.Chroma() + static_cast<size_t>(y) * mOutW,
                    mScaled.Chroma() + static_cast<size_t>(y + oy / 2) * mScaledW + ox, mOutW);
    }
    return true;
}

} // namespace qomod_tools
