/*
 * Converts a media state to JSON and back, with the video and screencast states going through the
 * same pair of text conversions, so that what one direction writes the other accepts.
 */
#include "signaling/messages/media_state_message.hpp"

#include "exceptions/exceptions.hpp"
#include "signaling/messages/json_helpers.hpp"

namespace sonorix::signaling::messages {
namespace {

constexpr char kInvalidVideoState[] = "Invalid video state";

}  // namespace

std::string MediaStateMessage::parse_video_state(VideoState state) {
    switch (state) {
        case VideoState::Inactive:
            return "inactive";
        case VideoState::Suspended:
            return "suspended";
        case VideoState::Active:
            return "active";
    }
    // Reached when the value is none of the three enumerators, which an enum with a fixed
    // underlying type can hold, for example 3 cast to VideoState.
    throw InvalidParams(kInvalidVideoState);
}

MediaStateMessage::VideoState MediaStateMessage::parse_video_state(const std::string& text) {
    // The comparison is exact, so "Active" or an empty text is refused.
    if (text == "inactive") return VideoState::Inactive;
    if (text == "suspended") return VideoState::Suspended;
    if (text == "active") return VideoState::Active;
    throw InvalidParams(kInvalidVideoState);
}

bytes::binary MediaStateMessage::serialize() const {
    json root = {{"@type", "MediaState"}};
    root["muted"] = muted;
    root["lowBattery"] = low_battery;
    root["videoState"] = parse_video_state(video_state);
    root["videoRotation"] = video_rotation;
    root["screencastState"] = parse_video_state(screencast_state);
    return to_bytes(root);
}

std::unique_ptr<MediaStateMessage> MediaStateMessage::deserialize(bytes::const_span data) {
    const json root = json::parse(data);
    auto message = std::make_unique<MediaStateMessage>();
    message->muted = root["muted"].get<bool>();
    message->low_battery = root["lowBattery"].get<bool>();
    message->video_state = parse_video_state(root["videoState"].get<std::string>());
    message->screencast_state = parse_video_state(root["screencastState"].get<std::string>());
    // The rotation is not compared with the named angles, so code that switches on it must expect
    // other values.
    message->video_rotation = root["videoRotation"].get<VideoRotation>();
    return message;
}

}  // namespace sonorix::signaling::messages
