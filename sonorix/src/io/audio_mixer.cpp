/*
 * Averages the 16-bit samples of several sources into one frame. send_frames() takes the frame
 * size from the sink, mixes the batch and passes the result to on_data(), which a subclass
 * implements. Without a sink the batch is dropped.
 */
#include "io/audio_mixer.hpp"

#include <algorithm>
#include <limits>

namespace sonorix::io {

namespace {

constexpr size_t kBytesPerSample = 2;

// Joins the bytes low first on any host; the cast to int16_t restores the sign, so 0xFE 0xFF gives
// -2.
int32_t sample_at(const uint8_t* data, size_t index) {
    const size_t offset = index * kBytesPerSample;
    return static_cast<int16_t>(static_cast<uint16_t>(data[offset]) |
                                static_cast<uint16_t>(data[offset + 1]) << 8);
}

void store_sample(uint8_t* data, size_t index, int32_t value) {
    const auto bits = static_cast<uint16_t>(static_cast<int16_t>(value));
    data[index * kBytesPerSample] = static_cast<uint8_t>(bits & 0xff);
    data[index * kBytesPerSample + 1] = static_cast<uint8_t>(bits >> 8);
}

} // namespace

FrameBuffer mix_audio_frames(const AudioFrames& frames, size_t frameSize) {
    FrameBuffer mixed(frameSize, 0);
    if (frames.empty()) {
        return mixed;
    }
    const size_t samples = frameSize / kBytesPerSample;
    // Entries without data count too: 1000 beside one null entry averages to 500.
    const auto count = static_cast<int32_t>(frames.size());
    // 32 bits hold the sum of 65536 sources at full scale.
    std::vector<int32_t> sums(samples, 0);
    for (const auto& [ssrc, frame] : frames) {
        const auto& [data, size] = frame;
        if (!data) {
            continue;
        }
        // An entry is read only as far as its own size reaches; the rest of it counts as silence.
        const size_t available = std::min(samples, size / kBytesPerSample);
        for (size_t k = 0; k < available; ++k) {
            sums[k] += sample_at(data.get(), k);
        }
    }
    for (size_t k = 0; k < samples; ++k) {
        // The early return keeps count above zero. Division truncates toward zero, so -3 over two
        // sources gives -1.
        const int32_t average = sums[k] / count;
        store_sample(mixed.data(), k,
                     std::clamp<int32_t>(average, std::numeric_limits<int16_t>::min(),
                                         std::numeric_limits<int16_t>::max()));
    }
    return mixed;
}

AudioMixer::AudioMixer(media::BaseSink* sink) : BaseIO(sink), AudioWriter(sink) {}

AudioMixer::~AudioMixer() = default;

void AudioMixer::send_frames(const AudioFrames& frames) {
    if (sink == nullptr) {
        return;
    }
    on_data(mix_audio_frames(frames, sink->frame_size()));
}

} // namespace sonorix::io
