#pragma once

#include <cstdint>

namespace sonorix::media {

// The raw media on every file, pipe and script edge: 16-bit signed little-endian PCM with
// interleaved channels in 10 ms frames, and I420 pictures (Y plane, then U, then V).

// Bytes of one 10 ms frame: (sampleRate × 2 / 100) × channelCount, in integer division, so a
// half sample of 11025 Hz is dropped.
uint64_t audio_frame_bytes(uint32_t sampleRate, uint8_t channelCount);

// Bytes of one I420 picture: a full-size Y plane and U and V planes of ceil(width / 2) ×
// ceil(height / 2) samples each. For even sizes that is width × height × 1.5; odd sizes keep
// their last chroma column and row, as every I420 producer lays them out. Sizes below 1 give 0.
uint64_t i420_frame_bytes(int32_t width, int32_t height);

} // namespace sonorix::media
