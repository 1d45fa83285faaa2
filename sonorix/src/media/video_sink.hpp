#pragma once

#include <optional>

#include "media/base_sink.hpp"
#include "media/media_description.hpp"
#include "media/sink_config.hpp"

namespace sonorix::media {

// The frame format of a video device: I420 pictures of the configured size at the configured
// frame rate. One frame lasts 1,000,000 / fps whole microseconds (33,333 µs at 30 fps).
class VideoSink : public BaseSink {
public:
    // I420 bytes of the configured size (chroma planes rounded up for odd sizes); 0 without a
    // configuration or for a size taken from the source.
    uint64_t frame_size() const override;
    uint64_t frame_rate() const override;
    // 0 without a configuration or at 0 fps.
    uint64_t frame_time() const override;

    // Returns whether the configuration changed (see SinkConfig); a change restarts the frame
    // count. The screen capture stores the size of its pictures through it as well.
    bool set_config(const std::optional<VideoDescription>& description);
    std::optional<VideoDescription> get_config() const;

protected:
    SinkConfig<VideoDescription> config;
};

} // namespace sonorix::media
