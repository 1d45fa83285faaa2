/*
 * Takes RTP packets for one remote SSRC, records them in the receive statistics and passes their
 * payload to the jitter buffer, either directly or by way of a frame transformer that returns it
 * through a callback. Playout pulls a frame from that buffer, shows it to the sink and resamples
 * it if needed. The RTCP side reads the same statistics to build reports. One mutex guards the
 * buffer, statistics and reports, and a second guards only the sink; calls to the transformer, the
 * transport and the sink are made without the first.
 */
#include "kit/call/audio_receive_stream.h"

#include <utility>
#include <vector>

#include "kit/base/checks.h"
#include "kit/base/time_utils.h"
#include "kit/rtp/rtcp_compound.h"

namespace webrtc {
namespace {

constexpr int kAudioRtpClockRateHz = 48000;

// A received frame on its way through the transformer.
class IncomingAudioFrame : public TransformableAudioFrameInterface {
public:
    // Copies the payload, so the frame does not depend on the packet's buffer while the
    // transformer holds it.
    IncomingAudioFrame(std::span<const uint8_t> data, uint8_t payload_type, uint32_t ssrc,
                       uint32_t timestamp, uint16_t sequence_number, Timestamp arrival)
        : data_(data.begin(), data.end()),
          payload_type_(payload_type),
          ssrc_(ssrc),
          timestamp_(timestamp),
          sequence_number_(sequence_number),
          arrival_(arrival) {}

    std::span<const uint8_t> GetData() const override { return data_; }
    void SetData(std::span<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
    uint8_t GetPayloadType() const override { return payload_type_; }
    uint32_t GetSsrc() const override { return ssrc_; }
    uint32_t GetTimestamp() const override { return timestamp_; }
    Direction GetDirection() const override { return Direction::kReceiver; }
    std::optional<uint16_t> SequenceNumber() const override { return sequence_number_; }
    std::optional<uint8_t> AudioLevel() const override { return std::nullopt; }
    // Carries the packet's own arrival time past the transformer, so time spent transforming is
    // not taken for network delay.
    Timestamp arrival() const { return arrival_; }

private:
    std::vector<uint8_t> data_;
    uint8_t payload_type_;
    uint32_t ssrc_;
    uint32_t timestamp_;
    uint16_t sequence_number_;
    Timestamp arrival_;
};

}  // namespace

// The members below read config_, not the moved-from parameter, and reports_ keeps a pointer to
// statistics_. Both rely on the declaration order in the class, with config_ first and statistics_
// ahead of reports_.
AudioReceiveStream::AudioReceiveStream(Config config)
    : config_(std::move(config)),
      jitter_buffer_({.sample_rate_hz = kOutputRateHz,
                      .channels = static_cast<size_t>(config_.num_channels),
                      .min_delay_ms = config_.jitter_buffer_min_delay_ms,
                      .fast_accelerate = config_.jitter_buffer_fast_accelerate,
                      .max_packets = config_.jitter_buffer_max_packets}),
      reports_({.local_ssrc = config_.local_ssrc,
                .cname = config_.cname,
                .report_interval = RtcpReportGenerator::kAudioReportInterval,
                .clock_rate_hz = kAudioRtpClockRateHz,
                .receive_statistics = &statistics_,
                .ntp_offset = std::nullopt,
                .random_seed = config_.rtcp_random_seed},
               CurrentTime()) {
    statistics_.SetClockRate(config_.remote_ssrc, kAudioRtpClockRateHz);
    if (config_.frame_transformer) {
        transformer_delegate_ = make_ref_counted<FrameTransformerDelegate>(
            [this](std::unique_ptr<TransformableFrameInterface> frame) {
                auto* audio = dynamic_cast<TransformableAudioFrameInterface*>(frame.get());
                // A frame that is not audio, or has no sequence number, is dropped, because the
                // jitter buffer insert needs that number.
                if (audio == nullptr || !audio->SequenceNumber()) return;
                auto* incoming = dynamic_cast<IncomingAudioFrame*>(frame.get());
                // A frame of another class has no recorded arrival, so the current time stands in.
                // InsertPayload takes the lock itself, so this callback may run inside Transform
                // or later.
                InsertPayload(*audio->SequenceNumber(), frame->GetTimestamp(), frame->GetData(),
                              incoming != nullptr ? incoming->arrival() : CurrentTime());
            });
        config_.frame_transformer->RegisterTransformedFrameCallback(transformer_delegate_);
    }
}

AudioReceiveStream::~AudioReceiveStream() {
    // The callback captures a raw this and uses the mutex and the jitter buffer, so it is detached
    // here, before the members are destroyed.
    if (config_.frame_transformer) {
        config_.frame_transformer->UnregisterTransformedFrameCallback();
        transformer_delegate_->Reset();
    }
}

void AudioReceiveStream::OnRtpPacket(const RtpPacketReceived& packet) {
    const Timestamp arrival =
        packet.arrival_time().IsFinite() ? packet.arrival_time() : CurrentTime();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both the SSRC and the payload type must match. Other packets are only counted; they
        // touch neither the statistics nor the jitter buffer.
        if (packet.Ssrc() != config_.remote_ssrc ||
            packet.PayloadType() != config_.payload_type) {
            ++packets_ignored_;
            return;
        }
        // The clock rate is set for the SSRC; only a packet without its arrival time needs a
        // copy that has it.
        if (packet.arrival_time().IsFinite()) {
            statistics_.OnRtpPacket(packet);
        } else {
            RtpPacketReceived stamped = packet;
            stamped.set_arrival_time(arrival);
            statistics_.OnRtpPacket(stamped);
        }
    }
    if (config_.frame_transformer) {
        // Without the stream's lock: the transformer may hand the frame back at once.
        config_.frame_transformer->Transform(std::make_unique<IncomingAudioFrame>(
            packet.payload(), packet.PayloadType(), packet.Ssrc(), packet.Timestamp(),
            packet.SequenceNumber(), arrival));
        return;
    }
    // The lock was released at the end of the block above. InsertPayload takes it again, and a
    // std::mutex must not be locked twice by one thread.
    InsertPayload(packet.SequenceNumber(), packet.Timestamp(), packet.payload(), arrival);
}

void AudioReceiveStream::InsertPayload(uint16_t sequence_number, uint32_t timestamp,
                                       std::span<const uint8_t> payload, Timestamp arrival) {
    // The direct path and the transformer's callback meet here, so the lock is taken here and
    // callers must not hold it.
    std::lock_guard<std::mutex> lock(mutex_);
    jitter_buffer_.InsertPacket(sequence_number, timestamp, payload, arrival);
}

void AudioReceiveStream::DeliverRtcp(std::span<const uint8_t> packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read once, so all parts of a compound packet get the same receive time.
    const Timestamp now = CurrentTime();
    rtcp::ParseCompoundPacket(packet, [&](const rtcp::Packet& parsed) {
        reports_.OnRtcpPacket(parsed, now);
    });
}

Timestamp AudioReceiveStream::NextRtcpDeadline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.NextDeadline();
}

void AudioReceiveStream::OnRtcpTimer(Timestamp now) {
    std::vector<uint8_t> report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The report is built under the lock but sent after it is released, so a slow transport
        // does not hold up packets or playout.
        report = reports_.OnTimeout(now);
    }
    // An empty report means there is nothing to send. Without a transport the generator still runs
    // and its report is discarded.
    if (!report.empty() && config_.rtcp_send_transport != nullptr) {
        config_.rtcp_send_transport->SendRtcp(report);
    }
}

void AudioReceiveStream::SetSink(AudioSinkInterface* sink) {
    // The playout thread holds this same lock while it calls the sink, so a sink must not call
    // SetSink from within OnData.
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_ = sink;
}

void AudioReceiveStream::SetMinimumDelay(int delay_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    jitter_buffer_.SetMinimumDelay(delay_ms);
}

AudioMixer::Source::AudioFrameInfo AudioReceiveStream::GetAudioFrameWithInfo(
    int sample_rate_hz, AudioFrame* audio_frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // decoded_ is used below without this lock, as is resampler_, so pulls must not run
        // concurrently. Releasing it here lets packets be inserted while the sink works.
        jitter_buffer_.GetAudio(CurrentTime(), &decoded_);
    }
    {
        std::lock_guard<std::mutex> lock(sink_mutex_);
        if (sink_ != nullptr) {
            // The sink gets the frame as it left the jitter buffer, before any resampling,
            // whatever rate the caller asked for.
            sink_->OnData(AudioSinkInterface::Data(decoded_.data(), decoded_.samples_per_channel_,
                                                   decoded_.sample_rate_hz_,
                                                   decoded_.num_channels_, decoded_.timestamp_));
        }
    }
    if (sample_rate_hz == kOutputRateHz) {
        *audio_frame = decoded_;
    } else if (!resampler_.Convert(decoded_, sample_rate_hz, decoded_.num_channels_,
                                   audio_frame)) {
        // By now the jitter buffer has given up this frame and the sink has seen it, so a failed
        // conversion is not retried; the next pull moves on.
        return AudioFrameInfo::kError;
    }
    return audio_frame->muted() ? AudioFrameInfo::kMuted : AudioFrameInfo::kNormal;
}

AudioReceiveStream::Stats AudioReceiveStream::GetStats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Stats stats;
    stats.jitter_buffer = jitter_buffer_.stats();
    stats.packets_ignored = packets_ignored_;
    // Without a statistician for the SSRC, the received, lost and jitter fields keep their default
    // of 0.
    if (const StreamStatistician* s = statistics_.GetStatistician(config_.remote_ssrc)) {
        stats.packets_received = s->packets_received();
        stats.packets_lost = s->cumulative_lost();
        stats.jitter_rtp = s->jitter();
    }
    // Level, energy and duration come from the jitter buffer's output, so they describe the audio
    // before resampling and mixing.
    stats.audio_level = jitter_buffer_.output_level().LevelFullRange();
    stats.total_energy = jitter_buffer_.output_level().TotalEnergy();
    stats.total_duration_s = jitter_buffer_.output_level().TotalDuration();
    return stats;
}

}  // namespace webrtc
