#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <wrtc/interfaces/media/remote_audio_sink.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "io/base_io.hpp"
#include "kit/audio/resampler.h"
#include "media/audio_sink.hpp"
#include "media/base_receiver.hpp"

namespace sonorix::media {

// The playback sink of an audio device. Its remote sink gathers one 10 ms frame per remote
// source into a batch; the receiver converts each frame to the configured rate and channel count
// and hands the batch on as one frame per ssrc, counting one frame per batch.
//
// Only mono and stereo are converted between, and rates only where the kit's fixed-ratio
// resampler has the ratio (16000 -> 48000 works, 48000 -> 44100 does not): a frame that cannot be
// converted is left out of its batch and logged.
class AudioReceiver final : public AudioSink, public BaseReceiver {
public:
    using FramesCallback = std::function<void(const io::AudioFrames&)>;

    AudioReceiver();
    ~AudioReceiver() override;

    void open() override;
    std::shared_ptr<wrtc::interfaces::media::RemoteAudioSink> remote_sink() const;
    // Replaces the function that receives every converted batch; it runs on the thread that
    // completes the batch, with the receiver lock held.
    void on_frames(const FramesCallback& callback);

    // One remote frame converted to the configuration: a buffer of frame_size() bytes. Throws
    // InvalidParams "Unsupported audio channels count: " and the count for a frame of neither one
    // nor two channels, and "Failed to resample audio frame" for a rate pair the resampler lacks.
    std::unique_ptr<uint8_t[]> resample_frame(const uint8_t* data, size_t size, uint8_t channels,
                                              uint32_t sampleRate);

    // Every sample s becomes (s, s); the result has twice the bytes.
    static std::unique_ptr<uint8_t[]> mono_to_stereo(const uint8_t* data, size_t size,
                                                     size_t& outSize);
    // Every pair (l, r) becomes (l + r) / 2, truncated toward zero; the result has half the bytes.
    static std::unique_ptr<uint8_t[]> stereo_to_mono(const uint8_t* data, size_t size,
                                                     size_t& outSize);

private:
    struct Format {
        uint32_t sampleRate = 0;
        uint8_t channelCount = 0;
        uint64_t frameSize = 0;
    };

    std::optional<Format> format() const;
    std::unique_ptr<uint8_t[]> convert(const Format& format, const uint8_t* data, size_t size,
                                       size_t channels, uint32_t sampleRate);
    void handle_batch(const wrtc::interfaces::media::RemoteAudioSink::Batch& batch);

    wrtc::utils::synchronized_callback<void(const io::AudioFrames&)> framesCallback;
    std::shared_ptr<wrtc::interfaces::media::RemoteAudioSink> remoteSink;
    // Shared by every remote source; used under the receiver lock.
    std::unique_ptr<webrtc::Resampler> resampler;
};

} // namespace sonorix::media
