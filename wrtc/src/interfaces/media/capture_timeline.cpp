#include <wrtc/interfaces/media/capture_timeline.hpp>

#include <algorithm>

#include "kit/base/time_utils.h"

namespace wrtc::interfaces::media {

void CaptureTimeline::restart() {
    std::lock_guard lock(mutex);
    onTimeline = false;
}

int64_t CaptureTimeline::place(int64_t stampMs) {
    const int64_t now = webrtc::TimeMillis();
    std::lock_guard lock(mutex);
    int64_t placed = now;
    // Both stamps are positive and the last frame was not placed ahead of now, so none of these
    // differences overflows, whatever the stamps.
    if (onTimeline && stampMs > lastStampMs) {
        const int64_t advance = stampMs - lastStampMs;
        if (advance <= now - lastPlacedMs && now - (lastPlacedMs + advance) <= kMaxLagMs) {
            placed = lastPlacedMs + advance;
        }
    }
    onTimeline = stampMs > 0;
    lastStampMs = stampMs;
    lastPlacedMs = placed;
    const int64_t capture = lastCaptureMs ? std::max(placed, *lastCaptureMs + 1) : placed;
    lastCaptureMs = capture;
    return capture;
}

}  // namespace wrtc::interfaces::media
