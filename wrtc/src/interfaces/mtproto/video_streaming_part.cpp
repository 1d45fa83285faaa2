/*
 * Forwards requests for pictures, audio and the active endpoint to the parsed state of one
 * broadcast part. A part without state answers them with nullopt or an empty list, just as a
 * used-up part does, so callers need no separate check.
 */
#include <wrtc/interfaces/mtproto/video_streaming_part.hpp>

namespace wrtc::interfaces::mtproto {

VideoStreamingPart::VideoStreamingPart(std::vector<uint8_t>&& data, webrtc::MediaType mediaType) {
    // Empty data leaves state null, which is why the methods below test it first. Data that is
    // present but malformed still gets a state, one that holds no slices.
    if (!data.empty())
        state = std::make_unique<VideoStreamingPartState>(std::move(data), mediaType);
}

std::optional<std::string> VideoStreamingPart::get_active_endpoint_id() const {
    return state ? state->get_active_endpoint_id() : std::nullopt;
}

std::optional<media::VideoStreamingPartFrame> VideoStreamingPart::get_frame_at_relative_timestamp(
    VideoStreamingSharedState& sharedState, double timestamp) {
    return state ? state->get_frame_at_relative_timestamp(sharedState, timestamp) : std::nullopt;
}

std::optional<media::VideoStreamingPartFrame> VideoStreamingPart::get_frame_at_relative_timestamp(
    const VideoStreamingPartState::SharedStateLookup& stateFor, double timestamp) {
    return state ? state->get_frame_at_relative_timestamp(stateFor, timestamp) : std::nullopt;
}

std::vector<AudioStreamingPartState::Channel> VideoStreamingPart::get_audio10ms_per_channel(
    AudioStreamingPartPersistentDecoder& decoder) {
    return state ? state->get_audio10ms_per_channel(decoder)
                 : std::vector<AudioStreamingPartState::Channel>{};
}

}  // namespace wrtc::interfaces::mtproto
