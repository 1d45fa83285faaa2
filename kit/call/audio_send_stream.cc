/*
 * Turns captured PCM into Opus packets for one outgoing stream and keeps that stream's RTCP going.
 * Audio enters through OnData or SendAudioData, Encode converts it and cuts it into packet-length
 * frames under encode_mutex_, and SendPacket numbers and sends each frame under send_mutex_,
 * either directly or once a frame transformer has called back. Reports from the peer come in
 * through DeliverRtcp, which updates the report generator under one lock and then the encoder's
 * loss rate under the other. The code here takes the two locks in turn and does not nest them, so
 * there is no lock order to keep between encoding and packetizing.
 */
#include "kit/call/audio_send_stream.h"

#include <algorithm>
#include <utility>

#include "kit/base/checks.h"
#include "kit/base/logging.h"
#include "kit/base/random.h"
#include "kit/base/time_utils.h"
#include "kit/rtp/rtcp_compound.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/rtp/rtp_packet_to_send.h"

namespace webrtc {
namespace {

constexpr int kSampleRateHz = AudioEncoderOpus::kSampleRateHz;

// An encoded frame on its way through the transformer.
class OutgoingAudioFrame : public TransformableAudioFrameInterface {
public:
    OutgoingAudioFrame(std::vector<uint8_t> data, uint8_t payload_type, uint32_t ssrc,
                       uint32_t timestamp, uint8_t level)
        : data_(std::move(data)),
          payload_type_(payload_type),
          ssrc_(ssrc),
          timestamp_(timestamp),
          level_(level) {}

    std::span<const uint8_t> GetData() const override { return data_; }
    // Copies the bytes, so the caller's buffer need not outlive the call.
    void SetData(std::span<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
    uint8_t GetPayloadType() const override { return payload_type_; }
    uint32_t GetSsrc() const override { return ssrc_; }
    uint32_t GetTimestamp() const override { return timestamp_; }
    Direction GetDirection() const override { return Direction::kSender; }
    // The number is assigned in SendPacket, after the transformer, so a frame the transformer
    // drops leaves no gap in the sequence.
    std::optional<uint16_t> SequenceNumber() const override { return std::nullopt; }
    std::optional<uint8_t> AudioLevel() const override { return level_; }

private:
    std::vector<uint8_t> data_;
    uint8_t payload_type_;
    uint32_t ssrc_;
    uint32_t timestamp_;
    uint8_t level_;
};

}  // namespace

// A parameter that is absent leaves its default in place. `value` is reused for every parameter,
// so each use must stay behind a successful GetParam; the && keeps a number left over from
// "stereo" from being read as FEC or DTX.
OpusSendSettings OpusSendSettings::FromCodec(const Codec& codec) {
    OpusSendSettings settings;
    int value = 0;
    if (codec.GetParam("stereo", &value) && value == 1) settings.num_channels = 2;
    settings.fec = codec.GetParam("useinbandfec", &value) && value == 1;
    settings.dtx = codec.GetParam("usedtx", &value) && value == 1;
    if (codec.GetParam("ptime", &value)) {
        settings.frame_size_ms = AudioEncoderOpus::FrameSizeForPtime(value);
    }
    // Kept within the encoder's range because the stream later uses this ceiling as the upper
    // bound of a std::clamp whose lower bound is kMinBitrateBps; a ceiling below that would make
    // the clamp undefined.
    if (codec.GetParam("maxaveragebitrate", &value)) {
        settings.max_bitrate_bps = std::clamp(value, AudioEncoderOpusConfig::kMinBitrateBps,
                                              AudioEncoderOpusConfig::kMaxBitrateBps);
    }
    return settings;
}

// config_ is declared before the members initialised from it, so they read the moved-in copy and
// not the emptied argument. A random starting sequence number is the low 16 bits of a random id.
AudioSendStream::AudioSendStream(Config config)
    : config_(std::move(config)),
      extensions_(config_.extensions),
      next_timestamp_(config_.initial_timestamp.value_or(CreateRandomId())),
      next_sequence_number_(config_.initial_sequence_number.value_or(
          static_cast<uint16_t>(CreateRandomId()))),
      reports_({.local_ssrc = config_.ssrc,
                .cname = config_.cname,
                .report_interval = RtcpReportGenerator::kAudioReportInterval,
                .clock_rate_hz = AudioEncoderOpus::kRtpTimestampRateHz,
                .receive_statistics = nullptr,
                .ntp_offset = std::nullopt,
                .random_seed = config_.rtcp_random_seed},
               CurrentTime()) {
    // Needed even when a packet sender is set, since OnRtcpTimer sends reports straight through
    // the transport.
    RTC_CHECK(config_.transport != nullptr);
    encoder_ = AudioEncoderOpus::Create({
        .num_channels = config_.codec.num_channels,
        .frame_size_ms = config_.codec.frame_size_ms,
        .bitrate_bps = std::clamp(config_.bitrate_bps, AudioEncoderOpusConfig::kMinBitrateBps,
                                  config_.codec.max_bitrate_bps),
        .fec_enabled = config_.codec.fec,
        .dtx_enabled = config_.codec.dtx,
    });
    RTC_CHECK(encoder_ != nullptr) << "unusable Opus settings";
    if (config_.frame_transformer) {
        // The callback holds a bare `this`, so the delegate must be cut off before the stream's
        // members are destroyed. It may run on whichever thread the transformer uses, which is why
        // SendPacket takes its own lock.
        transformer_delegate_ = make_ref_counted<FrameTransformerDelegate>(
            [this](std::unique_ptr<TransformableFrameInterface> frame) {
                // A transformer may return a frame that is not an audio frame; the level then
                // stays empty and SendPacket leaves the audio level extension out. The returned
                // frame's payload type and SSRC are not read: packets take both from config_.
                std::optional<uint8_t> level;
                if (auto* audio = dynamic_cast<TransformableAudioFrameInterface*>(frame.get())) {
                    level = audio->AudioLevel();
                }
                SendPacket(frame->GetData(), frame->GetTimestamp(), level);
            });
        config_.frame_transformer->RegisterTransformedFrameCallback(transformer_delegate_);
    }
}

// Detaches from the transformer while every member is still alive, because a frame coming back
// later would run SendPacket on a destroyed stream.
AudioSendStream::~AudioSendStream() {
    if (config_.frame_transformer) {
        config_.frame_transformer->UnregisterTransformedFrameCallback();
        transformer_delegate_->Reset();
    }
}

void AudioSendStream::Start() {
    std::lock_guard<std::mutex> lock(encode_mutex_);
    sending_ = true;
}

void AudioSendStream::Stop() {
    std::lock_guard<std::mutex> lock(encode_mutex_);
    sending_ = false;
    // A partial packet would join audio from before and after the pause.
    pending_.clear();
    // The result is thrown away; the call ends the running measurement so that the first packet
    // after a restart does not include levels from before the pause.
    rms_level_.Average();
}

bool AudioSendStream::sending() const {
    std::lock_guard<std::mutex> lock(encode_mutex_);
    return sending_;
}

void AudioSendStream::SetMuted(bool muted) {
    std::lock_guard<std::mutex> lock(encode_mutex_);
    muted_ = muted;
}

void AudioSendStream::SetTargetBitrate(int bitrate_bps) {
    std::lock_guard<std::mutex> lock(encode_mutex_);
    encoder_->SetBitrate(std::min(bitrate_bps, config_.codec.max_bitrate_bps));
}

void AudioSendStream::OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                             size_t number_of_channels, size_t number_of_frames,
                             std::optional<int64_t> /*absolute_capture_timestamp_ms*/) {
    // The size check keeps the copy into the AudioFrame within its fixed buffer. It counts samples
    // over all channels: 10 ms of 48 kHz stereo is 480 * 2 = 960.
    if (audio_data == nullptr || bits_per_sample != 16 || sample_rate <= 0 ||
        number_of_channels == 0 ||
        number_of_frames * number_of_channels > AudioFrame::kMaxDataSizeSamples) {
        return;
    }
    auto frame = std::make_unique<AudioFrame>();
    // The zero is the frame's own timestamp; packets take theirs from next_timestamp_.
    frame->UpdateFrame(0, static_cast<const int16_t*>(audio_data), number_of_frames, sample_rate,
                       number_of_channels);
    SendAudioData(std::move(frame));
}

void AudioSendStream::SendAudioData(std::unique_ptr<AudioFrame> audio_frame) {
    // One call may yield no packet, one or several. With 20 ms packets and 10 ms input, every
    // second call yields one.
    std::vector<Encoded> encoded;
    {
        std::lock_guard<std::mutex> lock(encode_mutex_);
        if (!sending_ || audio_frame == nullptr) return;
        Encode(*audio_frame, encoded);
    }
    // Outside the encoder's lock: a transformer may hand the frame back from inside Transform.
    for (Encoded& e : encoded) {
        if (config_.frame_transformer) {
            config_.frame_transformer->Transform(std::make_unique<OutgoingAudioFrame>(
                std::move(e.payload), static_cast<uint8_t>(config_.payload_type), config_.ssrc,
                e.timestamp, e.level));
        } else {
            SendPacket(e.payload, e.timestamp, e.level);
        }
    }
}

// Runs with encode_mutex_ held by SendAudioData. Samples that do not fill a packet wait in
// pending_ for the next call.
void AudioSendStream::Encode(const AudioFrame& frame, std::vector<Encoded>& out) {
    const size_t channels = static_cast<size_t>(encoder_->num_channels());
    if (!converter_.Convert(frame, kSampleRateHz, channels, &converted_)) {
        RTC_LOG(LS_WARNING) << "Dropping audio of an unsupported format: " << frame.sample_rate_hz_
                            << " Hz, " << frame.num_channels_ << " channels";
        return;
    }
    // Muting replaces the converted samples instead of skipping them, so pending_ grows by the
    // same amount and packets keep their rhythm.
    if (muted_) {
        converted_.Mute();
        rms_level_.AnalyzeMuted(converted_.total_samples());
    } else {
        rms_level_.Analyze(converted_.samples());
    }
    const auto samples = converted_.samples();
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    // pending_ is interleaved, so the count covers all channels: a 20 ms stereo frame is 960 * 2 =
    // 1920 values, while the RTP timestamp below moves by 960 only.
    const size_t frame_samples = encoder_->samples_per_frame() * channels;
    size_t consumed = 0;
    while (pending_.size() - consumed >= frame_samples) {
        // When the encoder yields nothing, no packet is queued but the timestamp still advances,
        // so the receiver sees the silence as time passed. The level is not read then either and
        // runs on into the next packet.
        if (encoder_->Encode(std::span<const int16_t>(pending_).subspan(consumed, frame_samples),
                             &payload_)) {
            // The level of the packet: the RMS of all its 10 ms frames. Voice activity is not
            // detected: without DTX every packet is sent as voice.
            out.push_back({payload_, next_timestamp_, static_cast<uint8_t>(rms_level_.Average())});
        }
        next_timestamp_ += static_cast<uint32_t>(encoder_->samples_per_frame());
        consumed += frame_samples;
    }
    // Erased once after the loop rather than per frame, which would shift the remaining samples
    // each time.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(consumed));
}

void AudioSendStream::SendPacket(std::span<const uint8_t> payload, uint32_t timestamp,
                                 std::optional<uint8_t> level) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    // The 64 bytes leave room for the extensions written below, which come before the payload.
    auto packet = std::make_unique<RtpPacketToSend>(
        &extensions_, RtpPacketToSend::kFixedHeaderSize + 64 + payload.size());
    packet->SetPayloadType(static_cast<uint8_t>(config_.payload_type));
    // Advanced only at the end, after success, so a packet that is refused leaves no gap in the
    // sequence.
    packet->SetSequenceNumber(next_sequence_number_);
    packet->SetTimestamp(timestamp);
    packet->SetSsrc(config_.ssrc);
    // The first packet of a talk spurt; without DTX there is only the first.
    packet->SetMarker(first_packet_);
    const Timestamp now = CurrentTime();
    if (level) packet->SetExtension<AudioLevelExtension>(true, *level);
    packet->SetExtension<AbsoluteSendTime>(AbsoluteSendTime::To24Bits(now));
    RtpPacketOptions options;
    options.included_in_allocation = true;
    if (config_.packet_sender != nullptr) {
        // The pacer writes the transport-wide number when the packet leaves it.
        packet->ReserveExtension<TransportSequenceNumber>();
    } else if (config_.transport_sequence_numbers != nullptr &&
               extensions_.IsRegistered(TransportSequenceNumber::kId)) {
        // Taken only when the extension is registered, so no number is used up that the packet
        // cannot carry. The full id stays in the options while the wire carries its low 16 bits:
        // id 65537 goes out as 1.
        options.packet_id = config_.transport_sequence_numbers->Allocate();
        options.included_in_feedback = true;
        packet->SetExtension<TransportSequenceNumber>(static_cast<uint16_t>(options.packet_id));
    }
    if (!packet->SetPayload(payload)) {
        RTC_LOG(LS_WARNING) << "Audio frame of " << payload.size() << " bytes does not fit a packet";
        ++stats_.packets_not_sent;
        return;
    }
    if (config_.packet_sender != nullptr) {
        // Under the lock, so that packets reach the pacer in sequence order.
        std::vector<RtpPacketSender::Packet> packets;
        packets.push_back({.packet = std::move(packet), .retransmission = false});
        config_.packet_sender->EnqueuePackets(std::move(packets));
    } else if (!config_.transport->SendRtp(packet->data(), options)) {
        ++stats_.packets_not_sent;
        return;
    }
    ++next_sequence_number_;
    first_packet_ = false;
    ++stats_.packets_sent;
    stats_.payload_bytes_sent += payload.size();
    const TimeDelta frame_duration = TimeDelta::Millis(config_.codec.frame_size_ms);
    // The timestamp belongs to the packet's first sample, captured about one packet duration ago:
    // a 20 ms packet sent at 1000 ms is reported as captured at 980 ms.
    reports_.OnRtpPacketSent(timestamp, now - frame_duration, payload.size(), now);
}

void AudioSendStream::DeliverRtcp(std::span<const uint8_t> packet) {
    std::optional<uint8_t> fraction_lost;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        const Timestamp now = CurrentTime();
        rtcp::ParseCompoundPacket(packet, [&](const rtcp::Packet& parsed) {
            reports_.OnRtcpPacket(parsed, now);
            // Yields the report blocks of packet types derived from ReportBlockList and null for
            // the others. The pointer refers into `parsed` and is good only within this callback.
            const auto* blocks =
                std::visit([](const auto& p) -> const std::vector<rtcp::ReportBlock>* {
                    if constexpr (std::is_base_of_v<rtcp::ReportBlockList,
                                                    std::decay_t<decltype(p)>>) {
                        return &p.report_blocks();
                    } else {
                        return nullptr;
                    }
                }, parsed);
            if (blocks == nullptr) return;
            for (const rtcp::ReportBlock& block : *blocks) {
                // If several blocks name this stream, the last one counts.
                if (block.source_ssrc() == config_.ssrc) fraction_lost = block.fraction_lost();
            }
        });
        if (reports_.rtt()) stats_.rtt = reports_.rtt();
    }
    if (fraction_lost) {
        std::lock_guard<std::mutex> lock(encode_mutex_);
        // The fraction is in 256ths and is rounded to whole percent: 3 gives (300 + 128) / 256 =
        // 1, and 255 gives 100.
        const int percent = (*fraction_lost * 100 + 128) / 256;
        encoder_->SetPacketLossPercent(percent);
    }
}

Timestamp AudioSendStream::NextRtcpDeadline() const {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return reports_.NextDeadline();
}

void AudioSendStream::OnRtcpTimer(Timestamp now) {
    const bool send = sending();
    std::vector<uint8_t> report;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        // The schedule moves on while stopped; only the sending is skipped.
        report = reports_.OnTimeout(now);
    }
    // Sent after send_mutex_ is released, so a transport that calls back into the stream from
    // SendRtcp does not deadlock.
    if (send && !report.empty()) config_.transport->SendRtcp(report);
}

AudioSendStream::Stats AudioSendStream::GetStats() const {
    Stats stats;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        stats = stats_;
    }
    // The encoder's figures are read under the second lock, so they may be slightly newer than the
    // counters copied above.
    std::lock_guard<std::mutex> lock(encode_mutex_);
    stats.target_bitrate_bps = encoder_->config().bitrate_bps;
    stats.packet_loss_percent = encoder_->config().packet_loss_percent;
    return stats;
}

}  // namespace webrtc
