/*
 * Demuxes and decodes the video of one slice of a broadcast part and hands it out picture by
 * picture as I420 frames. The constructor opens the container and picks the video stream;
 * get_next_frame then feeds packets to a decoder held in the shared state that the caller passes
 * in. When the packets run out, the pictures the decoder still holds are drained into a queue and
 * served from there. The ended flag marks that point, and also a failure or a refused picture
 * size, after which no more packets are read.
 */
#include <wrtc/interfaces/mtproto/video_streaming_part_internal.hpp>

#include "demuxer.hpp"
#include "ffmpeg.hpp"
#include "kit/base/logging.h"
#include "kit/video/i420_buffer.h"

namespace wrtc::interfaces::mtproto {

namespace {

bool is_i420(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// The three planes of an 8-bit 4:2:0 picture are present and as wide as the picture needs.
bool has_i420_planes(const AVFrame* frame) {
    // Chroma width rounds up, so a picture 5 pixels wide needs 3 chroma samples per row. A
    // negative line size, which FFmpeg uses for bottom-up pictures, fails these tests too.
    const int chromaWidth = (frame->width + 1) / 2;
    return frame->data[0] && frame->data[1] && frame->data[2] &&
           frame->linesize[0] >= frame->width && frame->linesize[1] >= chromaWidth &&
           frame->linesize[2] >= chromaWidth;
}

}  // namespace

VideoStreamingPartInternal::VideoStreamingPartInternal(std::string endpointId,
                                                       webrtc::VideoRotation rotation,
                                                       std::vector<uint8_t>&& data,
                                                       const std::string& container)
    : endpointId(std::move(endpointId)),
      io(std::make_unique<AVIOContextImpl>(std::move(data))),
      rotation(rotation) {
    if (frame.get()) format = open_demuxer(*io, container);
    // No frame or no readable container: the slice counts as ended from the start and yields no
    // pictures.
    if (!format) {
        ended = true;
        return;
    }
    // The first video stream wins. If there is none, videoStream stays null and get_next_frame
    // returns nullopt at once.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        videoStream = stream;
        codecParameters = copy_codec_parameters(stream->codecpar);
        break;
    }
}

std::optional<media::VideoStreamingPartFrame> VideoStreamingPartInternal::get_next_frame(
    VideoStreamingSharedState& state) {
    if (!videoStream || !codecParameters) return std::nullopt;
    // The same shared state can serve several slices in turn, so it is told this slice's codec
    // parameters and time base on each call before any packet is sent.
    state.update_decoder_state(codecParameters.get(), videoStream->time_base);
    while (true) {
        // Drained pictures leave in the order the decoder gave them, one per call; an empty queue
        // is the end of the slice.
        if (ended) {
            if (drainedFrames.empty()) return std::nullopt;
            auto next = std::move(drainedFrames.front());
            drainedFrames.pop_front();
            return next;
        }
        const auto packet = read_next_decodable_frame();
        // A read error and the real end of the data look alike here: both start the drain, and the
        // loop then serves the queue.
        if (!packet) {
            ended = true;
            drain(state);
            continue;
        }
        const int sent = state.send_frame(packet.get());
        // Tested before the result code, so that a refused picture size is not also logged as a
        // decoder failure.
        if (refused_larger_pictures(state)) return std::nullopt;
        if (sent != 0) {
            RTC_LOG(LS_ERROR) << "avcodec_send_packet failed with result: " << sent;
            ended = true;
            return std::nullopt;
        }
        const int received = state.receive_frame(frame);
        if (refused_larger_pictures(state)) return std::nullopt;
        // The decoder needs more input before it can give a picture, as codecs that reorder
        // pictures do; the next packet is read.
        if (received == AVERROR(EAGAIN)) continue;
        if (received != 0) {
            RTC_LOG(LS_ERROR) << "avcodec_receive_frame failed with result: " << received;
            ended = true;
            return std::nullopt;
        }
        // A picture that cannot be converted is passed over without being counted, and decoding
        // goes on with the next packet.
        if (auto converted = convert_current_frame()) {
            ++frameCount;
            return converted;
        }
    }
}

void VideoStreamingPartInternal::drain(VideoStreamingSharedState& state) {
    // A null packet tells the decoder that the input is over; it then returns the pictures it held
    // back until it reports AVERROR_EOF.
    const int sent = state.send_frame(nullptr);
    if (refused_larger_pictures(state)) return;
    if (sent != 0) {
        RTC_LOG(LS_ERROR) << "avcodec_send_packet (drain) failed with result: " << sent;
    } else {
        while (true) {
            const int received = state.receive_frame(frame);
            if (refused_larger_pictures(state)) return;
            if (received != 0) {
                if (received != AVERROR_EOF) {
                    RTC_LOG(LS_ERROR)
                        << "avcodec_receive_frame (drain) failed with result: " << received;
                }
                break;
            }
            if (auto converted = convert_current_frame()) {
                ++frameCount;
                drainedFrames.push_back(std::move(*converted));
            }
        }
    }
    // A drained FFmpeg decoder takes no further packets, so the shared state is reset before
    // another slice uses it.
    state.reset();
}

bool VideoStreamingPartInternal::refused_larger_pictures(VideoStreamingSharedState& state) {
    // Headers that told a size that fits may be followed by a stream that changes to one that
    // does not: the slice ends there as if its headers had told it.
    const auto refused = state.take_refused_picture();
    if (!refused) return false;
    warn_refused_pictures(refused->width, refused->height);
    ended = true;
    return true;
}

std::optional<media::MediaDataPacket> VideoStreamingPartInternal::read_packet() {
    media::MediaDataPacket packet;
    if (!packet.get() || av_read_frame(format.get(), packet.get()) < 0) return std::nullopt;
    return packet;
}

std::unique_ptr<media::DecodableFrame> VideoStreamingPartInternal::read_next_decodable_frame() {
    while (auto packet = read_packet()) {
        if (packet->get()->stream_index != videoStream->index) continue;
        // Both times are read before the packet is moved into the new object, because the
        // moved-from wrapper can no longer be relied on to hold it.
        const int64_t pts = packet->get()->pts;
        const int64_t dts = packet->get()->dts;
        return std::make_unique<media::DecodableFrame>(
            media::DecodableFrame{std::move(*packet), pts, dts});
    }
    return nullptr;
}

// Copies or converts the decoded frame into a buffer of its own, since the next receive_frame
// reuses the AVFrame. Returns nullopt for an empty size, missing planes or an unsupported format.
std::optional<media::VideoStreamingPartFrame> VideoStreamingPartInternal::convert_current_frame() {
    const AVFrame* decoded = frame.get();
    const int width = decoded->width;
    const int height = decoded->height;
    if (width <= 0 || height <= 0) return std::nullopt;
    webrtc::scoped_refptr<webrtc::I420Buffer> buffer;
    if (is_i420(decoded->format)) {
        if (!has_i420_planes(decoded)) return std::nullopt;
        buffer = webrtc::I420Buffer::Copy(width, height, decoded->data[0], decoded->linesize[0],
                                          decoded->data[1], decoded->linesize[1], decoded->data[2],
                                          decoded->linesize[2]);
    } else {
        // Other layouts (4:2:2, 4:4:4, high bit depth, semi-planar) are converted; hardware
        // pictures, which no decoder opened here produces, are not.
        const auto pixelFormat = static_cast<AVPixelFormat>(decoded->format);
        if (!sws_isSupportedInput(pixelFormat)) return std::nullopt;
        // sws_getCachedContext either returns the context it was given or frees it and makes
        // another. The scaler therefore gives up ownership first; keeping it would free the old
        // context twice.
        scaler.reset(sws_getCachedContext(scaler.release(), width, height, pixelFormat, width,
                                          height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                          nullptr, nullptr));
        if (!scaler) return std::nullopt;
        buffer = webrtc::I420Buffer::Create(width, height);
        if (!buffer) return std::nullopt;
        uint8_t* planes[4] = {buffer->MutableDataY(), buffer->MutableDataU(),
                              buffer->MutableDataV(), nullptr};
        const int strides[4] = {buffer->StrideY(), buffer->StrideU(), buffer->StrideV(), 0};
        if (sws_scale(scaler.get(), decoded->data, decoded->linesize, 0, height, planes, strides) <=
            0) {
            return std::nullopt;
        }
    }
    if (!buffer) return std::nullopt;
    webrtc::VideoFrame picture =
        webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_rotation(rotation).build();
    // The time counts from the first picture converted in this slice, which gets 0. The number is
    // frameCount before the caller raises it, so numbering starts at 0 as well.
    return media::VideoStreamingPartFrame{endpointId, std::move(picture),
                                          frame.pts(videoStream, firstPts), frameCount};
}

}  // namespace wrtc::interfaces::mtproto
