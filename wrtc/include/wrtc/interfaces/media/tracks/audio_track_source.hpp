// The kit audio source under every local audio track of one audio streamer. It holds one sink
// (the connection's audio sink adapter, added through a track) and hands it every pushed block
// without copying it.
#pragma once

#include <cstdint>
#include <mutex>

#include <wrtc/models/rtc_on_data_event.hpp>

#include "kit/audio/audio_track_sink.h"
#include "kit/pc/local_audio_source.h"

namespace wrtc::interfaces::media::tracks {

// Made only as a kit ref-counted object (webrtc::make_ref_counted).
class AudioTrackSource : public webrtc::LocalAudioSource {
public:
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }

    // Replaces the sink.
    void AddSink(webrtc::AudioTrackSinkInterface* sink) override;
    // Forgets the sink when it is the one held; once this returns it is not called again.
    void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override;

    // One block to the sink, with the capture time present (also when it is 0); dropped when
    // there is no sink.
    void push_data(const models::RTCOnDataEvent& event, int64_t absoluteCaptureTimestampMs) const;

protected:
    AudioTrackSource();
    ~AudioTrackSource() override;

private:
    // Held across the call into the sink, so a removed sink is never called afterwards.
    mutable std::mutex mutex;
    webrtc::AudioTrackSinkInterface* sink = nullptr;
};

}  // namespace wrtc::interfaces::media::tracks
