/*
 * Passes frames, discard notices and constraints on to each registered sink under one mutex, which
 * also covers the sink list kept by the base class. The last constraints are stored, so that sinks
 * added later can be told them.
 */
#include "kit/video/video_broadcaster.h"

namespace webrtc {

VideoBroadcaster::VideoBroadcaster() = default;
VideoBroadcaster::~VideoBroadcaster() = default;

void VideoBroadcaster::AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                                       const VideoSinkWants& wants) {
    if (sink == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Has to be looked up before the base class call, after which the sink would be found either
    // way. An update of a known sink's wants does not repeat the constraints.
    const bool added = FindSinkPair(sink) == nullptr;
    VideoSourceBase::AddOrUpdateSink(sink, wants);
    if (added && constraints_) {
        sink->OnConstraintsChanged(*constraints_);
    }
}

void VideoBroadcaster::RemoveSink(VideoSinkInterface<VideoFrame>* sink) {
    // Waits for a delivery in progress on another thread, so the caller may destroy the sink
    // afterwards.
    std::lock_guard<std::mutex> lock(mutex_);
    VideoSourceBase::RemoveSink(sink);
}

bool VideoBroadcaster::frame_wanted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !sink_pairs().empty();
}

void VideoBroadcaster::OnFrame(const VideoFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SinkPair& pair : sink_pairs()) {
        pair.sink->OnFrame(frame);
    }
}

void VideoBroadcaster::OnDiscardedFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SinkPair& pair : sink_pairs()) {
        pair.sink->OnDiscardedFrame();
    }
}

void VideoBroadcaster::ProcessConstraints(const VideoTrackSourceConstraints& constraints) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored and sent under the same lock, so a sink being added at that moment cannot miss them.
    constraints_ = constraints;
    for (const SinkPair& pair : sink_pairs()) {
        pair.sink->OnConstraintsChanged(constraints);
    }
}

}  // namespace webrtc
