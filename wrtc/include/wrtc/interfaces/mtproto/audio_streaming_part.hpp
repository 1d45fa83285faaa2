// A broadcast audio part: an audio file delivered as bytes, handed out 10 ms at a time with one
// chunk per source. A part made of no bytes yields nothing.
//
//   AudioStreamingPart part(std::move(bytes), "ogg", false);
//   AudioStreamingPartPersistentDecoder decoder;
//   for (auto chunks = part.get_10ms_per_channel(decoder); !chunks.empty();
//        chunks = part.get_10ms_per_channel(decoder)) { ... }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <wrtc/interfaces/mtproto/audio_streaming_part_state.hpp>

namespace wrtc::interfaces::mtproto {

class AudioStreamingPart {
public:
    AudioStreamingPart(std::vector<uint8_t>&& data, const std::string& container,
                       bool isUnifiedStream);

    std::vector<AudioStreamingPartState::Channel> get_10ms_per_channel(
        AudioStreamingPartPersistentDecoder& decoder);
    int32_t get_remaining_milliseconds() const;
    std::map<std::string, int32_t> get_endpoint_mapping() const;

private:
    std::unique_ptr<AudioStreamingPartState> state;
};

}  // namespace wrtc::interfaces::mtproto
