// The base of video sources that produce their own frames: a subclass calls OnFrame for each
// frame, and every sink registered on the source (through its tracks) receives it.
//
//   class Camera : public AdaptedVideoTrackSource { ... OnFrame(frame); ... };
//   auto camera = make_ref_counted<Camera>();
//   auto track = factory->CreateVideoTrack(camera, "cam");
//   track->AddOrUpdateSink(&encoder_input, VideoSinkWants());   // gets every frame
//
// Frames are not adapted: every sink gets each frame as it came, whatever its wants.
#pragma once

#include <mutex>
#include <optional>

#include "kit/pc/media_stream_interface.h"
#include "kit/video/video_broadcaster.h"
#include "kit/video/video_frame.h"

namespace webrtc {

class AdaptedVideoTrackSource : public VideoTrackSourceInterface {
public:
    void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                         const VideoSinkWants& wants) override;
    void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override;

    // The size of the last frame.
    bool GetStats(Stats* stats) override;
    bool SupportsEncodedOutput() const override { return false; }
    void GenerateKeyFrame() override {}
    void ProcessConstraints(const VideoTrackSourceConstraints& constraints) override;

protected:
    AdaptedVideoTrackSource();
    ~AdaptedVideoTrackSource() override;

    // Hands the frame to every sink.
    void OnFrame(const VideoFrame& frame);

private:
    VideoBroadcaster broadcaster_;
    std::mutex stats_mutex_;
    std::optional<Stats> stats_;
};

}  // namespace webrtc
