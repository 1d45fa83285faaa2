// The sink list every video source keeps: each sink with the wants it registered.
//
// VideoSourceBase leaves locking to its owner (VideoBroadcaster holds its own lock around it);
// VideoSourceBaseGuarded guards its list with a lock of its own, for sources whose sinks are
// added and removed from several threads.
#pragma once

#include <mutex>
#include <vector>

#include "kit/video/video_frame.h"
#include "kit/video/video_sink_interface.h"

namespace webrtc {

class VideoSourceBase : public VideoSourceInterface<VideoFrame> {
public:
    VideoSourceBase();
    ~VideoSourceBase() override;

    void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                         const VideoSinkWants& wants) override;
    void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override;

protected:
    struct SinkPair {
        VideoSinkInterface<VideoFrame>* sink;
        VideoSinkWants wants;
    };

    // Null when the sink is not registered.
    SinkPair* FindSinkPair(const VideoSinkInterface<VideoFrame>* sink);
    const std::vector<SinkPair>& sink_pairs() const { return sinks_; }

private:
    std::vector<SinkPair> sinks_;
};

class VideoSourceBaseGuarded : public VideoSourceBase {
public:
    VideoSourceBaseGuarded();
    ~VideoSourceBaseGuarded() override;

    void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink,
                         const VideoSinkWants& wants) override;
    void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override;

protected:
    // A copy taken under the lock.
    std::vector<SinkPair> sink_pairs() const;

private:
    mutable std::mutex mutex_;
};

}  // namespace webrtc
