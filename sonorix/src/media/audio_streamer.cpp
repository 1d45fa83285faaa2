/*
 * Outgoing PCM frames are checked against the configured format, wrapped in an event and handed to
 * the track source, which also creates the track. A frame that does not match the configuration
 * exactly is dropped without an error.
 */
#include "media/audio_streamer.hpp"

#include <optional>

#include <wrtc/models/rtc_on_data_event.hpp>

#include "media/raw_format.hpp"

namespace sonorix::media {

namespace {
constexpr int kStreamerBitsPerSample = 16;
constexpr uint64_t kStreamerBytesPerSample = kStreamerBitsPerSample / 8;

struct Format {
    uint32_t sampleRate = 0;
    uint8_t channelCount = 0;
    uint64_t frameSize = 0;
};
} // namespace

AudioStreamer::AudioStreamer() = default;
AudioStreamer::~AudioStreamer() = default;

webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> AudioStreamer::create_track() {
    return source.create_track();
}

void AudioStreamer::send_data(const uint8_t* data, uint64_t size,
                              wrtc::models::FrameData frameData) {
    // Counted before the checks, so dropped frames advance the count too.
    ++frames;
    // Copies the values out in one read, so rate, channels and size belong to the same
    // configuration.
    const auto format = config.read([](const std::optional<AudioDescription>& c) {
        return c ? std::optional<Format>(Format{c->sampleRate, c->channelCount,
                                                audio_frame_bytes(c->sampleRate, c->channelCount)})
                 : std::nullopt;
    });
    if (!format || format->frameSize == 0 || data == nullptr || size != format->frameSize) {
        return;
    }
    // The event takes samples per channel: 1920 bytes of 48000 Hz stereo give 1920 / (2 * 2) =
    // 480.
    wrtc::models::RTCOnDataEvent event(
        data, static_cast<uint16_t>(format->frameSize / (kStreamerBytesPerSample * format->channelCount)));
    event.sampleRate = static_cast<int32_t>(format->sampleRate);
    event.bitsPerSample = kStreamerBitsPerSample;
    event.channelCount = format->channelCount;
    source.on_data(event, frameData);
}

uint64_t AudioStreamer::frame_bytes(const wrtc::models::FrameData& /*frameData*/) const {
    return frame_size();
}

} // namespace sonorix::media
