/*
 * Wraps a libopus encoder that turns fixed-size PCM frames into one packet each. Create checks the
 * configuration, makes the native encoder and then sends every adjustable setting through the same
 * setters that callers use later. Each setter stores the value in config_ before passing it on, so
 * config() shows what was last requested. Channel count, application and frame size have no setter
 * and stay fixed for the object's life.
 */
#include "kit/audio/audio_encoder_opus.h"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "kit/base/logging.h"

namespace webrtc {
namespace {

// Kept in ascending order: FrameSizeForPtime relies on it to pick the shorter size on a tie, and
// IsOk accepts exactly these sizes.
constexpr std::array<int, 4> kFrameSizesMs = {10, 20, 40, 60};
// The largest packet Opus makes for one frame of up to 120 ms (RFC 6716, section 3.4).
constexpr size_t kMaxPacketBytes = 1275 * 3 + 7;

}  // namespace

bool AudioEncoderOpusConfig::IsOk() const {
    return (num_channels == 1 || num_channels == 2) &&
           std::find(kFrameSizesMs.begin(), kFrameSizesMs.end(), frame_size_ms) !=
               kFrameSizesMs.end() &&
           bitrate_bps >= kMinBitrateBps && bitrate_bps <= kMaxBitrateBps && complexity >= 0 &&
           complexity <= 10 && packet_loss_percent >= 0 && packet_loss_percent <= 100;
}

std::unique_ptr<AudioEncoderOpus> AudioEncoderOpus::Create(const AudioEncoderOpusConfig& config) {
    if (!config.IsOk()) {
        RTC_LOG(LS_ERROR) << "Invalid Opus encoder configuration";
        return nullptr;
    }
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(
        kSampleRateHz, config.num_channels,
        config.application == AudioEncoderOpusConfig::Application::kVoip ? OPUS_APPLICATION_VOIP
                                                                         : OPUS_APPLICATION_AUDIO,
        &error);
    if (encoder == nullptr || error != OPUS_OK) {
        RTC_LOG(LS_ERROR) << "opus_encoder_create failed: " << opus_strerror(error);
        return nullptr;
    }
    // The object owns the native encoder from here on and destroys it in its destructor.
    auto result = std::unique_ptr<AudioEncoderOpus>(new AudioEncoderOpus(config, encoder));
    // opus_encoder_create takes only rate, channels and application, so without these calls
    // libopus would run on its own defaults. IsOk has passed, so the clamps change nothing here.
    result->SetBitrate(config.bitrate_bps);
    result->SetComplexity(config.complexity);
    result->SetFec(config.fec_enabled);
    result->SetDtx(config.dtx_enabled);
    result->SetPacketLossPercent(config.packet_loss_percent);
    return result;
}

// At 48 samples per millisecond, a 20 ms frame is 960 samples per channel and a 60 ms frame is
// 2880.
AudioEncoderOpus::AudioEncoderOpus(const AudioEncoderOpusConfig& config, OpusEncoder* encoder)
    : config_(config),
      encoder_(encoder),
      samples_per_frame_(static_cast<size_t>(kSampleRateHz / 1000 * config.frame_size_ms)) {}

AudioEncoderOpus::~AudioEncoderOpus() { opus_encoder_destroy(encoder_); }

int AudioEncoderOpus::FrameSizeForPtime(int ptime_ms) {
    int best = kFrameSizesMs.front();
    for (int size : kFrameSizesMs) {
        // The strict comparison keeps the earlier size on a tie: 30 is 10 away from both 20 and 40
        // and gives 20. Values outside the list go to its ends, so 120 gives 60 and 0 gives 10.
        if (std::abs(size - ptime_ms) < std::abs(best - ptime_ms)) best = size;
    }
    return best;
}

bool AudioEncoderOpus::Encode(std::span<const int16_t> pcm, std::vector<uint8_t>* packet) {
    // Short or long input is refused rather than padded or cut, and packet is left as it was; 20
    // ms of stereo must be exactly 1920 samples.
    if (pcm.size() != samples_per_frame_ * static_cast<size_t>(config_.num_channels)) {
        return false;
    }
    // Grown to the largest packet for the call and cut to the real size below. The vector keeps
    // its capacity, so reusing the same packet avoids new allocations.
    packet->resize(kMaxPacketBytes);
    const opus_int32 size =
        opus_encode(encoder_, pcm.data(), static_cast<int>(samples_per_frame_), packet->data(),
                    static_cast<opus_int32>(packet->size()));
    if (size < 0) {
        RTC_LOG(LS_ERROR) << "opus_encode failed: " << opus_strerror(size);
        // Leaves no stretch of filler bytes that could be taken for a packet.
        packet->clear();
        return false;
    }
    packet->resize(static_cast<size_t>(size));
    return true;
}

void AudioEncoderOpus::SetBitrate(int bitrate_bps) {
    // The clamped value is the one stored, so a request for 1000000 reads back as 510000.
    config_.bitrate_bps = std::clamp(bitrate_bps, AudioEncoderOpusConfig::kMinBitrateBps,
                                     AudioEncoderOpusConfig::kMaxBitrateBps);
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(config_.bitrate_bps));
}

void AudioEncoderOpus::SetComplexity(int complexity) {
    config_.complexity = std::clamp(complexity, 0, 10);
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(config_.complexity));
}

// libopus adds the redundant data only when the expected loss is above zero, so pair this with
// SetPacketLossPercent.
void AudioEncoderOpus::SetFec(bool enabled) {
    config_.fec_enabled = enabled;
    opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(enabled ? 1 : 0));
}

void AudioEncoderOpus::SetDtx(bool enabled) {
    config_.dtx_enabled = enabled;
    opus_encoder_ctl(encoder_, OPUS_SET_DTX(enabled ? 1 : 0));
}

void AudioEncoderOpus::SetPacketLossPercent(int percent) {
    config_.packet_loss_percent = std::clamp(percent, 0, 100);
    opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(config_.packet_loss_percent));
}

}  // namespace webrtc
