// Ten milliseconds (or any short block) of 16-bit interleaved PCM as the engine's stages hand it
// to each other. The storage is inline so that a frame reused for every pull never allocates.
#ifndef KIT_AUDIO_AUDIO_FRAME_H_
#define KIT_AUDIO_AUDIO_FRAME_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace webrtc {

class AudioFrame {
public:
    // 10 ms of 8 channels at 96 kHz.
    static constexpr size_t kMaxDataSizeSamples = 7680;

    AudioFrame() = default;
    // Copies only the samples in use, not the whole storage.
    AudioFrame(const AudioFrame& other) { *this = other; }
    AudioFrame& operator=(const AudioFrame& other);

    // Sets the format and copies `data` in; a null `data` makes the frame silent (muted).
    // Formats larger than the storage are a programming error.
    void UpdateFrame(uint32_t timestamp, const int16_t* data, size_t samples_per_channel,
                     int sample_rate_hz, size_t num_channels);
    // Keeps the format, makes the content silence.
    void Mute();
    bool muted() const { return muted_; }

    // Silence is only written out when a muted frame's samples are read.
    const int16_t* data() const;
    int16_t* mutable_data();
    std::span<const int16_t> samples() const { return {data(), total_samples()}; }
    std::span<int16_t> mutable_samples() { return {mutable_data(), total_samples()}; }

    size_t total_samples() const { return samples_per_channel_ * num_channels_; }

    uint32_t timestamp_ = 0;
    size_t samples_per_channel_ = 0;
    int sample_rate_hz_ = 0;
    size_t num_channels_ = 0;

private:
    mutable bool muted_ = true;
    mutable std::array<int16_t, kMaxDataSizeSamples> data_{};
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_FRAME_H_
