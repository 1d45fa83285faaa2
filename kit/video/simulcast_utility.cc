/*
 * Helpers that read the simulcast part of the codec settings: one bounds the stream count, the
 * other checks that the stream sizes and layers fit together.
 */
#include "kit/video/simulcast_utility.h"

#include <algorithm>
#include <cstdint>

namespace webrtc {
namespace SimulcastUtility {

// The result lies in 1..kMaxSimulcastStreams, so it can serve as a loop bound over
// simulcastStream.
int NumberOfSimulcastStreams(const VideoCodec& codec) {
    return std::max<int>(1, std::min<int>(codec.numberOfSimulcastStreams, kMaxSimulcastStreams));
}

bool ValidSimulcastParameters(const VideoCodec& codec, int num_streams) {
    // Checked before the lookup of the top stream, whose index is num_streams - 1.
    if (num_streams < 1 || num_streams > kMaxSimulcastStreams) return false;
    const SimulcastStream* streams = codec.simulcastStream;
    const SimulcastStream& top = streams[num_streams - 1];
    if (top.width != codec.width || top.height != codec.height) return false;
    for (int i = 0; i < num_streams; ++i) {
        const SimulcastStream& s = streams[i];
        if (s.width <= 0 || s.height <= 0) return false;
        // Same aspect ratio, compared exactly by cross-multiplying.
        if (int64_t{s.width} * codec.height != int64_t{s.height} * codec.width) return false;
        if (s.numberOfTemporalLayers != streams[0].numberOfTemporalLayers) return false;
        // Neighbours of equal size pass; only a stream smaller than the one below it is refused.
        if (i > 0 && (s.width < streams[i - 1].width || s.height < streams[i - 1].height))
            return false;
    }
    return true;
}

}  // namespace SimulcastUtility
}  // namespace webrtc
