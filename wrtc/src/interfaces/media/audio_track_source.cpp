/*
 * Hands captured audio to a single sink, which AddSink replaces and RemoveSink clears; frames
 * pushed while there is none are dropped.
 */
#include <optional>

#include <wrtc/interfaces/media/tracks/audio_track_source.hpp>

namespace wrtc::interfaces::media::tracks {

AudioTrackSource::AudioTrackSource() = default;
AudioTrackSource::~AudioTrackSource() = default;

void AudioTrackSource::AddSink(webrtc::AudioTrackSinkInterface* newSink) {
    std::lock_guard<std::mutex> lock(mutex);
    sink = newSink;
}

void AudioTrackSource::RemoveSink(webrtc::AudioTrackSinkInterface* removed) {
    std::lock_guard<std::mutex> lock(mutex);
    // Another track's sink may have replaced it: that one stays.
    if (sink == removed) {
        sink = nullptr;
    }
}

void AudioTrackSource::push_data(const models::RTCOnDataEvent& event,
                                 int64_t absoluteCaptureTimestampMs) const {
    // Held through OnData, so RemoveSink returns only after a delivery in progress has ended, and
    // a sink must not add or remove sinks from inside OnData.
    std::lock_guard<std::mutex> lock(mutex);
    if (sink == nullptr) {
        return;
    }
    sink->OnData(event.audioData, event.bitsPerSample, event.sampleRate, event.channelCount,
                 event.numberOfFrames, std::optional<int64_t>(absoluteCaptureTimestampMs));
}

}  // namespace wrtc::interfaces::media::tracks
