// One incoming audio stream (one remote SSRC): RTP in, one 10 ms frame out per playout pull.
//
//   RTP -> receive statistics -> frame transformer, if any -> adaptive jitter buffer (Opus
//   decoding, FEC, concealment, time stretching) -> raw audio sink, then the mixer
//
// It also sends receiver reports about the stream and reads the peer's sender reports. Packets
// come in on the network or worker thread (OnRtpPacket, DeliverRtcp), frames go out on the
// device's playout thread (GetAudioFrameWithInfo, through the mixer); the stream guards itself.
// Every pull gives exactly one frame, and the raw sink sees it, concealment or silence included.
// Take it out of the audio state (or mixer) before destroying it.
//
//   AudioReceiveStream stream({.remote_ssrc = 0x1234, .local_ssrc = 1,
//                              .jitter_buffer_min_delay_ms = 50,
//                              .jitter_buffer_fast_accelerate = true,
//                              .rtcp_send_transport = &transport});
//   audio_state->AddReceivingStream(&stream);
//   stream.OnRtpPacket(packet);               // as packets arrive
#ifndef KIT_CALL_AUDIO_RECEIVE_STREAM_H_
#define KIT_CALL_AUDIO_RECEIVE_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "kit/audio/audio_jitter_buffer.h"
#include "kit/audio/audio_mixer.h"
#include "kit/audio/audio_sink.h"
#include "kit/audio/remix_resampler.h"
#include "kit/base/scoped_refptr.h"
#include "kit/base/timestamp.h"
#include "kit/call/frame_transformer_delegate.h"
#include "kit/call/frame_transformer_interface.h"
#include "kit/call/transport.h"
#include "kit/rtp/rtcp_receive_statistics.h"
#include "kit/rtp/rtcp_report_generator.h"
#include "kit/rtp/rtp_packet_received.h"

namespace webrtc {

class AudioReceiveStream : public AudioMixer::Source {
public:
    struct Config {
        uint32_t remote_ssrc = 0;
        // The SSRC the receiver reports are sent from.
        uint32_t local_ssrc = 0;
        std::string cname;
        // Opus; two channels only when the codec says "stereo=1".
        int payload_type = 111;
        int num_channels = 1;
        int jitter_buffer_min_delay_ms = 0;
        bool jitter_buffer_fast_accelerate = false;
        size_t jitter_buffer_max_packets = 200;
        // Receiver reports go out here; none: no reports.
        Transport* rtcp_send_transport = nullptr;
        scoped_refptr<FrameTransformerInterface> frame_transformer;
        // For tests: fixes the RTCP interval's randomization.
        std::optional<uint32_t> rtcp_random_seed;
    };

    struct Stats {
        AudioJitterBufferStats jitter_buffer;
        int64_t packets_received = 0;
        int64_t packets_lost = 0;
        uint64_t packets_ignored = 0;  // another SSRC or payload type
        uint32_t jitter_rtp = 0;       // interarrival jitter, RTP units
        int audio_level = 0;           // 0..32767, of what was played
        double total_energy = 0;
        double total_duration_s = 0;
    };

    static constexpr int kOutputRateHz = 48000;

    explicit AudioReceiveStream(Config config);
    ~AudioReceiveStream() override;
    AudioReceiveStream(const AudioReceiveStream&) = delete;
    AudioReceiveStream& operator=(const AudioReceiveStream&) = delete;

    // A parsed packet of this stream; its arrival time, when set, is when it came.
    void OnRtpPacket(const RtpPacketReceived& packet);
    // RTCP from the peer: its sender reports give the receiver reports their LSR and DLSR.
    void DeliverRtcp(std::span<const uint8_t> packet);
    Timestamp NextRtcpDeadline() const;
    void OnRtcpTimer(Timestamp now);

    // The raw sink sees every frame played, before mixing; replacing it waits for a frame in
    // progress, so a sink is never called after it was replaced.
    void SetSink(AudioSinkInterface* sink);
    void SetMinimumDelay(int delay_ms);

    // AudioMixer::Source: the next 10 ms, resampled when the mixer asks for another rate.
    AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, AudioFrame* audio_frame) override;
    int Ssrc() const override { return static_cast<int>(config_.remote_ssrc); }
    int PreferredSampleRate() const override { return kOutputRateHz; }

    Stats GetStats() const;

private:
    void InsertPayload(uint16_t sequence_number, uint32_t timestamp,
                       std::span<const uint8_t> payload, Timestamp arrival);

    const Config config_;
    scoped_refptr<FrameTransformerDelegate> transformer_delegate_;

    mutable std::mutex mutex_;
    AudioJitterBuffer jitter_buffer_;
    ReceiveStatistics statistics_;
    RtcpReportGenerator reports_;
    uint64_t packets_ignored_ = 0;

    // The playout thread's own.
    AudioFrame decoded_;
    RemixResampler resampler_;

    std::mutex sink_mutex_;
    AudioSinkInterface* sink_ = nullptr;
};

}  // namespace webrtc

#endif  // KIT_CALL_AUDIO_RECEIVE_STREAM_H_
