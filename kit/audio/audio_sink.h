// Where a receive stream hands each decoded 10 ms frame, before mixing (the raw audio sink).
#ifndef KIT_AUDIO_AUDIO_SINK_H_
#define KIT_AUDIO_AUDIO_SINK_H_

#include <cstddef>
#include <cstdint>

namespace webrtc {

class AudioSinkInterface {
public:
    // One frame, lent for the duration of OnData: 16-bit interleaved samples.
    struct Data {
        Data(const int16_t* data, size_t samples_per_channel, int sample_rate, size_t channels,
             uint32_t timestamp)
            : data(data),
              samples_per_channel(samples_per_channel),
              sample_rate(sample_rate),
              channels(channels),
              timestamp(timestamp) {}

        const int16_t* data;
        size_t samples_per_channel;
        int sample_rate;
        size_t channels;
        // The RTP timestamp of the frame's first sample.
        uint32_t timestamp;
    };

    virtual ~AudioSinkInterface() = default;
    virtual void OnData(const Data& audio) = 0;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_SINK_H_
