/*
 * Forwards audio blocks to at most one sink, with the mutex held across the call into it. That
 * mutex is not recursive, so a sink must not call SetSink from within OnData or OnClose.
 */
#include "kit/pc/local_audio_sink_adapter.h"

namespace webrtc {

LocalAudioSinkAdapter::LocalAudioSinkAdapter() = default;

LocalAudioSinkAdapter::~LocalAudioSinkAdapter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sink_ != nullptr) {
        sink_->OnClose();
        sink_ = nullptr;
    }
}

void LocalAudioSinkAdapter::OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                                   size_t number_of_channels, size_t number_of_frames,
                                   std::optional<int64_t> absolute_capture_timestamp_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sink_ != nullptr) {
        sink_->OnData(audio_data, bits_per_sample, sample_rate, number_of_channels,
                      number_of_frames, absolute_capture_timestamp_ms);
    }
}

void LocalAudioSinkAdapter::SetSink(Sink* sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A sink replaced here gets no OnClose; only the one still set at destruction does.
    sink_ = sink;
}

}  // namespace webrtc
