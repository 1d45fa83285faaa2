// Joins a local audio track to a voice send stream: the adapter is added to the track as its
// sink, and is the AudioSource on which the voice channel registers the send stream it encodes
// with. Every block the track delivers goes on to that stream.
//
//   LocalAudioSinkAdapter adapter;
//   track->AddSink(&adapter);
//   adapter.SetSink(&send_stream);        // OnData -> send_stream.OnData
//   adapter.SetSink(nullptr);             // detached; blocks are dropped again
//
// The forward happens under the adapter's lock, so once SetSink has returned the old sink is
// never called again. Destroying the adapter tells a registered sink OnClose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "kit/audio/audio_source.h"
#include "kit/audio/audio_track_sink.h"

namespace webrtc {

class LocalAudioSinkAdapter : public AudioTrackSinkInterface, public AudioSource {
public:
    LocalAudioSinkAdapter();
    ~LocalAudioSinkAdapter() override;
    LocalAudioSinkAdapter(const LocalAudioSinkAdapter&) = delete;
    LocalAudioSinkAdapter& operator=(const LocalAudioSinkAdapter&) = delete;

    void OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                size_t number_of_channels, size_t number_of_frames,
                std::optional<int64_t> absolute_capture_timestamp_ms) override;

    void SetSink(Sink* sink) override;

private:
    std::mutex mutex_;
    Sink* sink_ = nullptr;
};

}  // namespace webrtc
