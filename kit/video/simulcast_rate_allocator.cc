/*
 * Turns one total bitrate into a bitrate for each simulcast stream and temporal layer. Allocate
 * caps the total, walks the active streams from the lowest up while bitrate is left, and hands
 * each stream's share to DistributeToTemporalLayers, which splits it by the cumulative share
 * tables. The settings are copied at construction, so changed settings need a new allocator. The
 * factory at the end creates one allocator per codec configuration.
 */
#include "kit/video/simulcast_rate_allocator.h"

#include <algorithm>
#include <memory>

#include "kit/video/simulcast_utility.h"

namespace webrtc {
namespace {

constexpr uint32_t kBitsPerKilobit = 1000;

// Base layers get the larger share: they carry the references every other layer needs.
constexpr double kTwoLayerShares[] = {0.6, 1.0};
constexpr double kThreeLayerShares[] = {0.4, 0.6, 1.0};
constexpr double kFourLayerShares[] = {0.25, 0.4, 0.6, 1.0};

// Simulcast settings win over the codec-specific ones as soon as one stream is listed. The clamp
// turns an unset count of 0 into 1; with 0 layers the distribution loop would give the stream
// nothing.
int TemporalLayersOf(const VideoCodec& codec, int stream) {
    int layers = 1;
    if (codec.numberOfSimulcastStreams > 0) {
        layers = codec.simulcastStream[stream].numberOfTemporalLayers;
    } else if (codec.codecType == kVideoCodecVP8) {
        layers = codec.VP8().numberOfTemporalLayers;
    } else if (codec.codecType == kVideoCodecH264) {
        layers = codec.H264().numberOfTemporalLayers;
    } else if (codec.codecType == kVideoCodecVP9) {
        layers = codec.VP9().numberOfTemporalLayers;
    }
    return std::clamp(layers, 1, kMaxTemporalStreams);
}

}  // namespace

SimulcastRateAllocator::SimulcastRateAllocator(const Environment& /*env*/, const VideoCodec& codec)
    : codec_(codec) {}

// The layer indexes the table directly, so it must lie in 0..num_layers-1. A single layer takes
// the default branch and gets everything.
double SimulcastRateAllocator::CumulativeTemporalShare(int num_layers, int layer) {
    switch (num_layers) {
        case 2:
            return kTwoLayerShares[layer];
        case 3:
            return kThreeLayerShares[layer];
        case 4:
            return kFourLayerShares[layer];
        default:
            return 1.0;
    }
}

void SimulcastRateAllocator::DistributeToTemporalLayers(int stream, int num_layers,
                                                        uint32_t bitrate_bps,
                                                        VideoBitrateAllocation& allocation) const {
    uint32_t given = 0;
    for (int t = 0; t < num_layers; ++t) {
        // Each layer gets the difference between neighbouring cumulative values, and the last one
        // uses the exact total, so rounding loses no bits. For 1001 bps over three layers the
        // cumulative values are 400, 600 and 1001, which gives 400, 200 and 401.
        const uint32_t cumulative =
            t == num_layers - 1
                ? bitrate_bps
                : static_cast<uint32_t>(bitrate_bps * CumulativeTemporalShare(num_layers, t));
        allocation.SetBitrate(stream, t, cumulative - given);
        given = cumulative;
    }
}

VideoBitrateAllocation SimulcastRateAllocator::Allocate(
    VideoBitrateAllocationParameters parameters) {
    VideoBitrateAllocation allocation;
    uint32_t left = parameters.total_bitrate_bps;
    if (codec_.maxBitrate > 0) left = std::min(left, codec_.maxBitrate * kBitsPerKilobit);
    // An allocation with nothing set means no stream sends.
    if (left == 0 || !codec_.active) return allocation;

    if (codec_.numberOfSimulcastStreams <= 1) {
        // One stream takes everything; its minimum does not hold it back.
        DistributeToTemporalLayers(0, TemporalLayersOf(codec_, 0), left, allocation);
        return allocation;
    }

    const int n = SimulcastUtility::NumberOfSimulcastStreams(codec_);
    // Stays at -1 when no stream is active, so the loop below does not run and the allocation
    // stays empty.
    int top_active = -1;
    for (int i = 0; i < n; ++i) {
        if (codec_.simulcastStream[i].active) top_active = i;
    }
    bool first = true;
    for (int i = 0; i <= top_active && left > 0; ++i) {
        const SimulcastStream& stream = codec_.simulcastStream[i];
        if (!stream.active) continue;
        const uint32_t min_bps = stream.minBitrate * kBitsPerKilobit;
        // A stream starts only when its minimum fits, except the lowest: something is always sent.
        if (left < min_bps && !first) break;
        // Lower streams stop at their target so that the rest can reach the streams above; the top
        // active one has none above it and may go up to its maximum. A cap of 0 means no cap, and
        // that stream then takes all that is left.
        const uint32_t cap = i == top_active ? stream.maxBitrate : stream.targetBitrate;
        const uint32_t share = cap > 0 ? std::min(left, cap * kBitsPerKilobit) : left;
        DistributeToTemporalLayers(i, TemporalLayersOf(codec_, i), share, allocation);
        left -= share;
        first = false;
    }
    return allocation;
}

namespace {

class BuiltinVideoBitrateAllocatorFactory final : public VideoBitrateAllocatorFactory {
public:
    std::unique_ptr<VideoBitrateAllocator> Create(const Environment& env,
                                                  const VideoCodec& codec) override {
        return std::make_unique<SimulcastRateAllocator>(env, codec);
    }
};

}  // namespace

// The caller owns the factory, and each allocator it creates is independent of it.
std::unique_ptr<VideoBitrateAllocatorFactory> CreateBuiltinVideoBitrateAllocatorFactory() {
    return std::make_unique<BuiltinVideoBitrateAllocatorFactory>();
}

}  // namespace webrtc
