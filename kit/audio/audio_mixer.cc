/*
 * Mix pulls a frame from each source, keeps the usable ones, ranks them by energy when there are
 * more than three, and writes their saturated sum. The source list, the per-source frames and the
 * list of audible entries are guarded by one mutex, which stays locked during the source
 * callbacks. A source must therefore not call AddSource or RemoveSource from
 * GetAudioFrameWithInfo.
 */
#include "kit/audio/audio_mixer.h"

#include <algorithm>
#include <cstdint>

namespace webrtc {
namespace {

double Energy(const AudioFrame& frame) {
    // A double, because two full-scale squares of 2^30 each would already overflow an int32_t.
    double sum = 0;
    for (int16_t s : frame.samples()) sum += static_cast<double>(s) * s;
    return sum;
}

// The sample of `channel` in a frame with `frame_channels`, as heard in `out_channels`.
int32_t SampleFor(const int16_t* frame, size_t frame_channels, size_t channel,
                  size_t out_channels) {
    if (frame_channels == out_channels) return frame[channel];
    if (frame_channels == 1) return frame[0];
    if (out_channels == 1) {
        int32_t sum = 0;
        for (size_t c = 0; c < frame_channels; ++c) sum += frame[c];
        return sum / static_cast<int32_t>(frame_channels);
    }
    // Mix gets here only with three or more input channels and stereo output: the first two are
    // taken and the others ignored.
    return frame[channel % frame_channels];
}

}  // namespace

scoped_refptr<AudioMixerImpl> AudioMixerImpl::Create() {
    return scoped_refptr<AudioMixerImpl>(new RefCountedObject<AudioMixerImpl>());
}

bool AudioMixerImpl::AddSource(Source* source) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool present = std::any_of(sources_.begin(), sources_.end(),
                                     [source](const Entry& e) { return e.source == source; });
    if (present) return false;
    sources_.push_back(Entry{source, AudioFrame()});
    return true;
}

void AudioMixerImpl::RemoveSource(Source* source) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(sources_, [source](const Entry& e) { return e.source == source; });
}

void AudioMixerImpl::Mix(size_t number_of_channels, AudioFrame* audio_frame_for_mixing) {
    // Out-of-range requests are bent to fit: 0 gives mono, 6 gives stereo.
    const size_t channels = std::clamp<size_t>(number_of_channels, 1, 2);
    const size_t samples = kMixingRateHz / 100;
    std::lock_guard<std::mutex> lock(mutex_);
    audible_.clear();
    for (Entry& entry : sources_) {
        entry.frame.UpdateFrame(0, nullptr, samples, kMixingRateHz, 1);
        const auto info = entry.source->GetAudioFrameWithInfo(kMixingRateHz, &entry.frame);
        const bool usable = info == Source::AudioFrameInfo::kNormal && !entry.frame.muted() &&
                            entry.frame.samples_per_channel_ == samples &&
                            entry.frame.num_channels_ > 0;
        if (!usable) continue;
        entry.energy = Energy(entry.frame);
        // The pointer into sources_ holds because the lock keeps the vector from changing, and the
        // list is rebuilt on the next Mix.
        audible_.push_back(&entry);
    }
    if (audible_.size() > kMaximumAmountOfMixedAudioSources) {
        // Only the top three need ordering: of energies 5, 9, 1 and 7, the entries with 9, 7 and 5
        // stay.
        std::partial_sort(audible_.begin(),
                          audible_.begin() + kMaximumAmountOfMixedAudioSources, audible_.end(),
                          [](const Entry* a, const Entry* b) { return a->energy > b->energy; });
        audible_.resize(kMaximumAmountOfMixedAudioSources);
    }
    AudioFrame& out = *audio_frame_for_mixing;
    out.UpdateFrame(0, nullptr, samples, kMixingRateHz, channels);
    if (audible_.empty()) return;
    int16_t* mixed = out.mutable_data();
    const int16_t* inputs[kMaximumAmountOfMixedAudioSources];
    size_t input_channels[kMaximumAmountOfMixedAudioSources];
    for (size_t k = 0; k < audible_.size(); ++k) {
        inputs[k] = audible_[k]->frame.data();
        input_channels[k] = audible_[k]->frame.num_channels_;
    }
    for (size_t i = 0; i < samples; ++i) {
        for (size_t c = 0; c < channels; ++c) {
            int32_t sum = 0;
            for (size_t k = 0; k < audible_.size(); ++k) {
                sum += SampleFor(inputs[k] + i * input_channels[k], input_channels[k], c,
                                 channels);
            }
            // Clamping once after the full sum lets opposite peaks cancel: 30000 + 10000 - 15000
            // gives 25000, where clamping at each step would give 17767.
            mixed[i * channels + c] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
        }
    }
}

}  // namespace webrtc
