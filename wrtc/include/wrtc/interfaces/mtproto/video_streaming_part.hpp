// A broadcast video part: pictures of one or more endpoints, each picked by time, or in audio
// mode the audio of a single-stream broadcast. A part made of no bytes yields nothing.
//
//   VideoStreamingPart part(std::move(bytes));
//   VideoStreamingSharedState& state = states[*part.get_active_endpoint_id()];
//   auto frame = part.get_frame_at_relative_timestamp(state, 0.25);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <wrtc/interfaces/mtproto/video_streaming_part_state.hpp>

namespace wrtc::interfaces::mtproto {

class VideoStreamingPart {
public:
    explicit VideoStreamingPart(std::vector<uint8_t>&& data,
                                webrtc::MediaType mediaType = webrtc::MediaType::VIDEO);

    std::optional<std::string> get_active_endpoint_id() const;
    std::optional<media::VideoStreamingPartFrame> get_frame_at_relative_timestamp(
        VideoStreamingSharedState& sharedState, double timestamp);
    // The same, each slice decoded with the state `stateFor` gives for the slice's endpoint, so a
    // part whose slices belong to several endpoints keeps each endpoint's decoder apart.
    std::optional<media::VideoStreamingPartFrame> get_frame_at_relative_timestamp(
        const VideoStreamingPartState::SharedStateLookup& stateFor, double timestamp);
    std::vector<AudioStreamingPartState::Channel> get_audio10ms_per_channel(
        AudioStreamingPartPersistentDecoder& decoder);

private:
    std::unique_ptr<VideoStreamingPartState> state;
};

}  // namespace wrtc::interfaces::mtproto
