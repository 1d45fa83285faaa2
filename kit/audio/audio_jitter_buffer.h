// The receive side's adaptive jitter buffer for Opus, sans-IO: packets go in with their
// sequence number, RTP timestamp and arrival time; every GetAudio call takes exactly one 10 ms
// frame out, whatever the network did.
//
//   AudioJitterBuffer buffer({.channels = 1, .min_delay_ms = 50, .fast_accelerate = true});
//   buffer.InsertPacket(seq, rtp_timestamp, payload, now);   // as packets arrive
//   buffer.GetAudio(now, &frame);                            // every 10 ms
//
// - Silence until the first packet; playout then starts after the target delay.
// - The target delay is the configured minimum or, when larger, what the measured jitter needs
//   (the 95th percentile of how late packets came relative to the earliest in the last
//   seconds, plus a margin). When the delay runs above the target the buffer accelerates by
//   cutting pitch periods (several at once with fast accelerate); below it, it repeats them.
// - A missing packet is concealed once a later one has arrived: from the in-band FEC of the
//   packet after it when that one carries FEC, otherwise by the decoder's loss concealment.
//   With nothing buffered at all the buffer expands with concealment and keeps its place, so
//   packets that were only delayed still play; if the packet turns out lost, that concealment
//   stands for it. A long silence of the sender ends playout until packets come back.
// - Duplicates and packets whose time has passed are dropped, timestamp jumps resynchronise,
//   and memory is bounded: beyond max_packets the oldest packets are dropped.
#ifndef KIT_AUDIO_AUDIO_JITTER_BUFFER_H_
#define KIT_AUDIO_AUDIO_JITTER_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "kit/audio/audio_decoder_opus.h"
#include "kit/audio/audio_frame.h"
#include "kit/audio/audio_level.h"
#include "kit/audio/time_stretch.h"
#include "kit/base/timestamp.h"
#include "kit/rtp/sequence_number_unwrapper.h"

namespace webrtc {

struct AudioJitterBufferConfig {
    // The output rate (an Opus decoding rate) and channel count.
    int sample_rate_hz = 48000;
    size_t channels = 1;
    int min_delay_ms = 0;
    int max_delay_ms = 1000;
    bool fast_accelerate = false;
    size_t max_packets = 200;
};

struct AudioJitterBufferStats {
    uint64_t packets_received = 0;
    uint64_t packets_duplicate = 0;
    uint64_t packets_late = 0;
    uint64_t packets_invalid = 0;
    uint64_t packets_dropped_overflow = 0;
    uint64_t packets_recovered_fec = 0;
    uint64_t resyncs = 0;
    // Samples per channel produced by each means.
    uint64_t samples_decoded = 0;
    uint64_t samples_fec = 0;
    uint64_t samples_concealed = 0;   // in place of lost packets
    uint64_t samples_expanded = 0;    // while nothing was buffered
    uint64_t samples_silence = 0;     // before playout started
    uint64_t samples_inserted = 0;    // repeated to raise the delay
    uint64_t samples_removed = 0;     // cut to lower the delay
    uint64_t samples_played = 0;
    // Delays in milliseconds as of the last GetAudio.
    int current_delay_ms = 0;
    int target_delay_ms = 0;
    int jitter_ms = 0;
    size_t packets_buffered = 0;
};

class AudioJitterBuffer {
public:
    enum class InsertResult { kInserted, kDuplicate, kLate, kInvalid };

    static constexpr int kFrameMs = 10;
    static constexpr int kRtpClockRateHz = 48000;

    // A config with an unsupported rate or channel count is a programming error.
    explicit AudioJitterBuffer(const AudioJitterBufferConfig& config);
    ~AudioJitterBuffer();
    AudioJitterBuffer(const AudioJitterBuffer&) = delete;
    AudioJitterBuffer& operator=(const AudioJitterBuffer&) = delete;

    InsertResult InsertPacket(uint16_t sequence_number, uint32_t rtp_timestamp,
                              std::span<const uint8_t> payload, Timestamp arrival_time);

    // Fills `frame` with the next 10 ms at the output rate and channel count. Its timestamp is
    // the RTP timestamp of the first sample played (silence before playout counts back from
    // the first packet).
    void GetAudio(Timestamp now, AudioFrame* frame);

    void SetMinimumDelay(int delay_ms);
    const AudioJitterBufferStats& stats() const { return stats_; }
    const AudioLevel& output_level() const { return level_; }

private:
    struct Packet {
        int64_t duration;  // RTP clock units
        std::vector<uint8_t> payload;
    };
    struct Arrival {
        int64_t arrival_ms;
        double relative_delay_ms;
    };

    int64_t ToRtp(size_t samples) const;
    size_t ToSamples(int64_t rtp_units) const;
    size_t buffered_samples() const;
    std::span<int16_t> buffered();
    void Consume(size_t samples);
    void Append(std::span<const int16_t> samples);
    void AppendSilence(size_t samples);

    void StartPlayout(Timestamp now);
    // Forgets the packets, the timeline and the jitter history.
    void Reset();
    void UpdateTarget();
    double CurrentDelayMs(Timestamp now) const;
    // Decodes the packet at the play position when it is there; false otherwise.
    bool DecodeNext();
    void Conceal(bool underrun);
    void AdjustDelay(Timestamp now);
    void DropOldest();

    const AudioJitterBufferConfig config_;
    const size_t frame_samples_;
    int min_delay_ms_;
    std::unique_ptr<AudioDecoderOpus> decoder_;
    TimeStretch stretch_;

    SeqNumUnwrapper sequence_unwrapper_;
    RtpTimestampUnwrapper timestamp_unwrapper_;
    std::map<int64_t, Packet> packets_;  // by unwrapped RTP timestamp
    size_t payload_bytes_ = 0;

    bool playing_ = false;
    // Whether next_timestamp_ holds a play position (packets before it are late).
    bool timeline_valid_ = false;
    // RTP time of the first sample not yet decoded (the end of `decoded_`).
    int64_t next_timestamp_ = 0;
    int64_t last_duration_ = 0;
    int64_t underrun_ms_ = 0;
    // Concealment played while nothing was buffered, in RTP units, not yet matched by a gap: a
    // packet found missing afterwards was already made up by it.
    int64_t expansion_credit_ = 0;
    int out_of_range_ = 0;
    // The highest unwrapped sequence number accepted; a timestamp jump that continues it is
    // the sender's, one that does not is a stray packet until more follow.
    int64_t highest_sequence_number_ = -1;

    std::vector<int16_t> decoded_;
    size_t read_ = 0;
    std::vector<int16_t> scratch_;
    std::vector<int16_t> stretched_;

    std::deque<Arrival> arrivals_;
    double min_relative_delay_ms_ = 0;
    bool target_stale_ = true;
    int target_delay_ms_ = 0;
    int jitter_ms_ = 0;

    AudioLevel level_;
    AudioJitterBufferStats stats_;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_JITTER_BUFFER_H_
