#pragma once

#include <cstdint>
#include <vector>

#include "kit/video/video_bitrate_allocation.h"
#include "kit/video/video_bitrate_allocator.h"
#include "kit/video/video_codec.h"

namespace webrtc {

class Environment;

// Splits a total bitrate over the simulcast streams of a codec, lowest stream first, and each
// stream's share over its temporal layers.
class SimulcastRateAllocator final : public VideoBitrateAllocator {
public:
    SimulcastRateAllocator(const Environment& env, const VideoCodec& codec);

    VideoBitrateAllocation Allocate(VideoBitrateAllocationParameters parameters) override;

    // Fraction of a stream's bitrate that temporal layers 0..i together get, for a stream of
    // `num_layers` temporal layers.
    static double CumulativeTemporalShare(int num_layers, int layer);

private:
    void DistributeToTemporalLayers(int stream, int num_layers, uint32_t bitrate_bps,
                                    VideoBitrateAllocation& allocation) const;

    const VideoCodec codec_;
};

}  // namespace webrtc
