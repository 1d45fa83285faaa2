// The 10 ms steps of one audio part, split into one chunk per source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <wrtc/interfaces/mtproto/audio_streaming_part_internal.hpp>

namespace wrtc::interfaces::mtproto {

class AudioStreamingPartState {
public:
    // The sources a part may name; the channel updates of any further source are dropped. A
    // source is heard only through one of the part's decoded channels (at most 8), and a part
    // lasts about a second: 32 leaves every channel room to change speaker several times within
    // it, while bounding what each 10 ms step hands out (one chunk per source).
    static constexpr size_t kMaxSources = 32;

    // One source's samples of one step.
    struct Channel {
        uint32_t ssrc = 0;
        std::vector<int16_t> pcm;
    };

    // A unified stream numbers its channels 1 to n; a group stream maps them to the sources of
    // its channel updates.
    AudioStreamingPartState(std::vector<uint8_t>&& data, const std::string& container,
                            bool isUnifiedStream);

    // The next step; empty once the part has nothing more.
    std::vector<Channel> get_10ms_per_channel(AudioStreamingPartPersistentDecoder& decoder);
    int32_t get_remaining_milliseconds() const { return remainingMs; }
    std::map<std::string, int32_t> get_endpoint_mapping() const;

    void update_current_mapping(uint32_t ssrc, int32_t channelIndex);
    std::optional<int32_t> get_current_mapped_channel_index(uint32_t ssrc) const;

private:
    struct ChannelMapping {
        uint32_t ssrc = 0;
        int32_t channelIndex = 0;
    };

    std::set<uint32_t> ssrcs;
    bool ended = false;
    bool isUnifiedStream;
    int32_t remainingMs = 0;
    std::vector<int16_t> pcm;
    std::vector<ChannelMapping> currentMapping;
    int32_t frameIndex = 0;
    std::unique_ptr<AudioStreamingPartInternal> internal;
};

}  // namespace wrtc::interfaces::mtproto
