// One endpoint's slice of a video part, opened in memory and decoded lazily, one picture at a
// time, through the endpoint's shared decoder.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <wrtc/interfaces/mtproto/avio_context_impl.hpp>
#include <wrtc/interfaces/mtproto/ffmpeg_handles.hpp>
#include <wrtc/interfaces/mtproto/video_streaming_decoder_state.hpp>
#include <wrtc/interfaces/mtproto/video_streaming_media.hpp>

#include "kit/video/video_rotation.h"

namespace wrtc::interfaces::mtproto {

class VideoStreamingPartInternal {
public:
    VideoStreamingPartInternal(std::string endpointId, webrtc::VideoRotation rotation,
                               std::vector<uint8_t>&& data, const std::string& container);

    const std::string& get_endpoint_id() const { return endpointId; }
    // The next picture; none once the slice is used up.
    std::optional<media::VideoStreamingPartFrame> get_next_frame(VideoStreamingSharedState& state);

private:
    std::optional<media::MediaDataPacket> read_packet();
    std::unique_ptr<media::DecodableFrame> read_next_decodable_frame();
    std::optional<media::VideoStreamingPartFrame> convert_current_frame();
    void drain(VideoStreamingSharedState& state);
    // Whether the stream came to pictures larger than a broadcast shows; if so the slice has
    // ended, with a warning.
    bool refused_larger_pictures(VideoStreamingSharedState& state);

    int32_t frameCount = 0;
    std::string endpointId;
    bool ended = false;
    const AVStream* videoStream = nullptr;
    std::optional<double> firstPts;
    media::VideoStreamingAVFrame frame;
    std::unique_ptr<AVIOContextImpl> io;
    FormatContextPtr format;
    CodecParametersPtr codecParameters;
    std::deque<media::VideoStreamingPartFrame> drainedFrames;
    webrtc::VideoRotation rotation;
    // Converts pictures that are not 8-bit 4:2:0.
    ScalerPtr scaler;
};

}  // namespace wrtc::interfaces::mtproto
