// One outgoing audio stream: 10 ms PCM frames in (any rate and channel count, from the track's
// sink adapter or the device), Opus RTP out through a Transport.
//
//   PCM -> remix and resample to 48 kHz -> frames of the packet duration -> Opus (in-band FEC,
//   loss rate from the peer's reports) -> frame transformer, if any -> RTP with the audio level,
//   absolute send time and transport-wide sequence number extensions -> Transport
//
// It also sends the stream's sender reports with its CNAME and reads the reports about it
// (round-trip time, loss for FEC). Driven directly: SendAudioData on the capture thread, RTCP in
// through DeliverRtcp, and OnRtcpTimer at NextRtcpDeadline, each from any one thread at a time;
// the stream guards itself. It encodes on the thread that hands in the frame.
//
//   AudioSendStream stream({.ssrc = 0x1234, .extensions = {{RtpExtension::kAudioLevelUri, 1}},
//                           .cname = "cname", .transport = &transport});
//   stream.Start();
//   stream.SendAudioData(std::move(frame));   // every 10 ms
#ifndef KIT_CALL_AUDIO_SEND_STREAM_H_
#define KIT_CALL_AUDIO_SEND_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/audio/audio_encoder_opus.h"
#include "kit/audio/audio_level.h"
#include "kit/audio/audio_source.h"
#include "kit/audio/audio_state.h"
#include "kit/audio/remix_resampler.h"
#include "kit/base/scoped_refptr.h"
#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/call/frame_transformer_delegate.h"
#include "kit/call/frame_transformer_interface.h"
#include "kit/call/rtp_packet_sender.h"
#include "kit/call/transport.h"
#include "kit/call/transport_sequence_number.h"
#include "kit/media_base/codec.h"
#include "kit/rtp/rtcp_report_generator.h"
#include "kit/rtp/rtp_extension.h"
#include "kit/rtp/rtp_header_extension_map.h"

namespace webrtc {

// How an Opus send codec's parameters set the encoder: two channels only with "stereo=1", FEC
// with "useinbandfec=1", DTX with "usedtx=1", the frame size nearest to "ptime" (20 ms when
// absent), and "maxaveragebitrate" as the bitrate's ceiling.
struct OpusSendSettings {
    int num_channels = 1;
    int frame_size_ms = 20;
    bool fec = false;
    bool dtx = false;
    int max_bitrate_bps = AudioEncoderOpusConfig::kMaxBitrateBps;

    static OpusSendSettings FromCodec(const Codec& codec);
};

class AudioSendStream : public AudioSender, public AudioSource::Sink {
public:
    struct Config {
        uint32_t ssrc = 0;
        std::vector<RtpExtension> extensions;
        std::string cname;
        int payload_type = 111;
        OpusSendSettings codec;
        int bitrate_bps = AudioEncoderOpusConfig::kDefaultBitrateBps;
        Transport* transport = nullptr;
        // The pacer of a Call, which sends the packets on through `transport` and numbers them
        // for transport-wide feedback; none: packets go straight to `transport`.
        RtpPacketSender* packet_sender = nullptr;
        // Without a pacer: shared by every stream of the transport; none: no transport-wide
        // numbers.
        TransportSequenceNumberAllocator* transport_sequence_numbers = nullptr;
        scoped_refptr<FrameTransformerInterface> frame_transformer;
        // Random when absent.
        std::optional<uint16_t> initial_sequence_number;
        std::optional<uint32_t> initial_timestamp;
        // For tests: fixes the RTCP interval's randomization.
        std::optional<uint32_t> rtcp_random_seed;
    };

    struct Stats {
        uint64_t packets_sent = 0;
        uint64_t payload_bytes_sent = 0;
        uint64_t packets_not_sent = 0;  // the transport refused them
        int target_bitrate_bps = 0;
        int packet_loss_percent = 0;  // as the peer reports it, fed to the encoder
        std::optional<TimeDelta> rtt;
    };

    // A configuration the encoder refuses is a programming error.
    explicit AudioSendStream(Config config);
    ~AudioSendStream() override;
    AudioSendStream(const AudioSendStream&) = delete;
    AudioSendStream& operator=(const AudioSendStream&) = delete;

    // Packets and reports go out only between Start and Stop; frames handed in while stopped
    // are dropped.
    void Start();
    void Stop();
    bool sending() const;
    // Muted: silence is encoded in place of the input (the stream keeps sending).
    void SetMuted(bool muted);
    // The congestion controller's share for this stream, clamped to Opus's range and the
    // codec's ceiling.
    void SetTargetBitrate(int bitrate_bps);

    // AudioSender: a 10 ms frame (any length works; it is framed to the packet duration).
    void SendAudioData(std::unique_ptr<AudioFrame> audio_frame) override;
    // AudioSource::Sink: the same for 16-bit PCM from a source.
    void OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                size_t number_of_channels, size_t number_of_frames,
                std::optional<int64_t> absolute_capture_timestamp_ms) override;
    void OnClose() override {}

    // RTCP from the peer (a compound packet); reports about this stream set the loss rate
    // the encoder protects against and give the round-trip time.
    void DeliverRtcp(std::span<const uint8_t> packet);
    Timestamp NextRtcpDeadline() const;
    void OnRtcpTimer(Timestamp now);

    Stats GetStats() const;
    uint32_t ssrc() const { return config_.ssrc; }

private:
    struct Encoded {
        std::vector<uint8_t> payload;
        uint32_t timestamp;
        uint8_t level;
    };

    void Encode(const AudioFrame& frame, std::vector<Encoded>& out);
    void SendPacket(std::span<const uint8_t> payload, uint32_t timestamp,
                    std::optional<uint8_t> level);

    const Config config_;
    const RtpHeaderExtensionMap extensions_;
    scoped_refptr<FrameTransformerDelegate> transformer_delegate_;

    // Encoding, on the capture thread.
    mutable std::mutex encode_mutex_;
    bool sending_ = false;
    bool muted_ = false;
    std::unique_ptr<AudioEncoderOpus> encoder_;
    RemixResampler converter_;
    AudioFrame converted_;
    std::vector<int16_t> pending_;
    RmsLevel rms_level_;
    uint32_t next_timestamp_;
    std::vector<uint8_t> payload_;

    // Packetizing and RTCP.
    mutable std::mutex send_mutex_;
    uint16_t next_sequence_number_;
    bool first_packet_ = true;
    RtcpReportGenerator reports_;
    Stats stats_;
};

}  // namespace webrtc

#endif  // KIT_CALL_AUDIO_SEND_STREAM_H_
