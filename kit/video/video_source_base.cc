/*
 * Keeps the registered sinks in the order they joined, one entry per sink pointer; the list does
 * not own the sinks. The guarded class repeats the two changing calls under its mutex and hands
 * the list out as a copy, so a derived source can walk it while other threads add or remove sinks.
 */
#include "kit/video/video_source_base.h"

#include <algorithm>

namespace webrtc {

VideoSourceBase::VideoSourceBase() = default;
VideoSourceBase::~VideoSourceBase() = default;

void VideoSourceBase::AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                                      const VideoSinkWants& wants) {
    if (sink == nullptr) {
        return;
    }
    if (SinkPair* pair = FindSinkPair(sink)) {
        // Updating in place keeps the sink's position and stops a second registration from making
        // a duplicate.
        pair->wants = wants;
        return;
    }
    sinks_.push_back({sink, wants});
}

void VideoSourceBase::RemoveSink(VideoSinkInterface<VideoFrame>* sink) {
    std::erase_if(sinks_, [sink](const SinkPair& pair) { return pair.sink == sink; });
}

VideoSourceBase::SinkPair* VideoSourceBase::FindSinkPair(
    const VideoSinkInterface<VideoFrame>* sink) {
    const auto found = std::find_if(sinks_.begin(), sinks_.end(),
                                    [sink](const SinkPair& pair) { return pair.sink == sink; });
    // Points into the vector, so a later push_back or erase can leave it dangling.
    return found == sinks_.end() ? nullptr : &*found;
}

VideoSourceBaseGuarded::VideoSourceBaseGuarded() = default;
VideoSourceBaseGuarded::~VideoSourceBaseGuarded() = default;

void VideoSourceBaseGuarded::AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                                             const VideoSinkWants& wants) {
    std::lock_guard<std::mutex> lock(mutex_);
    VideoSourceBase::AddOrUpdateSink(sink, wants);
}

void VideoSourceBaseGuarded::RemoveSink(VideoSinkInterface<VideoFrame>* sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    VideoSourceBase::RemoveSink(sink);
}

// The copy is complete before the lock is released; a reference, as the base returns, would
// outlive the lock.
std::vector<VideoSourceBase::SinkPair> VideoSourceBaseGuarded::sink_pairs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return VideoSourceBase::sink_pairs();
}

}  // namespace webrtc
