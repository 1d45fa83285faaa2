/*
 * Stores and copies PCM blocks, treating silence as a flag instead of samples. UpdateFrame with
 * null data and Mute only set muted_; zeros are written when data() or mutable_data() is called.
 * The format fields decide how much of the storage is in use.
 */
#include "kit/audio/audio_frame.h"

#include <algorithm>

#include "kit/base/checks.h"

namespace webrtc {

void AudioFrame::UpdateFrame(uint32_t timestamp, const int16_t* data, size_t samples_per_channel,
                             int sample_rate_hz, size_t num_channels) {
    RTC_CHECK(samples_per_channel * num_channels <= kMaxDataSizeSamples)
        << samples_per_channel << " x " << num_channels;
    timestamp_ = timestamp;
    samples_per_channel_ = samples_per_channel;
    sample_rate_hz_ = sample_rate_hz;
    num_channels_ = num_channels;
    if (data == nullptr) {
        muted_ = true;
        return;
    }
    // total_samples() reads the fields set above, so they must be assigned first.
    std::copy_n(data, total_samples(), data_.begin());
    muted_ = false;
}

AudioFrame& AudioFrame::operator=(const AudioFrame& other) {
    if (this == &other) return *this;
    timestamp_ = other.timestamp_;
    samples_per_channel_ = other.samples_per_channel_;
    sample_rate_hz_ = other.sample_rate_hz_;
    num_channels_ = other.num_channels_;
    muted_ = other.muted_;
    // A muted source has no meaningful samples, so only its format is copied.
    if (!muted_) std::copy_n(other.data_.begin(), total_samples(), data_.begin());
    return *this;
}

void AudioFrame::Mute() { muted_ = true; }

const int16_t* AudioFrame::data() const {
    if (muted_) {
        // The frame stays muted, so a const read still writes to the storage.
        std::fill_n(data_.begin(), total_samples(), int16_t{0});
    }
    return data_.data();
}

int16_t* AudioFrame::mutable_data() {
    if (muted_) {
        std::fill_n(data_.begin(), total_samples(), int16_t{0});
        // The caller may now write sound, so the frame no longer counts as silent.
        muted_ = false;
    }
    return data_.data();
}

}  // namespace webrtc
