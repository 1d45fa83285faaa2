#pragma once

#include <limits>
#include <optional>

namespace webrtc {

// Frame-rate limits that a source announces to its sinks.
struct VideoTrackSourceConstraints {
    std::optional<double> min_fps;
    std::optional<double> max_fps;
};

// Receives the frames of a source.
template <typename VideoFrameT>
class VideoSinkInterface {
public:
    virtual ~VideoSinkInterface() = default;

    virtual void OnFrame(const VideoFrameT& frame) = 0;
    // A frame was dropped before it reached this sink.
    virtual void OnDiscardedFrame() {}
    virtual void OnConstraintsChanged(const VideoTrackSourceConstraints& /*constraints*/) {}
};

// What a sink asks of the frames it gets.
struct VideoSinkWants {
    bool rotation_applied = false;
    bool black_frames = false;
    int max_pixel_count = std::numeric_limits<int>::max();
    std::optional<int> target_pixel_count;
    int max_framerate_fps = std::numeric_limits<int>::max();
    int resolution_alignment = 1;
    bool is_active = true;
};

template <typename VideoFrameT>
class VideoSourceInterface {
public:
    virtual ~VideoSourceInterface() = default;

    // Adds the sink, or replaces its wants when it is already registered.
    virtual void AddOrUpdateSink(VideoSinkInterface<VideoFrameT>* sink,
                                 const VideoSinkWants& wants) = 0;
    virtual void RemoveSink(VideoSinkInterface<VideoFrameT>* sink) = 0;
    // Asks the source to send its latest frame again, for a sink that has just joined.
    virtual void RequestRefreshFrame() {}
};

}  // namespace webrtc
