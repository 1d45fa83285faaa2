// The small FFmpeg holders of video part decoding and the picture a part hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <wrtc/interfaces/mtproto/ffmpeg_handles.hpp>

#include "kit/video/video_frame.h"

namespace wrtc::interfaces::media {

// One FFmpeg packet, allocated with the holder and freed with it.
class MediaDataPacket {
public:
    MediaDataPacket();
    // Null when FFmpeg could not allocate it.
    AVPacket* get() const { return packet.get(); }

private:
    mtproto::PacketPtr packet;
};

// A packet of the video stream with its timing as read.
struct DecodableFrame {
    MediaDataPacket packet;
    int64_t pts = 0;
    int64_t dts = 0;
};

// One FFmpeg frame receiving decoded pictures.
class VideoStreamingAVFrame {
public:
    VideoStreamingAVFrame();
    AVFrame* get() const { return frame.get(); }

    // The picture's time in seconds since `firstPts`, which the first call sets.
    double pts(const AVStream* stream, std::optional<double>& firstPts) const;

private:
    mtproto::FramePtr frame;
};

// A decoded picture of one endpoint: `pts` in seconds since its slice's first picture, `index`
// its position in the slice.
struct VideoStreamingPartFrame {
    std::string endpointId;
    webrtc::VideoFrame frame;
    double pts = 0;
    int32_t index = 0;
};

}  // namespace wrtc::interfaces::media
