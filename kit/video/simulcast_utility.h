#pragma once

#include "kit/video/video_codec.h"

namespace webrtc {

namespace SimulcastUtility {

// At least one: settings without simulcast streams describe one stream.
int NumberOfSimulcastStreams(const VideoCodec& codec);

// Whether an encoder that scales each stream from the next larger one can serve these streams:
// sizes increase and share the codec's aspect ratio, the largest is the codec's own size, and
// every stream has the same number of temporal layers.
bool ValidSimulcastParameters(const VideoCodec& codec, int num_streams);

}  // namespace SimulcastUtility

}  // namespace webrtc
