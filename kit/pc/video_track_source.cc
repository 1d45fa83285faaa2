/*
 * Forwards sink registration and refresh requests to the source the subclass names, asking for it
 * on each call. While that is null, calls are dropped and not repeated later.
 */
#include "kit/pc/video_track_source.h"

namespace webrtc {

VideoTrackSource::VideoTrackSource(bool remote) : remote_(remote) {}

VideoTrackSource::~VideoTrackSource() = default;

void VideoTrackSource::SetState(SourceState new_state) {
    state_ = new_state;
}

void VideoTrackSource::AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                                       const VideoSinkWants& wants) {
    if (VideoSourceInterface<VideoFrame>* inner = source()) {
        inner->AddOrUpdateSink(sink, wants);
    }
}

// A subclass that changes its inner source must move the sinks itself.
void VideoTrackSource::RemoveSink(VideoSinkInterface<VideoFrame>* sink) {
    if (VideoSourceInterface<VideoFrame>* inner = source()) {
        inner->RemoveSink(sink);
    }
}

void VideoTrackSource::RequestRefreshFrame() {
    if (VideoSourceInterface<VideoFrame>* inner = source()) {
        inner->RequestRefreshFrame();
    }
}

}  // namespace webrtc
