/*
 * Keeps a track's sinks registered on its source: adding, updating and removing go through the
 * base class's bookkeeping, which gets a callback making the matching call on the source. The
 * destructor detaches the remaining sinks the same way.
 */
#include "kit/pc/video_track.h"

#include "kit/base/ref_count.h"

namespace webrtc {

using Sink = VideoSinkInterface<VideoFrame>;

scoped_refptr<VideoTrack> VideoTrack::Create(
    const std::string& id, const scoped_refptr<VideoTrackSourceInterface>& source) {
    return make_ref_counted<VideoTrack>(id, source);
}

VideoTrack::VideoTrack(const std::string& id,
                       const scoped_refptr<VideoTrackSourceInterface>& source)
    : MediaStreamTrack(id, source) {}

VideoTrack::~VideoTrack() {
    RemoveAllTrackSinks([this](Sink* sink) { source()->RemoveSink(sink); });
}

void VideoTrack::AddOrUpdateSink(Sink* sink, const VideoSinkWants& wants) {
    // The callback holds `wants` by reference, so it must not outlive this call.
    AddTrackSink(sink, [this, &wants](Sink* s) { source()->AddOrUpdateSink(s, wants); });
}

void VideoTrack::RemoveSink(Sink* sink) {
    RemoveTrackSink(sink, [this](Sink* s) { source()->RemoveSink(s); });
}

void VideoTrack::RequestRefreshFrame() {
    if (source() != nullptr) {
        source()->RequestRefreshFrame();
    }
}

}  // namespace webrtc
