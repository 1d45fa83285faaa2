/*
 * Holds the bitrates an encoder's layers are to use, in bits per second, and the total and frame
 * rate from which such a split is made. The stream settings in VideoCodec are in kilobits, so
 * values need converting between the two.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/video/video_codec.h"

namespace webrtc {

// Bits per second for each spatial (or simulcast) layer and temporal layer.
class VideoBitrateAllocation {
public:
    // False when the total would exceed 32 bits.
    bool SetBitrate(size_t spatial_index, size_t temporal_index, uint32_t bitrate_bps);
    bool HasBitrate(size_t spatial_index, size_t temporal_index) const;
    uint32_t GetBitrate(size_t spatial_index, size_t temporal_index) const;
    bool IsSpatialLayerUsed(size_t spatial_index) const;
    uint32_t GetSpatialLayerSum(size_t spatial_index) const;
    uint32_t get_sum_bps() const { return sum_; }
    uint32_t get_sum_kbps() const { return (sum_ + 500) / 1000; }

    bool operator==(const VideoBitrateAllocation&) const = default;

private:
    // An empty entry means never set, which differs from a set 0 both in HasBitrate and in the
    // comparison of two allocations.
    std::optional<uint32_t> bitrates_[kMaxSpatialLayers][kMaxTemporalStreams];
    // Equals the sum of all set entries; SetBitrate is the only method that writes either, and it
    // changes them together.
    uint32_t sum_ = 0;
};

struct VideoBitrateAllocationParameters {
    VideoBitrateAllocationParameters(uint32_t total_bitrate_bps, double framerate)
        : total_bitrate_bps(total_bitrate_bps), framerate(framerate) {}
    uint32_t total_bitrate_bps;
    double framerate;
};

}  // namespace webrtc
