// A local video track over a video source, whose frames reach the sinks added to the track.
#pragma once

#include <string>

#include "kit/base/scoped_refptr.h"
#include "kit/pc/media_stream_interface.h"
#include "kit/pc/media_stream_track.h"

namespace webrtc {

// The sinks are registered on the source itself, so frames go from source to sink without passing
// through the track. The base class holds the source and the list of sinks.
class VideoTrack : public MediaStreamTrack<VideoTrackInterface, VideoTrackSourceInterface,
                                           VideoSinkInterface<VideoFrame>> {
public:
    // The constructor is protected, so outside code makes tracks here and gets them already
    // reference counted.
    static scoped_refptr<VideoTrack> Create(const std::string& id,
                                            const scoped_refptr<VideoTrackSourceInterface>& source);

    std::string kind() const override { return kVideoKind; }
    // A raw pointer: the caller gets no reference of its own.
    VideoTrackSourceInterface* GetSource() const override { return source(); }
    void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                         const VideoSinkWants& wants) override;
    void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override;
    void RequestRefreshFrame() override;

protected:
    VideoTrack(const std::string& id, const scoped_refptr<VideoTrackSourceInterface>& source);
    ~VideoTrack() override;
};

}  // namespace webrtc
