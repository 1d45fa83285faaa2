// The sender's mute, video and screencast state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "signaling/messages/message.hpp"

namespace sonorix::signaling::messages {

class MediaStateMessage final : public Message {
public:
    enum class VideoState : int32_t { Inactive = 0, Suspended = 1, Active = 2 };
    // Carried as the integer it is; the named values are the usual ones.
    enum class VideoRotation : int32_t {
        Rotation0 = 0,
        Rotation90 = 90,
        Rotation180 = 180,
        Rotation270 = 270,
    };

    bool muted = false;
    VideoState video_state = VideoState::Inactive;
    VideoRotation video_rotation = VideoRotation::Rotation0;
    VideoState screencast_state = VideoState::Inactive;
    bool low_battery = false;

    // Throws InvalidParams "Invalid video state" for a state outside the three.
    bytes::binary serialize() const override;
    // Every member is required.
    static std::unique_ptr<MediaStateMessage> deserialize(bytes::const_span data);

    // "inactive", "suspended", "active"; anything else throws InvalidParams "Invalid video
    // state".
    static std::string parse_video_state(VideoState state);
    static VideoState parse_video_state(const std::string& text);
};

}  // namespace sonorix::signaling::messages
