// The source a voice send stream takes its PCM from. The send stream registers its Sink with
// SetSink; the source calls it for every captured frame and OnClose when it goes away.
#ifndef KIT_AUDIO_AUDIO_SOURCE_H_
#define KIT_AUDIO_AUDIO_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace webrtc {

class AudioSource {
public:
    class Sink {
    public:
        virtual void OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                            size_t number_of_channels, size_t number_of_frames,
                            std::optional<int64_t> absolute_capture_timestamp_ms) = 0;
        // The source is being destroyed: no OnData follows, and the sink must forget it.
        virtual void OnClose() = 0;

    protected:
        virtual ~Sink() = default;
    };

    // Replaces the sink (nullptr: none). OnData calls for the old sink have returned when it
    // returns.
    virtual void SetSink(Sink* sink) = 0;

protected:
    virtual ~AudioSource() = default;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_SOURCE_H_
