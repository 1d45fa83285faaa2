/*
 * Turns each block into its exact share of output samples in up to three steps: remix to the
 * output channel count, filter to the output rate, then serve from a small backlog. Remixing comes
 * first, so the filter runs on at most two channels. pending_ absorbs the uneven amounts the
 * filter lets out, while the running totals decide how many samples a block is due. Blocks of one
 * stream must therefore go through the same object in order.
 */
#include "kit/audio/remix_resampler.h"

#include <algorithm>

namespace webrtc {
namespace {

constexpr int kMaxResamplerRateHz = 384000;
constexpr size_t kMaxInputChannels = 8;
// Output samples per channel kept in reserve after the first block, so that a block on which
// the filter lets out one sample fewer than its share is still served whole.
constexpr size_t kReserveSamples = 4;

// Averages channels first, first + step and so on; first must be below channels or the count is
// zero. Eight 16-bit samples sum to at most 262144 in magnitude, so 32 bits suffice. Division
// truncates toward zero: 100 and -101 give 0.
int16_t Mean(const int16_t* frame, size_t first, size_t step, size_t channels) {
    int32_t sum = 0;
    int32_t count = 0;
    for (size_t c = first; c < channels; c += step, ++count) sum += frame[c];
    return static_cast<int16_t>(sum / count);
}

// Writes `samples` frames of `out_channels` (1 or 2) made from frames of `in_channels`.
void Remix(const int16_t* in, size_t samples, size_t in_channels, size_t out_channels,
           int16_t* out) {
    for (size_t i = 0; i < samples; ++i) {
        const int16_t* frame = in + i * in_channels;
        if (out_channels == 1) {
            out[i] = Mean(frame, 0, 1, in_channels);
        } else if (in_channels == 1) {
            // Mono needs its own branch: it has no odd-numbered channel to average for the right
            // side.
            out[2 * i] = out[2 * i + 1] = frame[0];
        } else {
            out[2 * i] = Mean(frame, 0, 2, in_channels);
            out[2 * i + 1] = Mean(frame, 1, 2, in_channels);
        }
    }
}

}  // namespace

// Keeps the filter and totals while the format is unchanged. `channels` is the output count, so
// going from 6 to 2 input channels does not restart anything. ready_ stays false after a failed
// setup, which makes the next call try again.
bool RemixResampler::Prepare(int in_rate, int out_rate, size_t channels) {
    if (ready_ && in_rate == in_rate_ && out_rate == out_rate_ && channels == channels_) {
        return true;
    }
    ready_ = false;
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    channels_ = channels;
    in_total_ = 0;
    out_total_ = 0;
    pending_.clear();
    if (in_rate != out_rate && !converter_.Configure(in_rate, out_rate, channels)) return false;
    ready_ = true;
    return true;
}

int RemixResampler::Convert(const int16_t* in, size_t samples_per_channel, int in_rate,
                            size_t in_channels, int out_rate, size_t out_channels, int16_t* out,
                            size_t out_capacity) {
    if (in_rate <= 0 || in_rate > kMaxResamplerRateHz || out_rate <= 0 || out_rate > kMaxResamplerRateHz ||
        in_channels == 0 || in_channels > kMaxInputChannels || out_channels == 0 ||
        out_channels > kMaxOutputChannels) {
        return -1;
    }
    if (!Prepare(in_rate, out_rate, out_channels)) return -1;
    // Computed from the totals so that rounding never accumulates. From 48000 to 22050 Hz, 480
    // samples are worth 220.5: the first block is due 220, the second 441 - 220 = 221.
    const uint64_t due_total = (in_total_ + samples_per_channel) *
                               static_cast<uint64_t>(out_rate) / static_cast<uint64_t>(in_rate);
    const size_t due = static_cast<size_t>(due_total - out_total_);
    // Refused before the filter sees the input, so the stream position does not move.
    if (due * out_channels > out_capacity) return -1;

    const int16_t* source = in;
    if (in_channels != out_channels) {
        remixed_.resize(samples_per_channel * out_channels);
        Remix(in, samples_per_channel, in_channels, out_channels, remixed_.data());
        source = remixed_.data();
    }
    if (in_rate == out_rate) {
        std::copy_n(source, samples_per_channel * out_channels, out);
    } else {
        const bool first = in_total_ == 0;
        const size_t before = pending_.size();
        if (converter_.Process(source, samples_per_channel, pending_) < 0) return -1;
        if (first) {
            // The filter holds back its delay on the first block: lead with that much silence.
            const size_t produced = (pending_.size() - before) / out_channels;
            // If 480 samples are due and the filter produced 464, the lead is 16 + 4 = 20: 480 go
            // out and 4 stay in reserve.
            const size_t lead = (due > produced ? due - produced : 0) + kReserveSamples;
            pending_.insert(pending_.begin(), lead * out_channels, 0);
        }
        const size_t available = std::min(pending_.size(), due * out_channels);
        std::copy_n(pending_.begin(), available, out);
        // Should the backlog still fall short, silence completes the block, keeping the returned
        // count exact.
        std::fill(out + available, out + due * out_channels, int16_t{0});
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(available));
        // Never let the backlog grow: the share per block is exact, so this only trims slips.
        const size_t limit = (due + 2 * kReserveSamples) * out_channels;
        // Drops the oldest samples. For 480 due in stereo the limit is (480 + 8) * 2 = 976 values
        // left over.
        if (pending_.size() > limit) {
            pending_.erase(pending_.begin(),
                           pending_.begin() + static_cast<ptrdiff_t>(pending_.size() - limit));
        }
    }
    // Advanced on success only, so a failed block does not count toward later shares.
    in_total_ += samples_per_channel;
    out_total_ = due_total;
    return static_cast<int>(due);
}

// `out` receives its format before `in` is read, so they must be different frames. The sample
// count is filled in once the conversion has succeeded.
bool RemixResampler::Convert(const AudioFrame& in, int out_rate, size_t out_channels,
                             AudioFrame* out) {
    out->UpdateFrame(in.timestamp_, nullptr, 0, out_rate, out_channels);
    const int converted =
        Convert(in.data(), in.samples_per_channel_, in.sample_rate_hz_, in.num_channels_,
                out_rate, out_channels, out->mutable_data(), AudioFrame::kMaxDataSizeSamples);
    if (converted < 0) return false;
    out->samples_per_channel_ = static_cast<size_t>(converted);
    return true;
}

}  // namespace webrtc
