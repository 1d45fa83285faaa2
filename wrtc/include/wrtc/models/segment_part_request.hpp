// A request to the script for one part of a broadcast segment.
#pragma once

#include <cstdint>

namespace wrtc::models {

struct SegmentPartRequest {
    int64_t segmentId = 0;
    int32_t partId = 0;
    int32_t limit = 0;
    int64_t timestamp = 0;
    bool qualityUpdate = false;
    int32_t channelId = 0;
    int32_t quality = 0;  // 0 none, 1 thumbnail, 2 medium, 3 full

    bool operator==(const SegmentPartRequest&) const = default;
};

}  // namespace wrtc::models
