#pragma once

#include <optional>

#include "media/base_sink.hpp"
#include "media/media_description.hpp"
#include "media/sink_config.hpp"

namespace sonorix::media {

// The frame format of an audio device: 16-bit PCM in 10 ms frames at the configured rate and
// channel count.
class AudioSink : public BaseSink {
public:
    // 0 without a configuration.
    uint64_t frame_size() const override;
    uint64_t frame_rate() const override;
    uint64_t frame_time() const override;

    // Returns whether the configuration changed (see SinkConfig); a change restarts the frame
    // count.
    bool set_config(const std::optional<AudioDescription>& description);
    std::optional<AudioDescription> get_config() const;

protected:
    SinkConfig<AudioDescription> config;
};

} // namespace sonorix::media
