#pragma once

#include <wrtc/interfaces/media/rtc_audio_source.hpp>

#include "media/audio_sink.hpp"
#include "media/base_streamer.hpp"

namespace sonorix::media {

// The capture sink of an audio device: 10 ms PCM frames into a kit audio source, and the kit
// audio tracks on that source. Making the first streamer creates the process-wide factory.
class AudioStreamer final : public AudioSink, public BaseStreamer {
public:
    AudioStreamer();
    ~AudioStreamer() override;

    webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> create_track() override;
    // Counts the frame, then passes it on without copying when it holds exactly one configured
    // frame; anything else (no configuration, another length) is dropped.
    void send_data(const uint8_t* data, uint64_t size, wrtc::models::FrameData frameData) override;
    // One configured frame, whatever the frame data.
    uint64_t frame_bytes(const wrtc::models::FrameData& frameData) const override;

private:
    wrtc::interfaces::media::RTCAudioSource source;
};

} // namespace sonorix::media
