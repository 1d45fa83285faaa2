// The base of video sources that pass on the frames of another source (a capturer, say): the
// subclass names that source, and the sinks registered here are registered there.
#pragma once

#include <atomic>
#include <optional>

#include "kit/pc/media_stream_interface.h"

namespace webrtc {

class VideoTrackSource : public VideoTrackSourceInterface {
public:
    explicit VideoTrackSource(bool remote);

    void SetState(SourceState new_state);
    SourceState state() const override { return state_.load(); }
    bool remote() const override { return remote_; }

    bool is_screencast() const override { return false; }
    std::optional<bool> needs_denoising() const override { return std::nullopt; }
    bool GetStats(Stats* /*stats*/) override { return false; }

    void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                         const VideoSinkWants& wants) override;
    void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override;
    void RequestRefreshFrame() override;

    bool SupportsEncodedOutput() const override { return false; }
    void GenerateKeyFrame() override {}
    void ProcessConstraints(const VideoTrackSourceConstraints& /*constraints*/) override {}

protected:
    ~VideoTrackSource() override;

    // The source whose frames this one passes on; null: none yet (sinks are then not kept).
    virtual VideoSourceInterface<VideoFrame>* source() = 0;

private:
    std::atomic<SourceState> state_{kInitializing};
    const bool remote_;
};

}  // namespace webrtc
