/*
 * Two threads meet here. Add, Remove and Set calls change the stream sets and flags, then compare
 * what is wanted with what the device reports and start or stop it. The device in turn calls the
 * transport, which converts the mixer's output for playout and copies recorded blocks to the
 * senders. The sender list is the state both sides touch, so it sits behind senders_mutex_.
 * Streams are held as raw pointers and must be removed before they die.
 */
#include "kit/audio/audio_state.h"

#include <algorithm>
#include <cstring>

#include "kit/base/checks.h"
#include "kit/base/logging.h"

namespace webrtc {
namespace {

constexpr uint32_t kMinRateHz = 8000;
constexpr uint32_t kMaxRateHz = 192000;

}  // namespace

AudioTransportImpl::AudioTransportImpl(AudioMixer* mixer) : mixer_(mixer) {}

AudioTransportImpl::~AudioTransportImpl() = default;

// Validates first, since the block is copied into a frame of fixed size: 16-bit samples are
// required, so stereo must come with nBytesPerSample 4, and samples times channels may not exceed
// kMaxDataSizeSamples. With no senders a valid block is dropped and still counts as success.
int32_t AudioTransportImpl::RecordedDataIsAvailable(
    const void* audioSamples, size_t nSamples, size_t nBytesPerSample, size_t nChannels,
    uint32_t samplesPerSec, uint32_t /*totalDelayMS*/, int32_t /*clockDrift*/,
    uint32_t /*currentMicLevel*/, bool /*keyPressed*/, uint32_t& newMicLevel) {
    newMicLevel = 0;
    if (audioSamples == nullptr || nChannels == 0 || nChannels > 8 ||
        nBytesPerSample != 2 * nChannels || samplesPerSec < kMinRateHz ||
        samplesPerSec > kMaxRateHz || nSamples * nChannels > AudioFrame::kMaxDataSizeSamples) {
        return -1;
    }
    // Held until the last sender has its frame, so UpdateAudioSenders cannot return while a sender
    // from the old list is still being called. SendAudioData must therefore not add or remove
    // senders itself: the mutex is not recursive. It also guards capture_converter_.
    std::lock_guard<std::mutex> lock(senders_mutex_);
    if (senders_.empty()) return 0;
    AudioFrame captured;
    captured.UpdateFrame(0, static_cast<const int16_t*>(audioSamples), nSamples,
                         static_cast<int>(samplesPerSec), nChannels);
    // Senders take mono or stereo; more channels are mixed down once for all of them.
    AudioFrame remixed;
    const AudioFrame* frame = &captured;
    if (nChannels > 2) {
        // The output rate equals the input rate, so this changes channels without filtering or
        // delay. With 6 channels, left is the mean of 0, 2 and 4, right that of 1, 3 and 5.
        if (!capture_converter_.Convert(captured, captured.sample_rate_hz_, 2, &remixed)) {
            return -1;
        }
        frame = &remixed;
    }
    for (AudioSender* sender : senders_) {
        // Each sender owns what it is given, hence a separate copy for each.
        sender->SendAudioData(std::make_unique<AudioFrame>(*frame));
    }
    return 0;
}

int32_t AudioTransportImpl::NeedMorePlayData(size_t nSamples, size_t nBytesPerSample,
                                             size_t nChannels, uint32_t samplesPerSec,
                                             void* audioSamples, size_t& nSamplesOut,
                                             int64_t* elapsed_time_ms, int64_t* ntp_time_ms) {
    // The outputs are set before validation, so a refused call also leaves defined values: 0
    // samples and unknown times.
    nSamplesOut = 0;
    if (elapsed_time_ms != nullptr) *elapsed_time_ms = -1;
    if (ntp_time_ms != nullptr) *ntp_time_ms = -1;
    if (audioSamples == nullptr || (nChannels != 1 && nChannels != 2) ||
        nBytesPerSample != 2 * nChannels || samplesPerSec < kMinRateHz ||
        samplesPerSec > kMaxRateHz) {
        return -1;
    }
    // The mixer is asked for the device's channel count but picks its own rate; the converter
    // below bridges the difference.
    mixer_->Mix(nChannels, &mixed_);
    // One sample of room: at rates that are no whole number of samples per 10 ms the share of a
    // block alternates.
    converted_.resize((samplesPerSec / 100 + 1) * nChannels);
    const int produced = playout_converter_.Convert(
        mixed_.data(), mixed_.samples_per_channel_, mixed_.sample_rate_hz_,
        mixed_.num_channels_, static_cast<int>(samplesPerSec), nChannels, converted_.data(),
        converted_.size());
    // A failed conversion (-1) counts as nothing available, so the device gets a block of silence
    // and a 0 result instead of an error.
    const size_t available = produced > 0 ? static_cast<size_t>(produced) * nChannels : 0;
    const size_t wanted = nSamples * nChannels;
    auto* out = static_cast<int16_t*>(audioSamples);
    const size_t copied = std::min(available, wanted);
    std::memcpy(out, converted_.data(), copied * sizeof(int16_t));
    // Pads a short block with silence. The count reported next includes this padding: 441 stereo
    // samples per channel asked for gives 882, however many were converted.
    std::fill(out + copied, out + wanted, int16_t{0});
    nSamplesOut = wanted;
    return 0;
}

// Once this returns, senders missing from the new list get no more audio, which is what lets
// RemoveSendingStream's caller destroy its stream.
void AudioTransportImpl::UpdateAudioSenders(std::vector<AudioSender*> senders) {
    std::lock_guard<std::mutex> lock(senders_mutex_);
    senders_ = std::move(senders);
}

scoped_refptr<AudioState> AudioState::Create(const Config& config) {
    return scoped_refptr<AudioState>(new RefCountedObject<AudioState>(config));
}

// The transport keeps a raw mixer pointer. config_ holds the reference behind it and is declared
// first, so it is destroyed last. Registration comes at the end because the device may call the
// transport from then on.
AudioState::AudioState(const Config& config)
    : config_(config), transport_(config.audio_mixer.get()) {
    RTC_CHECK(config_.audio_mixer != nullptr);
    if (config_.audio_device_module != nullptr) {
        config_.audio_device_module->RegisterAudioCallback(&transport_);
    }
}

// Stops the device before unregistering. All of this happens in the body, while transport_ and the
// mixer still exist.
AudioState::~AudioState() {
    if (config_.audio_device_module == nullptr) return;
    if (config_.audio_device_module->Playing()) config_.audio_device_module->StopPlayout();
    if (config_.audio_device_module->Recording()) config_.audio_device_module->StopRecording();
    // Waits for a pull in progress, so the transport is unused once this returns.
    config_.audio_device_module->RegisterAudioCallback(nullptr);
}

void AudioState::SetPlayout(bool enabled) {
    playout_enabled_ = enabled;
    UpdatePlayout();
}

void AudioState::SetRecording(bool enabled) {
    recording_enabled_ = enabled;
    UpdateRecording();
}

void AudioState::AddReceivingStream(AudioMixer::Source* stream) {
    receiving_streams_.insert(stream);
    // Added before playout starts, so the first pull already includes this stream.
    config_.audio_mixer->AddSource(stream);
    UpdatePlayout();
}

void AudioState::RemoveReceivingStream(AudioMixer::Source* stream) {
    config_.audio_mixer->RemoveSource(stream);
    receiving_streams_.erase(stream);
    UpdatePlayout();
}

void AudioState::AddSendingStream(AudioSender* stream) {
    sending_streams_.insert(stream);
    transport_.UpdateAudioSenders({sending_streams_.begin(), sending_streams_.end()});
    UpdateRecording();
}

void AudioState::RemoveSendingStream(AudioSender* stream) {
    sending_streams_.erase(stream);
    // The list is replaced before recording stops; blocks that arrive in between no longer reach
    // the removed sender.
    transport_.UpdateAudioSenders({sending_streams_.begin(), sending_streams_.end()});
    UpdateRecording();
}

// Can be called after any change, as it does nothing when the device already matches. The state is
// read from the device, not remembered, so a start that left it not playing is tried again at the
// next change.
void AudioState::UpdatePlayout() {
    AudioDeviceModule* adm = config_.audio_device_module.get();
    if (adm == nullptr) return;
    const bool wanted = playout_enabled_ && !receiving_streams_.empty();
    if (wanted && !adm->Playing()) {
        if (adm->InitPlayout() != 0 || adm->StartPlayout() != 0) {
            RTC_LOG(LS_ERROR) << "The audio device did not start playout";
        }
    } else if (!wanted && adm->Playing()) {
        adm->StopPlayout();
    }
}

void AudioState::UpdateRecording() {
    AudioDeviceModule* adm = config_.audio_device_module.get();
    if (adm == nullptr) return;
    const bool wanted = recording_enabled_ && !sending_streams_.empty();
    if (wanted && !adm->Recording()) {
        // A device that cannot record (as the placeholder one) leaves the senders on their own
        // sources; that is not an error worth more than a line.
        if (adm->InitRecording() != 0 || adm->StartRecording() != 0) {
            RTC_LOG(LS_INFO) << "The audio device does not record";
        }
    } else if (!wanted && adm->Recording()) {
        adm->StopRecording();
    }
}

}  // namespace webrtc
