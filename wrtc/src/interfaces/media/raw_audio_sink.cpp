/*
 * Wraps each block of decoded audio in a frame tagged with the SSRC and hands it to the callback.
 */
#include <wrtc/interfaces/media/raw_audio_sink.hpp>

#include <utility>

namespace wrtc::interfaces::media {

void RawAudioSink::set_remote_audio_sink(uint32_t ssrc, Callback callback) {
    this->ssrc = ssrc;
    this->callback = std::move(callback);
}

void RawAudioSink::OnData(const Data& audio) {
    if (!callback) return;
    auto frame = std::make_unique<models::AudioFrame>(ssrc);
    // The samples are borrowed, so the pointer holds only during this call.
    frame->data = audio.data;
    // In bytes: 480 samples of 2 channels give 1920.
    frame->size = audio.samples_per_channel * audio.channels * sizeof(int16_t);
    frame->sampleRate = static_cast<uint32_t>(audio.sample_rate);
    frame->channels = audio.channels;
    callback(std::move(frame));
}

}  // namespace wrtc::interfaces::media
