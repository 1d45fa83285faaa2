/*
 * Computes raw frame sizes in 64-bit arithmetic.
 */
#include "media/raw_format.hpp"

namespace sonorix::media {

namespace {
constexpr uint64_t kBytesPerSample = 2;
constexpr uint64_t kFramesPerSecond = 100; // 10 ms frames
} // namespace

uint64_t audio_frame_bytes(uint32_t sampleRate, uint8_t channelCount) {
    // Divides before multiplying by the channels: 11025 Hz stereo gives 220 × 2 = 440 bytes, not
    // 441.
    return uint64_t{sampleRate} * kBytesPerSample / kFramesPerSecond * channelCount;
}

uint64_t i420_frame_bytes(int32_t width, int32_t height) {
    if (width < 1 || height < 1) {
        return 0;
    }
    const auto w = static_cast<uint64_t>(width);
    const auto h = static_cast<uint64_t>(height);
    // For 3 × 3: 9 + 2 × 2 × 2 = 17 bytes.
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

} // namespace sonorix::media
