/*
 * Parses one broadcast part: a header that names the container and lists events, then media bytes
 * that the events cut into slices. The constructor does all the parsing and gives each accepted
 * slice its own video or audio decoder part. Pictures are then decoded on demand through a queue
 * of at most two, and audio is taken from the slices in order. When the header or container is
 * refused, the lists stay empty and the getters return nothing.
 */
#include <wrtc/interfaces/mtproto/video_streaming_part_state.hpp>

#include "demuxer.hpp"
#include "kit/base/logging.h"

namespace wrtc::interfaces::mtproto {

namespace {

constexpr uint32_t kMagic = 0xA12E810D;
// An event starts a slice of one endpoint's pictures within the one-second part: even one per
// picture at 60 pictures a second stays below this. Each slice opens a demuxer of its own.
constexpr int32_t kMaxEvents = 64;
// A first string byte of this value announces a 3-byte length.
constexpr uint8_t kLongStringMarker = 254;

// Only exact quarter turns are recognised; other values, such as -90 or 450, count as no rotation.
webrtc::VideoRotation rotation_of(int32_t degrees) {
    switch (degrees) {
        case 90:
            return webrtc::kVideoRotation_90;
        case 180:
            return webrtc::kVideoRotation_180;
        case 270:
            return webrtc::kVideoRotation_270;
        default:
            return webrtc::kVideoRotation_0;
    }
}

}  // namespace

VideoStreamingPartState::VideoStreamingPartState(std::vector<uint8_t>&& data,
                                                 webrtc::MediaType mediaType) {
    // This also cuts the header off data, so from here on data.size() and the event offsets refer
    // to the media bytes alone.
    streamInfo = consume_stream_info(data);
    if (!streamInfo) return;
    // Once for the part rather than for each of its slices.
    if (!accept_part_container(streamInfo->container)) return;
    for (const Slice& slice : slices(streamInfo->events, data.size())) {
        const StreamEvent& event = streamInfo->events[slice.event];
        std::vector<uint8_t> bytes(data.begin() + static_cast<std::ptrdiff_t>(slice.begin),
                                   data.begin() + static_cast<std::ptrdiff_t>(slice.end));
        // A media type other than video or audio creates no parts.
        if (mediaType == webrtc::MediaType::VIDEO) {
            parsedParts.push_back(std::make_unique<VideoStreamingPartInternal>(
                event.endpointId, rotation_of(event.rotation), std::move(bytes),
                streamInfo->container));
        } else if (mediaType == webrtc::MediaType::AUDIO) {
            audioParts.push_back(std::make_unique<AudioStreamingPart>(std::move(bytes),
                                                                      streamInfo->container, true));
        }
    }
}

// Names the endpoint of the first slice not yet used up, so the answer can change as pictures are
// decoded and becomes nullopt after the last slice.
std::optional<std::string> VideoStreamingPartState::get_active_endpoint_id() const {
    if (parsedParts.empty()) return std::nullopt;
    return parsedParts.front()->get_endpoint_id();
}

std::optional<media::VideoStreamingPartFrame>
VideoStreamingPartState::get_frame_at_relative_timestamp(VideoStreamingSharedState& sharedState,
                                                         double timestamp) {
    // One decoder state for all endpoints: the lookup ignores the id it is given.
    return get_frame_at_relative_timestamp(
        [&sharedState](const std::string&) -> VideoStreamingSharedState& { return sharedState; },
        timestamp);
}

std::optional<media::VideoStreamingPartFrame>
VideoStreamingPartState::get_frame_at_relative_timestamp(const SharedStateLookup& stateFor,
                                                         double timestamp) {
    // Drops a picture once its successor is due. With 0.00 and 0.04 queued and a timestamp of
    // 0.05, 0.00 goes, 0.08 is decoded next, and 0.04 is returned.
    const auto dropPast = [&] {
        while (availableFrames.size() >= 2 && availableFrames[1].pts <= timestamp) {
            availableFrames.erase(availableFrames.begin());
        }
    };
    dropPast();
    // Decode only as far as the picture due at `timestamp` plus the one after it.
    while (availableFrames.size() < 2 && !parsedParts.empty()) {
        VideoStreamingPartInternal& slice = *parsedParts.front();
        if (auto next = slice.get_next_frame(stateFor(slice.get_endpoint_id()))) {
            availableFrames.push_back(std::move(*next));
            dropPast();
        } else {
            // A slice that gives no picture is finished; the loop carries on with the next one.
            parsedParts.erase(parsedParts.begin());
        }
    }
    // The queue is not emptied once it has held a picture, so this happens only when no slice has
    // given one.
    if (availableFrames.empty()) return std::nullopt;
    for (size_t i = 0; i + 1 < availableFrames.size(); ++i) {
        // The picture is copied and stays queued, so asking again for the same time gives the same
        // one. A first picture that lies after the timestamp is returned as well.
        if (availableFrames[i + 1].pts > timestamp) return availableFrames[i];
    }
    // One picture is left and no slices: it is repeated for later timestamps.
    return availableFrames.back();
}

std::vector<AudioStreamingPartState::Channel> VideoStreamingPartState::get_audio10ms_per_channel(
    AudioStreamingPartPersistentDecoder& decoder) {
    while (!audioParts.empty()) {
        // An empty result means the front slice has no more audio, so it is removed and the next
        // one is asked in the same call.
        auto chunks = audioParts.front()->get_10ms_per_channel(decoder);
        if (!chunks.empty()) return chunks;
        audioParts.erase(audioParts.begin());
    }
    return {};
}

// Reads the fields in wire order, each read moving offset along. Any failure returns nullopt
// before the erase, so data is changed only on success.
std::optional<VideoStreamingPartState::StreamInfo> VideoStreamingPartState::consume_stream_info(
    std::vector<uint8_t>& data) {
    size_t offset = 0;
    const auto magic = read_bytes_as_int32(data, offset, 4);
    if (!magic || *magic != kMagic) return std::nullopt;
    StreamInfo info;
    const auto container = read_serialized_string(data, offset);
    if (!container) return std::nullopt;
    info.container = *container;
    const auto activeMask = read_int32(data, offset);
    const auto eventCount = read_int32(data, offset);
    if (!activeMask || !eventCount || *eventCount < 1) return std::nullopt;
    // Checked before the events are read, so a huge count costs neither memory nor demuxers.
    if (*eventCount > kMaxEvents) {
        RTC_LOG(LS_WARNING) << "Refused a broadcast part with " << *eventCount
                            << " events: a part has at most " << kMaxEvents;
        return std::nullopt;
    }
    info.activeMask = *activeMask;
    for (int32_t i = 0; i < *eventCount; ++i) {
        auto event = read_video_stream_event(data, offset);
        if (!event) return std::nullopt;
        info.events.push_back(std::move(*event));
    }
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(offset));
    return info;
}

// An event's slice ends where the next event begins, and the last one at the end of the data. For
// size 1000 and offsets 0, 600, 300, 800 the result is 0 to 600 and 800 to 1000; the two in
// between are skipped.
std::vector<VideoStreamingPartState::Slice> VideoStreamingPartState::slices(
    const std::vector<StreamEvent>& events, size_t size) {
    std::vector<Slice> out;
    // Slices follow each other: one that reaches back into an earlier one is skipped, so that
    // no byte of the media is copied and demuxed twice.
    int64_t taken = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const int64_t begin = events[i].offset;
        const int64_t end =
            i + 1 < events.size() ? events[i + 1].offset : static_cast<int64_t>(size);
        // As taken starts at 0, this refuses negative offsets too, along with empty slices and
        // ones that run past the data.
        if (begin < taken || end <= begin || end > static_cast<int64_t>(size)) continue;
        // The event's index is stored because skipped events make positions in the result differ
        // from those in the event list.
        out.push_back({i, static_cast<size_t>(begin), static_cast<size_t>(end)});
        taken = end;
    }
    return out;
}

std::optional<int32_t> VideoStreamingPartState::read_int32(const std::vector<uint8_t>& data,
                                                           size_t& offset) {
    const auto value = read_bytes_as_int32(data, offset, 4);
    if (!value) return std::nullopt;
    return static_cast<int32_t>(*value);
}

std::optional<uint32_t> VideoStreamingPartState::read_bytes_as_int32(
    const std::vector<uint8_t>& data, size_t& offset, size_t count) {
    // Comparing with the bytes that remain avoids an overflow in offset + count. A failed read
    // leaves offset where it was.
    if (count > 4 || offset > data.size() || data.size() - offset < count) return std::nullopt;
    uint32_t value = 0;
    // Little-endian: the loop starts at the highest byte, so 0x10 0x02 0x00 gives 0x210, or 528.
    for (size_t i = count; i-- > 0;) value = (value << 8) | data[offset + i];
    offset += count;
    return value;
}

// The length prefix, the text and the padding together fill a multiple of 4 bytes. A text of 5
// bytes has a 1-byte header: 6 rounds up to 8, so offset moves 7 beyond the header. A text of 300
// has a 4-byte header and needs no padding.
std::optional<std::string> VideoStreamingPartState::read_serialized_string(
    const std::vector<uint8_t>& data, size_t& offset) {
    const auto first = read_bytes_as_int32(data, offset, 1);
    if (!first) return std::nullopt;
    size_t header = 1;
    size_t length = *first;
    if (*first == kLongStringMarker) {
        const auto longLength = read_bytes_as_int32(data, offset, 3);
        if (!longLength) return std::nullopt;
        header = 4;
        length = *longLength;
    }
    // The reads above keep offset within the data, so this subtraction cannot wrap.
    if (data.size() - offset < length) return std::nullopt;
    std::string text(data.begin() + static_cast<std::ptrdiff_t>(offset),
                     data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    // The padding may run past the data; whatever is read next then finds nothing.
    offset = std::min(data.size(), offset + round_up(header + length) - header);
    return text;
}

std::optional<VideoStreamingPartState::StreamEvent>
VideoStreamingPartState::read_video_stream_event(const std::vector<uint8_t>& data, size_t& offset) {
    StreamEvent event;
    // The order of the reads is the wire order: offset, endpoint id, rotation, extra. Changing it
    // would misread this event and those after it.
    const auto eventOffset = read_int32(data, offset);
    if (!eventOffset) return std::nullopt;
    auto endpointId = read_serialized_string(data, offset);
    if (!endpointId) return std::nullopt;
    const auto rotation = read_int32(data, offset);
    const auto extra = read_int32(data, offset);
    if (!rotation || !extra) return std::nullopt;
    return StreamEvent{*eventOffset, std::move(*endpointId), *rotation, *extra};
}

size_t VideoStreamingPartState::round_up(size_t length) {
    // Integer division makes this the next multiple of 4: 6 gives 8, and 8 stays 8.
    return (length + 3) / 4 * 4;
}

}  // namespace wrtc::interfaces::mtproto
