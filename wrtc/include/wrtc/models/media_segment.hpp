// One planned segment of a broadcast and the parts it is fetched in. Only the broadcast stream
// builds, fills and reads these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <wrtc/interfaces/mtproto/audio_streaming_part.hpp>
#include <wrtc/interfaces/mtproto/video_streaming_part.hpp>

namespace wrtc::models {

struct MediaSegment {
    enum class Status : int32_t { Pending = 0, Ready = 1 };

    // One part to fetch from the script.
    struct Part {
        // The outcome of a delivery, as the script reports it.
        enum class Status : int32_t {
            NotReady = 0,
            ResyncNeeded = 1,
            Downloading = 2,
            Success = 3
        };
        enum class Type : int32_t { Audio = 0, Video = 1, Unified = 2 };

        std::optional<std::vector<uint8_t>> data;  // absent until delivered
        Status status = Status::NotReady;
        int64_t minRequestTime = 0;  // monotonic ms before which it is not asked for again
        int64_t timestamp = 0;       // the segment timestamp it was last requested with
        int32_t quality = 0;
        int32_t channelId = 0;
        Type type = Type::Audio;
    };

    // One video stream of the segment.
    struct Video {
        int32_t quality = 0;
        std::unique_ptr<interfaces::mtproto::VideoStreamingPart> part;
        double lastPts = -1.0;  // seconds; -1 until a frame was delivered
        bool started = false;
        std::unique_ptr<Part> pendingPart;  // an outstanding quality update
    };

    // Decodes this segment's audio part.
    interfaces::mtproto::AudioStreamingPartPersistentDecoder decoder;
    int64_t timestamp = 0;
    int64_t duration = 0;  // in the timestamp's unit; 0 until ready
    Status status = Status::Pending;
    std::vector<std::unique_ptr<Part>> parts;                        // still to be delivered
    std::unique_ptr<interfaces::mtproto::AudioStreamingPart> audio;  // empty until ready
    std::vector<std::unique_ptr<Video>> video;
    // The single part of a single-stream broadcast, read as audio.
    std::unique_ptr<interfaces::mtproto::VideoStreamingPart> unified;
};

}  // namespace wrtc::models
