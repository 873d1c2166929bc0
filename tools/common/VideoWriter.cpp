/*
 * Turns a sequence of NV12 frames into a video file through one of two writers, chosen by the file
 * name. OpenVideoWriter hands out a writer only after its Open succeeded, so callers then call
 * Write for each frame and Close at the end. The Y4M path passes frames on to Y4mWriter. The
 * FFmpeg path converts each frame to planar YUV, gives it to the encoder and moves finished
 * packets to the container, all through one reused frame and one reused packet.
 */
#include "VideoWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Y4m.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace qomod_tools {

namespace {

std::string AvError(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

class Y4mVideoWriter : public VideoWriter {
public:
    // Expresses the rate as a fraction over 1000, so 29.97 becomes 29970:1000. A rate that rounds
    // to zero or less falls back to 30000:1000, which is 30 frames per second.
    bool Open(const std::string &path, int w, int h, double fps, std::string &error)
    {
        int num = static_cast<int>(std::lround(fps * 1000)), den = 1000;
        if (num <= 0) {
            num = 30000;
        }
        return mWriter.Open(path, w, h, num, den, error);
    }
    bool Write(const Nv12Frame &frame, std::string &error) override
    {
        if (!mWriter.Write(frame)) {
            error = "cannot write the Y4M frame";
            return false;
        }
        return true;
    }
    bool Close(std::string &) override
    {
        mWriter.Close();
        return true;
    }

private:
    Y4mWriter mWriter;
};

class FfmpegVideoWriter : public VideoWriter {
public:
    // Finishes the file if the caller did not call Close; an error at this point has nowhere to go
    // and is dropped. The FFmpeg free functions accept null, so this also cleans up after an Open
    // that stopped halfway. The output handle is a field of mFormat and has to be closed before
    // mFormat is freed. mStream belongs to mFormat and is not freed separately.
    ~FfmpegVideoWriter() override
    {
        std::string ignored;
        if (mOpen) {
            Close(ignored);
        }
        sws_freeContext(mSws);
        av_frame_free(&mFrame);
        av_packet_free(&mPacket);
        avcodec_free_context(&mCodec);
        if (mFormat != nullptr) {
            if (mFormat->pb != nullptr) {
                avio_closep(&mFormat->pb);
            }
            avformat_free_context(mFormat);
        }
    }

    bool Open(const std::string &path, int w, int h, double fps, std::string &error)
    {
        av_log_set_level(AV_LOG_ERROR);
        int err = avformat_alloc_output_context2(&mFormat, nullptr, nullptr, path.c_str());
        if (err < 0 || mFormat == nullptr) {
            error = "no output format for " + path + ": " + AvError(err);
            return false;
        }
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (codec == nullptr) {
            codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        }
        if (codec == nullptr) {
            error = "no video encoder available";
            return false;
        }
        mStream = avformat_new_stream(mFormat, nullptr);
        mCodec = avcodec_alloc_context3(codec);
        if (mStream == nullptr || mCodec == nullptr) {
            error = "cannot set up the encoder";
            return false;
        }
        // The encoder clock ticks once per frame, so the rate is rounded to a whole number of at
        // least 1: 29.97 gives 30 and a time base of 1/30.
        const int rate = std::max(1, static_cast<int>(std::lround(fps)));
        mCodec->width = w;
        mCodec->height = h;
        mCodec->time_base = AVRational{1, rate};
        mCodec->framerate = AVRational{rate, 1};
        mCodec->pix_fmt = AV_PIX_FMT_YUV420P;
        mCodec->gop_size = 30;
        mCodec->thread_count = 2;
        mCodec->bit_rate = 4000000;
        // Some containers keep the codec headers once in the file header instead of in the stream.
        // The encoder has to know this before avcodec_open2.
        if (mFormat->oformat->flags & AVFMT_GLOBALHEADER) {
            mCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        if (codec->id == AV_CODEC_ID_H264) {
            av_opt_set(mCodec->priv_data, "preset", "veryfast", 0);
            av_opt_set(mCodec->priv_data, "x264-params", "log=-1", 0);
        }
        err = avcodec_open2(mCodec, codec, nullptr);
        if (err < 0) {
            error = "cannot open the encoder: " + AvError(err);
            return false;
        }
        // Copied after avcodec_open2, because opening the encoder can fill in parameters such as
        // the extradata that the container header needs.
        avcodec_parameters_from_context(mStream->codecpar, mCodec);
        mStream->time_base = mCodec->time_base;
        // Formats flagged AVFMT_NOFILE do their own output and must not be given a file handle.
        if (!(mFormat->oformat->flags & AVFMT_NOFILE)) {
            err = avio_open(&mFormat->pb, path.c_str(), AVIO_FLAG_WRITE);
            if (err < 0) {
                error = "cannot create " + path + ": " + AvError(err);
                return false;
            }
        }
        err = avformat_write_header(mFormat, nullptr);
        if (err < 0) {
            error = "cannot write the header of " + path + ": " + AvError(err);
            return false;
        }
        mFrame = av_frame_alloc();
        mPacket = av_packet_alloc();
        mFrame->format = AV_PIX_FMT_YUV420P;
        mFrame->width = w;
        mFrame->height = h;
        if (av_frame_get_buffer(mFrame, 0) < 0) {
            error = "cannot allocate an encoder frame";
            return false;
        }
        mSws = sws_getContext(w, h, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
        mW = w;
        mH = h;
        // Set only once the header is written and the buffers exist, since Close flushes the
        // encoder and writes a trailer whenever this is true.
        mOpen = true;
        return mSws != nullptr;
    }

    bool Write(const Nv12Frame &frame, std::string &error) override
    {
        if (frame.width != mW || frame.height != mH) {
            error = "frame size changed";
            return false;
        }
        // The encoder may still hold a reference to the buffer of the previous frame. This gives
        // mFrame a buffer of its own in that case, so the conversion below does not overwrite a
        // picture still waiting to be encoded.
        av_frame_make_writable(mFrame);
        const uint8_t *src[4] = {frame.Luma(), frame.Chroma(), nullptr, nullptr};
        // Both NV12 planes have rows of mW bytes: the chroma row holds mW/2 pairs of two bytes.
        int srcStride[4] = {mW, mW, 0, 0};
        sws_scale(mSws, src, srcStride, 0, mH, mFrame->data, mFrame->linesize);
        // Counts frames in encoder ticks: at 30 frames per second, frame 45 is shown at 1.5
        // seconds.
        mFrame->pts = mPts++;
        return Encode(mFrame, error);
    }

    bool Close(std::string &error) override
    {
        if (!mOpen) {
            return true;
        }
        // Cleared before the work, so a second Close, or the one in the destructor, does not flush
        // or write the trailer again.
        mOpen = false;
        // A null frame tells the encoder that no more input comes and makes it release the packets
        // it was holding back. The trailer is attempted even if this fails, but the first error is
        // the one reported.
        bool ok = Encode(nullptr, error);
        if (av_write_trailer(mFormat) < 0 && ok) {
            error = "cannot finish the video file";
            ok = false;
        }
        return ok;
    }

private:
    // Sends one frame, or null to flush, then drains every packet that is ready. One frame may
    // yield no packet or several, because encoders delay and reorder pictures.
    bool Encode(AVFrame *frame, std::string &error)
    {
        int err = avcodec_send_frame(mCodec, frame);
        if (err < 0) {
            error = "encoding failed: " + AvError(err);
            return false;
        }
        while ((err = avcodec_receive_packet(mCodec, mPacket)) == 0) {
            // Writing the header may change the stream's time base, so timestamps are converted:
            // with 1/30 and 1/15360, tick 1 becomes 512.
            av_packet_rescale_ts(mPacket, mCodec->time_base, mStream->time_base);
            mPacket->stream_index = mStream->index;
            err = av_interleaved_write_frame(mFormat, mPacket);
            if (err < 0) {
                error = "writing failed: " + AvError(err);
                return false;
            }
        }
        // EAGAIN means the encoder wants another frame, and EOF that a flush is complete. Both are
        // normal ends of the loop.
        return err == AVERROR(EAGAIN) || err == AVERROR_EOF;
    }

    AVFormatContext *mFormat = nullptr;
    AVCodecContext *mCodec = nullptr;
    AVStream *mStream = nullptr;
    AVFrame *mFrame = nullptr;
    AVPacket *mPacket = nullptr;
    SwsContext *mSws = nullptr;
    int64_t mPts = 0;
    int mW = 0, mH = 0;
    bool mOpen = false;
};

} // namespace

std::unique_ptr<VideoWriter> OpenVideoWriter(const std::string &path, int width, int height, double fps,
                                             std::string &error)
{
    // The comparison is case-sensitive, so "a.Y4M" goes to FFmpeg.
    const bool y4m = path.size() >= 4 && path.compare(path.size() - 4, 4, ".y4m") == 0;
    if (y4m) {
        auto w = std::make_unique<Y4mVideoWriter>();
        if (!w->Open(path, width, height, fps, error)) {
            return nullptr;
        }
        return w;
    }
    auto w = std::make_unique<FfmpegVideoWriter>();
    if (!w->Open(path, width, height, fps, error)) {
        return nullptr;
    }
    return w;
}

} // namespace qomod_tools
