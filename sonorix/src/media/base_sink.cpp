/*
 * Derives the media time from the frame count, so clear() sets it back to zero.
 */
#include "media/base_sink.hpp"

namespace sonorix::media {

namespace {
constexpr uint64_t kNanosPerSecond = 1'000'000'000;
}

uint64_t BaseSink::time() const {
    return nano_time() / kNanosPerSecond;
}

// 150 frames of 10,000,000 ns give 1,500,000,000 ns, which time() truncates to 1.
uint64_t BaseSink::nano_time() const {
    return frame_time() * frames.load();
}

void BaseSink::clear() {
    frames = 0;
}

} // namespace sonorix::media
