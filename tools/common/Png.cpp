/*
 * Turns an NV12 frame into PNG bytes in memory and bytes into Base64 text. Encoding converts and
 * scales the picture to RGB in one swscale pass, then sends that single image through libavcodec.
 * Any failure on the way leaves the result empty.
 */
#include "Png.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace qomod_tools {

std::vector<uint8_t> EncodePng(const Nv12Frame &frame, int outWidth)
{
    std::vector<uint8_t> out;
    if (frame.width <= 0 || frame.height <= 0) {
        return out;
    }
    const int w = outWidth > 0 ? outWidth : frame.width;
    // Keeps the aspect ratio: 1920x1080 at width 640 gives a height of 360. Very wide frames could
    // round down to 0, hence the minimum of 1.
    const int h = std::max(1, static_cast<int>(static_cast<long>(frame.height) * w / frame.width));
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) {
        return out;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *rgb = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    SwsContext *sws = sws_getContext(frame.width, frame.height, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_RGB24, SWS_AREA,
                                     nullptr, nullptr, nullptr);
    if (ctx != nullptr && rgb != nullptr && pkt != nullptr && sws != nullptr) {
        ctx->width = w;
        ctx->height = h;
        ctx->pix_fmt = AV_PIX_FMT_RGB24;
        // The encoder context wants a time base even though a single image has no timing.
        ctx->time_base = AVRational{1, 25};
        rgb->format = AV_PIX_FMT_RGB24;
        rgb->width = w;
        rgb->height = h;
        if (avcodec_open2(ctx, codec, nullptr) == 0 && av_frame_get_buffer(rgb, 0) == 0) {
            const uint8_t *src[4] = {frame.Luma(), frame.Chroma(), nullptr, nullptr};
            // Luma and interleaved chroma rows are both width bytes long and packed.
            int srcStride[4] = {frame.width, frame.width, 0, 0};
            sws_scale(sws, src, srcStride, 0, frame.height, rgb->data, rgb->linesize);
            if (avcodec_send_frame(ctx, rgb) == 0 && avcodec_receive_packet(ctx, pkt) == 0) {
                // Copied out because the packet's buffer is released below.
                out.assign(pkt->data, pkt->data + pkt->size);
            }
        }
    }
    // Reached on success and failure alike; these functions accept pointers that are still null,
    // so a partly failed allocation needs no separate path.
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&rgb);
    avcodec_free_context(&ctx);
    return out;
}

std::string Base64(const std::vector<uint8_t> &data)
{
    static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact output length: each started group of three bytes gives four characters, so 4 bytes
    // need 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Adding to i avoids size() - 2, which would wrap to a huge value for fewer than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kTable[(v >> 18) & 63];
        out += kTable[(v >> 12) & 63];
        out += kTable[(v >> 6) & 63];
        out += kTable[v & 63];
    }
    // One or two bytes remain. One gives two characters and two equals signs, two give three
    // characters and one: the single byte 77 encodes as TQ==.
    if (i < data.size()) {
        uint32_t v = data[i] << 16;
        if (i + 1 < data.size()) {
            v |= data[i + 1] << 8;
        }
        out += kTable[(v >> 18) & 63];
        out += kTable[(v >> 12) & 63];
        out += (i + 1 < data.size()) ? kTable[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace qomod_tools
