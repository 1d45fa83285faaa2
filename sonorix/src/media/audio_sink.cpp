/*
 * The frame size is computed from the current configuration on each call, while rate and duration
 * are constants that must agree: 100 frames of 10,000,000 ns make one second. Setting a different
 * configuration also clears the running count.
 */
#include "media/audio_sink.hpp"

#include "kit/base/logging.h"
#include "media/raw_format.hpp"

namespace sonorix::media {

namespace {
constexpr uint64_t kFramesPerSecond = 100;
constexpr uint64_t kFrameTimeNs = 10'000'000;
constexpr int kBitsPerSample = 16;
} // namespace

bool same_media(const AudioDescription& a, const AudioDescription& b) {
    // A difference in the source alone makes the media differ, even at equal rate and channel
    // count.
    return a.sampleRate == b.sampleRate && a.channelCount == b.channelCount && a.input == b.input &&
           a.mediaSource == b.mediaSource;
}

uint64_t AudioSink::frame_size() const {
    return config.read([](const std::optional<AudioDescription>& c) -> uint64_t {
        return c ? audio_frame_bytes(c->sampleRate, c->channelCount) : 0;
    });
}

uint64_t AudioSink::frame_rate() const {
    return kFramesPerSecond;
}

uint64_t AudioSink::frame_time() const {
    return kFrameTimeNs;
}

bool AudioSink::set_config(const std::optional<AudioDescription>& description) {
    if (!config.set(description)) {
        // An unchanged configuration returns before clear(), so the frame count runs on.
        return false;
    }
    clear();
    if (description) {
        // The cast makes a one-byte channel count print as a number instead of a character.
        RTC_LOG(LS_INFO) << "AudioSink configured with " << description->sampleRate << "Hz, "
                         << kBitsPerSample << "bps, " << static_cast<int>(description->channelCount)
                         << " channels";
    }
    return true;
}

std::optional<AudioDescription> AudioSink::get_config() const {
    return config.get();
}

} // namespace sonorix::media
