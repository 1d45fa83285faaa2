/*
 * Turns packets that arrive unevenly into a steady stream of fixed-size audio frames. InsertPacket
 * checks a packet, records its arrival for the jitter estimate and stores it by unwrapped
 * timestamp; GetAudio decodes, conceals and stretches until one frame is ready. next_timestamp_
 * marks the end of the decoded timeline, and the play position is derived by subtracting the audio
 * still in decoded_. Audio added or removed without moving next_timestamp_ therefore changes the
 * delay, which is how leading silence, underrun expansion and stretching work.
 */
#include "kit/audio/audio_jitter_buffer.h"

#include <algorithm>
#include <cmath>

#include "kit/base/checks.h"

namespace webrtc {
namespace {

// Opus packets are at most 3832 bytes (RFC 6716, section 3.4).
constexpr size_t kMaxPayloadBytes = 4000;
// Arrivals that count for the jitter estimate.
constexpr int64_t kJitterWindowMs = 10000;
// Ten seconds of 10 ms packets; shorter spacing makes the window shorter in time.
constexpr size_t kMaxArrivals = 1000;
constexpr double kJitterQuantile = 0.95;
// Added to the measured jitter: one output period.
constexpr int kJitterMarginMs = 10;
// How far the delay may run above (normal, fast accelerate) or below the target before the
// buffer stretches, and the most one stretch may change it.
constexpr int kAccelerateThresholdMs = 20;
constexpr int kFastAccelerateThresholdMs = 10;
// Together with the accelerate threshold this leaves a dead band: for a target of 60 ms in normal
// mode nothing is stretched between 55 and 80 ms.
constexpr int kExpandThresholdMs = 5;
constexpr int kMaxStretchMs = 15;
constexpr int kMaxFastStretchMs = 40;
constexpr double kMinLagMs = 2.5;
// A gap longer than this before the next packet is a jump of the sender's clock, not loss.
constexpr int kMaxConcealGapMs = 1000;
// Packets this far outside the play position are a stray packet or a timestamp jump.
constexpr int kMaxJumpMs = 1000;
// The first two stray packets in a row are refused and the third restarts the timeline.
constexpr int kJumpPackets = 3;
constexpr int64_t kMaxSequenceStep = 10;
// With nothing buffered for this long, playout stops until packets come back.
constexpr int64_t kStopAfterUnderrunMs = 500;
// Concealment happens in multiples of 2.5 ms (Opus) and at most 120 ms at once.
constexpr int64_t kConcealStepRtp = AudioJitterBuffer::kRtpClockRateHz / 400;
constexpr int64_t kMaxConcealRtp = AudioJitterBuffer::kRtpClockRateHz / 1000 * 120;
// Used for concealment while no packet duration is known yet.
constexpr int64_t kDefaultFrameRtp = AudioJitterBuffer::kRtpClockRateHz / 1000 * 20;

int64_t RtpUnitsPerMs() { return AudioJitterBuffer::kRtpClockRateHz / 1000; }

}  // namespace

AudioJitterBuffer::AudioJitterBuffer(const AudioJitterBufferConfig& config)
    : config_(config),
      frame_samples_(static_cast<size_t>(config.sample_rate_hz / 1000 * kFrameMs)),
      min_delay_ms_(std::clamp(config.min_delay_ms, 0, config.max_delay_ms)),
      decoder_(AudioDecoderOpus::Create(static_cast<int>(config.channels), config.sample_rate_hz)),
      stretch_(config.sample_rate_hz, config.channels) {
    // Create returns null for a channel count or rate Opus does not support, and nothing here
    // works without a decoder.
    RTC_CHECK(decoder_ != nullptr) << "unsupported output " << config.sample_rate_hz << " Hz, "
                                   << config.channels << " channels";
    // With a limit of zero each packet would be dropped as soon as it was inserted.
    RTC_CHECK(config.max_packets > 0);
    // Room for the longest packet at the highest rate, so every decode and concealment below can
    // share this buffer.
    scratch_.resize(AudioDecoderOpus::kMaxSamplesPerChannel * config_.channels);
}

AudioJitterBuffer::~AudioJitterBuffer() = default;

// Multiplies before dividing to keep precision: with a 48000 Hz RTP clock, 320 samples at 16000 Hz
// become 960 units.
int64_t AudioJitterBuffer::ToRtp(size_t samples) const {
    return static_cast<int64_t>(samples) * kRtpClockRateHz / config_.sample_rate_hz;
}

size_t AudioJitterBuffer::ToSamples(int64_t rtp_units) const {
    return static_cast<size_t>(rtp_units * config_.sample_rate_hz / kRtpClockRateHz);
}

size_t AudioJitterBuffer::buffered_samples() const {
    // decoded_ and read_ count interleaved values, while this result and most lengths here are per
    // channel.
    return (decoded_.size() - read_) / config_.channels;
}

std::span<int16_t> AudioJitterBuffer::buffered() {
    return std::span<int16_t>(decoded_).subspan(read_);
}

// Only moves the read index; the played samples are erased later by Append, which saves shifting
// the vector on every frame. The caller must not consume more than is buffered.
void AudioJitterBuffer::Consume(size_t samples) {
    read_ += samples * config_.channels;
    if (read_ >= decoded_.size()) {
        decoded_.clear();
        read_ = 0;
    }
}

void AudioJitterBuffer::Append(std::span<const int16_t> samples) {
    // Played samples are dropped here, so spans obtained from buffered() are invalid after an
    // append.
    if (read_ > 0) {
        decoded_.erase(decoded_.begin(), decoded_.begin() + static_cast<ptrdiff_t>(read_));
        read_ = 0;
    }
    decoded_.insert(decoded_.end(), samples.begin(), samples.end());
}

void AudioJitterBuffer::AppendSilence(size_t samples) {
    // Appending nothing still drops the played samples, so the zeros go after unread audio only.
    Append({});
    decoded_.resize(decoded_.size() + samples * config_.channels, 0);
}

AudioJitterBuffer::InsertResult AudioJitterBuffer::InsertPacket(uint16_t sequence_number,
                                                                uint32_t rtp_timestamp,
                                                                std::span<const uint8_t> payload,
                                                                Timestamp arrival_time) {
    ++stats_.packets_received;
    if (payload.empty() || payload.size() > kMaxPayloadBytes) {
        ++stats_.packets_invalid;
        return InsertResult::kInvalid;
    }
    // Framing is checked before anything is stored, so the duration kept with the packet is
    // positive.
    const int samples = decoder_->PacketDuration(payload);
    if (samples <= 0) {
        ++stats_.packets_invalid;
        return InsertResult::kInvalid;
    }
    // Only looked up here; the unwrappers are advanced further down once the packet is accepted,
    // so a refused one does not shift the reference for later packets.
    int64_t timestamp = timestamp_unwrapper_.PeekUnwrap(rtp_timestamp);
    int64_t sequence = sequence_unwrapper_.PeekUnwrap(sequence_number);
    if (timeline_valid_) {
        const int64_t jump = kMaxJumpMs * RtpUnitsPerMs();
        const bool out_of_range =
            timestamp < next_timestamp_ - jump ||
            timestamp > next_timestamp_ + (config_.max_delay_ms * RtpUnitsPerMs()) + jump;
        if (out_of_range) {
            // A sequence number 1 to 10 above the highest seen shows the same stream going on with
            // a new clock, so the restart happens at once instead of waiting for more packets.
            const bool continues = highest_sequence_number_ >= 0 &&
                                   sequence > highest_sequence_number_ &&
                                   sequence - highest_sequence_number_ <= kMaxSequenceStep;
            if (!continues && ++out_of_range_ < kJumpPackets) {
                ++stats_.packets_invalid;
                return InsertResult::kInvalid;
            }
            Reset();
            ++stats_.resyncs;
            // Reset cleared the unwrappers, so the values found before it belong to the old
            // timeline.
            timestamp = timestamp_unwrapper_.PeekUnwrap(rtp_timestamp);
            sequence = sequence_unwrapper_.PeekUnwrap(sequence_number);
        }
        out_of_range_ = 0;
    }
    // The two clocks have unrelated origins, so this number means nothing alone; only differences
    // between packets are used.
    const double relative_delay_ms =
        static_cast<double>(arrival_time.ms()) -
        static_cast<double>(timestamp) / static_cast<double>(RtpUnitsPerMs());
    arrivals_.push_back({arrival_time.ms(), relative_delay_ms});
    // The entry just added is neither too old nor over the limit by itself, so the deque cannot
    // run empty here.
    while (arrivals_.size() > kMaxArrivals ||
           arrivals_.front().arrival_ms < arrival_time.ms() - kJitterWindowMs) {
        arrivals_.pop_front();
    }
    // Set before the late and duplicate checks: a late packet is the very evidence that the target
    // delay should grow.
    target_stale_ = true;

    // Its place in the timeline has been decoded, concealed or skipped already.
    if (timeline_valid_ && timestamp < next_timestamp_) {
        ++stats_.packets_late;
        return InsertResult::kLate;
    }
    if (packets_.count(timestamp) != 0) {
        ++stats_.packets_duplicate;
        return InsertResult::kDuplicate;
    }
    timestamp_unwrapper_.Unwrap(rtp_timestamp);
    sequence_unwrapper_.Unwrap(sequence_number);
    // Reordered packets can be accepted after newer ones, so the highest number must not go down.
    highest_sequence_number_ = std::max(highest_sequence_number_, sequence);
    packets_.emplace(timestamp,
                     Packet{ToRtp(static_cast<size_t>(samples)),
                            std::vector<uint8_t>(payload.begin(), payload.end())});
    payload_bytes_ += payload.size();
    while (packets_.size() > config_.max_packets) DropOldest();
    return InsertResult::kInserted;
}

void AudioJitterBuffer::DropOldest() {
    auto oldest = packets_.begin();
    // The packet due next is skipped rather than concealed: the buffer is too full already.
    if (playing_ && oldest->first <= next_timestamp_) {
        next_timestamp_ = std::max(next_timestamp_, oldest->first + oldest->second.duration);
    }
    payload_bytes_ -= oldest->second.payload.size();
    packets_.erase(oldest);
    ++stats_.packets_dropped_overflow;
}

// Forgets the packets, the arrival history and the timeline, but leaves decoded_ alone so that
// sound already decoded still plays out.
void AudioJitterBuffer::Reset() {
    packets_.clear();
    payload_bytes_ = 0;
    arrivals_.clear();
    target_stale_ = true;
    timestamp_unwrapper_.Reset();
    sequence_unwrapper_.Reset();
    highest_sequence_number_ = -1;
    out_of_range_ = 0;
    // Playout starts again from the next packet, after what is decoded already.
    playing_ = false;
    timeline_valid_ = false;
}

void AudioJitterBuffer::SetMinimumDelay(int delay_ms) {
    min_delay_ms_ = std::clamp(delay_ms, 0, config_.max_delay_ms);
    // The new minimum takes effect in UpdateTarget at the next GetAudio.
    target_stale_ = true;
}

// Recomputes only after an arrival, a reset or a new minimum, so most pulls without new packets
// skip the pass over the whole window.
void AudioJitterBuffer::UpdateTarget() {
    if (!target_stale_) return;
    target_stale_ = false;
    jitter_ms_ = 0;
    if (!arrivals_.empty()) {
        min_relative_delay_ms_ = arrivals_.front().relative_delay_ms;
        for (const Arrival& a : arrivals_) {
            min_relative_delay_ms_ = std::min(min_relative_delay_ms_, a.relative_delay_ms);
        }
        std::vector<double> lateness;
        lateness.reserve(arrivals_.size());
        for (const Arrival& a : arrivals_) {
            // Lateness is measured against the quickest packet in the window, which cancels the
            // unknown clock offset.
            lateness.push_back(a.relative_delay_ms - min_relative_delay_ms_);
        }
        // With 100 arrivals the index is floor(0.95 x 99) = 94, so the five latest are ignored as
        // outliers; a single arrival gives index 0 and no jitter.
        const size_t index = static_cast<size_t>(
            std::floor(kJitterQuantile * static_cast<double>(lateness.size() - 1)));
        std::nth_element(lateness.begin(), lateness.begin() + static_cast<ptrdiff_t>(index),
                         lateness.end());
        jitter_ms_ = static_cast<int>(std::ceil(lateness[index]));
    }
    // A jitter of 30 ms asks for 40; with perfectly even arrivals no margin is added and the
    // minimum delay decides.
    const int needed = jitter_ms_ > 0 ? jitter_ms_ + kJitterMarginMs : 0;
    target_delay_ms_ = std::clamp(std::max(min_delay_ms_, needed), 0, config_.max_delay_ms);
}

// Tells how far playout runs behind the quickest packet's transit. If that packet had timestamp 0
// and arrived at 1000 ms, then at 1060 ms with the play position at 20 ms the delay is 1060 - 1000
// - 20 = 40 ms.
double AudioJitterBuffer::CurrentDelayMs(Timestamp now) const {
    const int64_t play_timestamp = next_timestamp_ - ToRtp(buffered_samples());
    return static_cast<double>(now.ms()) - min_relative_delay_ms_ -
           static_cast<double>(play_timestamp) / static_cast<double>(RtpUnitsPerMs());
}

void AudioJitterBuffer::StartPlayout(Timestamp now) {
    playing_ = true;
    timeline_valid_ = true;
    underrun_ms_ = 0;
    // Needs at least one stored packet, which GetAudio checks before calling.
    next_timestamp_ = packets_.begin()->first;
    expansion_credit_ = 0;
    UpdateTarget();
    // Silence in front moves the play position back and so raises the delay to the target: a
    // target of 60 ms and a delay of 20 ms give 40 ms of silence. When the delay is already above
    // the target, AdjustDelay shortens it over later calls.
    const double lead_ms = target_delay_ms_ - CurrentDelayMs(now);
    if (lead_ms > 0) {
        const size_t lead = static_cast<size_t>(lead_ms * config_.sample_rate_hz / 1000);
        AppendSilence(lead);
        stats_.samples_silence += lead;
    }
}

// Returns true when a packet was taken out, even one that added no audio, so callers check the
// buffer again and loop. False means the buffer is empty or the next packet lies beyond a gap.
bool AudioJitterBuffer::DecodeNext() {
    if (packets_.empty()) return false;
    auto next = packets_.begin();
    if (next->first > next_timestamp_) return false;
    // Moved out first because the erase below destroys the map entry.
    const Packet packet = std::move(next->second);
    const bool overlaps = next->first < next_timestamp_;
    payload_bytes_ -= packet.payload.size();
    packets_.erase(next);
    if (overlaps) {
        // Starts inside audio already played (durations that disagree with the timestamps).
        ++stats_.packets_late;
        return true;
    }
    const size_t expected = ToSamples(packet.duration);
    int decoded = decoder_->Decode(packet.payload, scratch_);
    if (decoded > 0) {
        stats_.samples_decoded += static_cast<size_t>(decoded);
    } else {
        // A packet that does not decode still covers its time, so concealment and then silence
        // fill the same length.
        decoded = decoder_->DecodePlc(expected, scratch_);
        stats_.samples_concealed += expected;
    }
    if (decoded > 0) {
        Append(std::span<const int16_t>(scratch_).first(static_cast<size_t>(decoded) *
                                                        config_.channels));
    } else {
        AppendSilence(expected);
    }
    // Moves by the duration read from the packet whatever the decoder returned, so a failed decode
    // does not shift later packets.
    next_timestamp_ += packet.duration;
    last_duration_ = packet.duration;
    underrun_ms_ = 0;
    // The awaited packet was late, not lost, so the expanded audio stays as extra delay and must
    // not be charged to a later gap.
    expansion_credit_ = 0;
    return true;
}

// Called after DecodeNext returned false, so without an underrun the first packet starts after
// next_timestamp_ and the gap is positive.
void AudioJitterBuffer::Conceal(bool underrun) {
    if (underrun) {
        // Nothing to play: conceal without moving the play position, so that packets that are
        // only late still play when they come.
        if (underrun_ms_ >= kStopAfterUnderrunMs) {
            // Ends the loop in GetAudio. timeline_valid_ stays set, so packets from before this
            // position still count as late.
            playing_ = false;
            return;
        }
        const int n = decoder_->DecodePlc(frame_samples_, scratch_);
        if (n > 0) {
            Append(std::span<const int16_t>(scratch_).first(static_cast<size_t>(n) *
                                                            config_.channels));
        } else {
            AppendSilence(frame_samples_);
        }
        stats_.samples_expanded += frame_samples_;
        underrun_ms_ += kFrameMs;
        // Remembers the time already covered in case the missing packet turns out to be lost.
        expansion_credit_ += ToRtp(frame_samples_);
        return;
    }
    const auto& [next_timestamp, next] = *packets_.begin();
    const int64_t gap = next_timestamp - next_timestamp_;
    // Filling a clock jump with concealment would add seconds of made-up sound, so the position
    // moves straight to the packet.
    if (gap > kMaxConcealGapMs * RtpUnitsPerMs()) {
        next_timestamp_ = next_timestamp;
        expansion_credit_ = 0;
        ++stats_.resyncs;
        return;
    }
    // An underrun has already played filler for the start of this gap. After 20 ms of expansion, a
    // 60 ms gap moves on by 20 ms without new audio and the remaining 40 ms are concealed in later
    // calls. The samples move from the expanded to the concealed count.
    if (expansion_credit_ > 0) {
        const int64_t credit = std::min(gap, expansion_credit_);
        next_timestamp_ += credit;
        expansion_credit_ -= credit;
        stats_.samples_expanded -= ToSamples(credit);
        stats_.samples_concealed += ToSamples(credit);
        return;
    }
    // Works in pieces of one packet length: after 20 ms packets, a 60 ms gap takes three calls,
    // and the last one ends right at the next packet.
    int64_t chunk = std::min({gap, last_duration_ > 0 ? last_duration_ : kDefaultFrameRtp,
                              kMaxConcealRtp});
    chunk -= chunk % kConcealStepRtp;
    if (chunk <= 0) {
        // Less than 2.5 ms missing: timestamps that do not quite line up; skip the sliver.
        next_timestamp_ = next_timestamp;
        return;
    }
    const size_t samples = ToSamples(chunk);
    int n;
    // FEC describes only the frame just before its packet, so it fits only the piece that touches
    // that packet. The packet stays stored and is decoded normally afterwards.
    if (chunk == gap && AudioDecoderOpus::PacketHasFec(next.payload)) {
        n = decoder_->DecodeFec(next.payload, samples, scratch_);
        if (n > 0) {
            stats_.samples_fec += samples;
            ++stats_.packets_recovered_fec;
        }
    } else {
        n = decoder_->DecodePlc(samples, scratch_);
        stats_.samples_concealed += samples;
    }
    if (n > 0) {
        Append(std::span<const int16_t>(scratch_).first(static_cast<size_t>(n) *
                                                        config_.channels));
    } else {
        AppendSilence(samples);
    }
    next_timestamp_ += chunk;
}

// Nudges the delay toward the target by removing or adding a stretch of sound at the front of the
// unread audio, at most once per call.
void AudioJitterBuffer::AdjustDelay(Timestamp now) {
    const double delay = CurrentDelayMs(now);
    const int threshold =
        config_.fast_accelerate ? kFastAccelerateThresholdMs : kAccelerateThresholdMs;
    const int cap = config_.fast_accelerate ? kMaxFastStretchMs : kMaxStretchMs;
    double change_ms;
    bool shorten;
    if (delay > target_delay_ms_ + threshold) {
        // The cap spreads a large correction over several calls: a delay of 100 ms against a
        // target of 60 ms takes off at most 15 ms at a time, or 40 ms in fast mode.
        change_ms = std::min(delay - target_delay_ms_, static_cast<double>(cap));
        shorten = true;
    } else if (delay < target_delay_ms_ - kExpandThresholdMs) {
        change_ms = std::min(target_delay_ms_ - delay, static_cast<double>(cap));
        shorten = false;
    } else {
        return;
    }
    // At 48000 Hz the shortest stretch is 120 samples.
    const size_t min_lag = static_cast<size_t>(kMinLagMs * config_.sample_rate_hz / 1000);
    size_t max_lag = static_cast<size_t>(change_ms * config_.sample_rate_hz / 1000);
    // Decode ahead what the stretch needs, from packets that are here.
    while (buffered_samples() < max_lag + stretch_.overlap() + frame_samples_ && DecodeNext()) {
    }
    const size_t available = buffered_samples();
    // Too little audio for the overlap and the shortest lag; the correction waits for a later call
    // rather than forcing concealment.
    if (available < stretch_.overlap() + min_lag) return;
    // The search must stay inside the audio at hand once the overlap is set aside.
    max_lag = std::min(max_lag, available - stretch_.overlap());
    if (max_lag < min_lag) return;
    const size_t lag = stretch_.BestLag(buffered(), min_lag, max_lag);
    if (shorten) {
        const size_t length = stretch_.Shorten(buffered(), lag);
        // next_timestamp_ stays put, so having fewer samples before it moves the play position
        // forward and lowers the delay.
        decoded_.resize(read_ + length);
        stats_.samples_removed += lag;
    } else {
        // The result is longer than its input, so it goes to a separate buffer with room for the
        // extra lag in every channel.
        stretched_.resize(decoded_.size() - read_ + lag * config_.channels);
        const size_t length = stretch_.Lengthen(buffered(), lag, stretched_);
        decoded_.resize(read_);
        decoded_.insert(decoded_.end(), stretched_.begin(),
                        stretched_.begin() + static_cast<ptrdiff_t>(length));
        stats_.samples_inserted += lag;
    }
}

// Delivers one frame on every call, whether it holds decoded, concealed, stretched or silent
// audio. The target is updated before the delay is adjusted, and stretching comes before the fill
// loop because it may use up buffered samples.
void AudioJitterBuffer::GetAudio(Timestamp now, AudioFrame* frame) {
    if (!playing_ && !packets_.empty()) StartPlayout(now);
    if (playing_) {
        UpdateTarget();
        AdjustDelay(now);
        while (playing_ && buffered_samples() < frame_samples_) {
            // Each pass adds audio, moves the position or, after a long underrun, clears playing_,
            // which ends the loop.
            if (!DecodeNext()) Conceal(packets_.empty());
        }
    }
    stats_.current_delay_ms = playing_ ? static_cast<int>(std::lround(CurrentDelayMs(now))) : 0;
    if (!playing_ && buffered_samples() == 0) {
        // Nothing to play at all: a muted frame, which the mixer can skip.
        frame->UpdateFrame(static_cast<uint32_t>(next_timestamp_), nullptr, frame_samples_,
                           config_.sample_rate_hz, config_.channels);
        stats_.samples_silence += frame_samples_;
    } else {
        // Reached when playout has stopped with part of a frame left over; the remainder is played
        // and padded.
        if (buffered_samples() < frame_samples_) {
            const size_t missing = frame_samples_ - buffered_samples();
            AppendSilence(missing);
            stats_.samples_silence += missing;
        }
        // Taken before Consume, while the buffer still starts at the first sample of this frame.
        // The cast brings the unwrapped value back to 32 bits.
        const int64_t play_timestamp = next_timestamp_ - ToRtp(buffered_samples());
        frame->UpdateFrame(static_cast<uint32_t>(play_timestamp), buffered().data(),
                           frame_samples_, config_.sample_rate_hz, config_.channels);
        // Must follow UpdateFrame, which copies from the buffered samples.
        Consume(frame_samples_);
    }
    // Silent frames are measured too, so the level falls when playout stops.
    level_.ComputeLevel(frame->samples(), kFrameMs / 1000.0);

    stats_.samples_played += frame_samples_;
    stats_.target_delay_ms = target_delay_ms_;
    stats_.jitter_ms = jitter_ms_;
    stats_.packets_buffered = packets_.size();
}

}  // namespace webrtc
