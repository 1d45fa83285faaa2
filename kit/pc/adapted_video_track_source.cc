/*
 * Records each frame's size for GetStats, then passes the frame to a broadcaster, which also holds
 * the sinks and takes the constraints.
 */
#include "kit/pc/adapted_video_track_source.h"

namespace webrtc {

AdaptedVideoTrackSource::AdaptedVideoTrackSource() = default;
AdaptedVideoTrackSource::~AdaptedVideoTrackSource() = default;

void AdaptedVideoTrackSource::AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                                              const VideoSinkWants& wants) {
    broadcaster_.AddOrUpdateSink(sink, wants);
}

void AdaptedVideoTrackSource::RemoveSink(VideoSinkInterface<VideoFrame>* sink) {
    broadcaster_.RemoveSink(sink);
}

bool AdaptedVideoTrackSource::GetStats(Stats* stats) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    // Before the first frame, or for a null pointer, nothing is written.
    if (!stats_ || stats == nullptr) {
        return false;
    }
    *stats = *stats_;
    return true;
}

void AdaptedVideoTrackSource::ProcessConstraints(const VideoTrackSourceConstraints& constraints) {
    broadcaster_.ProcessConstraints(constraints);
}

void AdaptedVideoTrackSource::OnFrame(const VideoFrame& frame) {
    {
        // The lock ends before the broadcast, so a sink that calls GetStats while handling the
        // frame doesn't deadlock.
        std::lock_guard<std::mutex> lock(stats_mutex_);
        stats_ = Stats{frame.width(), frame.height()};
    }
    broadcaster_.OnFrame(frame);
}

}  // namespace webrtc
