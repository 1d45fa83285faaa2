/*
 * Passes local video frames to at most one registered sink and drops them while there is none. One
 * mutex guards the sink and its wants, and is held during delivery, so once a removal returns no
 * frame is still on its way to that sink.
 */
#include <wrtc/interfaces/media/local_video_adapter.hpp>

namespace wrtc::interfaces::media {

LocalVideoAdapter::LocalVideoAdapter() = default;

LocalVideoAdapter::~LocalVideoAdapter() {
    std::lock_guard<std::mutex> lock(mutex);
    sink = nullptr;
    wants.reset();
}

void LocalVideoAdapter::OnFrame(const webrtc::VideoFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    if (wants.has_value() && sink != nullptr) {
        sink->OnFrame(frame);
    }
}

void LocalVideoAdapter::AddOrUpdateSink(webrtc::VideoSinkInterface<webrtc::VideoFrame>* newSink,
                                        const webrtc::VideoSinkWants& newWants) {
    std::lock_guard<std::mutex> lock(mutex);
    sink = newSink;
    wants = newWants;
}

void LocalVideoAdapter::RemoveSink(webrtc::VideoSinkInterface<webrtc::VideoFrame>* removed) {
    std::lock_guard<std::mutex> lock(mutex);
    // A late removal of a sink that has already been replaced must not disconnect its successor.
    if (wants.has_value() && sink == removed) {
        sink = nullptr;
        wants.reset();
    }
}

}  // namespace wrtc::interfaces::media
