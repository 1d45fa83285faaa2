/*
 * Keeps a bitrate for each pair of spatial and temporal layer, together with a running total that
 * SetBitrate updates. Reads outside the table count as unset and give 0, which lets the per-layer
 * queries loop without checks of their own.
 */
#include "kit/video/video_bitrate_allocation.h"

#include <limits>

namespace webrtc {

bool VideoBitrateAllocation::SetBitrate(size_t spatial_index, size_t temporal_index,
                                        uint32_t bitrate_bps) {
    if (spatial_index >= kMaxSpatialLayers || temporal_index >= kMaxTemporalStreams) return false;
    // The old value is taken out before the new one is added, in 64 bits so that nothing wraps.
    // With a total of 4000000000, raising one layer from 1000000000 to 1200000000 gives
    // 4200000000, which still fits. A refusal changes nothing.
    const uint64_t new_sum =
        uint64_t{sum_} - bitrates_[spatial_index][temporal_index].value_or(0) + bitrate_bps;
    if (new_sum > std::numeric_limits<uint32_t>::max()) return false;
    bitrates_[spatial_index][temporal_index] = bitrate_bps;
    sum_ = static_cast<uint32_t>(new_sum);
    return true;
}

bool VideoBitrateAllocation::HasBitrate(size_t spatial_index, size_t temporal_index) const {
    return spatial_index < kMaxSpatialLayers && temporal_index < kMaxTemporalStreams &&
           bitrates_[spatial_index][temporal_index].has_value();
}

uint32_t VideoBitrateAllocation::GetBitrate(size_t spatial_index, size_t temporal_index) const {
    return HasBitrate(spatial_index, temporal_index) ? *bitrates_[spatial_index][temporal_index]
                                                     : 0;
}

// A layer set to 0 still counts as used; only one that was never set does not.
bool VideoBitrateAllocation::IsSpatialLayerUsed(size_t spatial_index) const {
    for (size_t t = 0; t < kMaxTemporalStreams; ++t) {
        if (HasBitrate(spatial_index, t)) return true;
    }
    return false;
}

uint32_t VideoBitrateAllocation::GetSpatialLayerSum(size_t spatial_index) const {
    uint32_t sum = 0;
    for (size_t t = 0; t < kMaxTemporalStreams; ++t) sum += GetBitrate(spatial_index, t);
    return sum;
}

}  // namespace webrtc
