// Hands every frame of a source to all of its sinks. A source owns one, registers its sinks on
// it and feeds it its frames:
//
//   VideoBroadcaster broadcaster;
//   broadcaster.AddOrUpdateSink(&encoder_input, VideoSinkWants());
//   broadcaster.OnFrame(frame);          // encoder_input.OnFrame(frame)
//
// Frames are passed by reference: the sinks share the frame's buffer. The sinks are called with
// the broadcaster's lock held, so a sink must not add or remove sinks from its OnFrame; sinks may
// be added and removed from any thread, and once RemoveSink has returned the sink is not called
// again. The wants of a sink are kept but not acted on: every sink gets every frame as it came.
#pragma once

#include <mutex>
#include <optional>

#include "kit/video/video_frame.h"
#include "kit/video/video_sink_interface.h"
#include "kit/video/video_source_base.h"

namespace webrtc {

class VideoBroadcaster : public VideoSourceBase, public VideoSinkInterface<VideoFrame> {
public:
    VideoBroadcaster();
    ~VideoBroadcaster() override;

    // A sink added after constraints were announced is told them at once.
    void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                         const VideoSinkWants& wants) override;
    void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override;

    // Whether any sink would receive a frame.
    bool frame_wanted() const;

    void OnFrame(const VideoFrame& frame) override;
    void OnDiscardedFrame() override;

    // Passes the constraints to every sink and remembers them for sinks added later.
    void ProcessConstraints(const VideoTrackSourceConstraints& constraints);

private:
    mutable std::mutex mutex_;
    std::optional<VideoTrackSourceConstraints> constraints_;
};

}  // namespace webrtc
