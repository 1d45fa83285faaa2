// A parsed video part: the container header, then one slice per event, decoded as video or, in
// audio mode, as the audio of a single-stream broadcast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <wrtc/interfaces/mtproto/audio_streaming_part.hpp>
#include <wrtc/interfaces/mtproto/video_streaming_part_internal.hpp>

#include "kit/media_base/media_types.h"

namespace wrtc::interfaces::mtproto {

class VideoStreamingPartState {
public:
    struct StreamEvent {
        int32_t offset = 0;
        std::string endpointId;
        int32_t rotation = 0;
        int32_t extra = 0;

        bool operator==(const StreamEvent&) const = default;
    };

    struct StreamInfo {
        std::string container;
        int32_t activeMask = 0;
        std::vector<StreamEvent> events;
    };

    // Where one event's media sits in the data after the header.
    struct Slice {
        size_t event = 0;
        size_t begin = 0;
        size_t end = 0;

        bool operator==(const Slice&) const = default;
    };

    // The decoder state of an endpoint, by endpoint id.
    using SharedStateLookup = std::function<VideoStreamingSharedState&(const std::string&)>;

    VideoStreamingPartState(std::vector<uint8_t>&& data, webrtc::MediaType mediaType);

    std::optional<std::string> get_active_endpoint_id() const;
    bool has_remaining_frames() const { return !parsedParts.empty(); }
    std::optional<media::VideoStreamingPartFrame> get_frame_at_relative_timestamp(
        VideoStreamingSharedState& sharedState, double timestamp);
    std::optional<media::VideoStreamingPartFrame> get_frame_at_relative_timestamp(
        const SharedStateLookup& stateFor, double timestamp);
    std::vector<AudioStreamingPartState::Channel> get_audio10ms_per_channel(
        AudioStreamingPartPersistentDecoder& decoder);

    // The header at the front of `data`, removed from it; none when it is not a valid header or
    // has more events than a part can use.
    static std::optional<StreamInfo> consume_stream_info(std::vector<uint8_t>& data);
    // The usable slices of `size` bytes of media: events with a negative offset, or whose slice is
    // empty, inverted, beyond the data or begins inside an earlier slice, have none.
    static std::vector<Slice> slices(const std::vector<StreamEvent>& events, size_t size);
    static std::optional<int32_t> read_int32(const std::vector<uint8_t>& data, size_t& offset);
    static std::optional<uint32_t> read_bytes_as_int32(const std::vector<uint8_t>& data,
                                                       size_t& offset, size_t count);
    static std::optional<std::string> read_serialized_string(const std::vector<uint8_t>& data,
                                                             size_t& offset);
    static std::optional<StreamEvent> read_video_stream_event(const std::vector<uint8_t>& data,
                                                              size_t& offset);
    static size_t round_up(size_t length);

private:
    std::optional<StreamInfo> streamInfo;
    std::vector<media::VideoStreamingPartFrame> availableFrames;
    std::vector<std::unique_ptr<AudioStreamingPart>> audioParts;
    std::vector<std::unique_ptr<VideoStreamingPartInternal>> parsedParts;
};

}  // namespace wrtc::interfaces::mtproto
