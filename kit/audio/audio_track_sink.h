// What a local audio track delivers its captured PCM to.
#ifndef KIT_AUDIO_AUDIO_TRACK_SINK_H_
#define KIT_AUDIO_AUDIO_TRACK_SINK_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace webrtc {

class AudioTrackSinkInterface {
public:
    // `number_of_frames` samples per channel, interleaved, normally 10 ms worth.
    virtual void OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                        size_t number_of_channels, size_t number_of_frames,
                        std::optional<int64_t> absolute_capture_timestamp_ms) = 0;

    // The channel count the sink would like to receive; -1 for no preference.
    virtual int NumPreferredChannels() const { return -1; }

protected:
    virtual ~AudioTrackSinkInterface() = default;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_TRACK_SINK_H_
