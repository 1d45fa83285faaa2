/*
 * Turns decoded remote pictures into packed I420 buffers and passes them to a single callback.
 * open() builds the sink, whose lambda drops null frames and runs handle_frame through
 * with_receiver. The configuration is read again for each picture, so a new size applies from the
 * next picture on, and nothing is delivered while there is none.
 */
#include "media/video_receiver.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "libyuv/scale.h"
#include "media/raw_format.hpp"

namespace sonorix::media {

namespace {
// The configured extent, or the picture's own where the configured one is below 1.
int target_extent(int16_t configured, int own) {
    return configured < 1 ? own : configured;
}
} // namespace

VideoReceiver::VideoReceiver() = default;

VideoReceiver::~VideoReceiver() {
    // Declared outside the callable so that the sink's reference is dropped after detach has
    // returned, not while the callable runs.
    std::shared_ptr<wrtc::interfaces::media::RemoteVideoSink> released;
    detach([&] {
        released = std::move(remoteSink);
        frameCallback = nullptr;
    });
}

void VideoReceiver::open() {
    auto sink = std::make_shared<wrtc::interfaces::media::RemoteVideoSink>(
        [this, lock = lock](uint32_t ssrc, std::unique_ptr<webrtc::VideoFrame> frame) {
            if (frame == nullptr) {
                return;
            }
            with_receiver(lock, [&] { handle_frame(ssrc, *frame); });
        });
    // After the swap the local holds the previous sink, if there was one, and open() gives up that
    // reference on return.
    std::swap(remoteSink, sink);
}

std::shared_ptr<wrtc::interfaces::media::RemoteVideoSink> VideoReceiver::remote_sink() const {
    return remoteSink;
}

void VideoReceiver::on_frame(const FrameCallback& callback) {
    frameCallback = callback;
}

void VideoReceiver::handle_frame(uint32_t ssrc, const webrtc::VideoFrame& frame) {
    const auto configured = get_config();
    const auto buffer = frame.video_frame_buffer();
    if (!configured || buffer == nullptr) {
        return;
    }
    // Each side falls back on its own: 640x0 configured for a 1280x720 picture gives 640x720, so
    // the aspect ratio can change.
    const int width = target_extent(configured->width, frame.width());
    const int height = target_extent(configured->height, frame.height());
    // The upper bound keeps the casts to uint16_t below exact, as 65,536 would turn into 0.
    if (width < 1 || height < 1 || width > std::numeric_limits<uint16_t>::max() ||
        height > std::numeric_limits<uint16_t>::max()) {
        return;
    }
    const auto source = buffer->ToI420();
    if (source == nullptr) {
        return;
    }

    // Rounding up covers odd sizes: a 5x3 picture has 15 luma bytes and two 3x2 chroma planes of 6
    // bytes, so U starts at byte 15 and V at byte 21.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const size_t lumaSize = static_cast<size_t>(width) * height;
    const size_t chromaSize = static_cast<size_t>(chromaWidth) * chromaHeight;
    io::FrameBuffer picture(i420_frame_bytes(width, height));
    uint8_t* y = picture.data();
    uint8_t* u = y + lumaSize;
    uint8_t* v = u + chromaSize;
    if (libyuv::I420Scale(source->DataY(), source->StrideY(), source->DataU(), source->StrideU(),
                          source->DataV(), source->StrideV(), source->width(), source->height(), y,
                          width, u, chromaWidth, v, chromaWidth, width, height,
                          libyuv::kFilterBox) != 0) {
        return;
    }
    frameCallback(
        ssrc, std::move(picture),
        wrtc::models::FrameData(frame.timestamp_us(), frame.rotation(),
                                static_cast<uint16_t>(width), static_cast<uint16_t>(height)));
}

} // namespace sonorix::media
