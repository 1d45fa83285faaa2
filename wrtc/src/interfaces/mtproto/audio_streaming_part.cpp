/*
 * Guards the decoding state of a streamed audio part, so that a part without data can be used like
 * any other. The state exists only if the constructor received bytes.
 */
#include <wrtc/interfaces/mtproto/audio_streaming_part.hpp>

namespace wrtc::interfaces::mtproto {

AudioStreamingPart::AudioStreamingPart(std::vector<uint8_t>&& data, const std::string& container,
                                       bool isUnifiedStream) {
    if (!data.empty()) {
        state =
            std::make_unique<AudioStreamingPartState>(std::move(data), container, isUnifiedStream);
    }
}

std::vector<AudioStreamingPartState::Channel> AudioStreamingPart::get_10ms_per_channel(
    AudioStreamingPartPersistentDecoder& decoder) {
    // Without a state the answers are neutral: no channels, 0 milliseconds and an empty mapping.
    return state ? state->get_10ms_per_channel(decoder)
                 : std::vector<AudioStreamingPartState::Channel>{};
}

int32_t AudioStreamingPart::get_remaining_milliseconds() const {
    return state ? state->get_remaining_milliseconds() : 0;
}

std::map<std::string, int32_t> AudioStreamingPart::get_endpoint_mapping() const {
    return state ? state->get_endpoint_mapping() : std::map<std::string, int32_t>{};
}

}  // namespace wrtc::interfaces::mtproto
