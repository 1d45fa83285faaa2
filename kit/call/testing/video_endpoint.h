// A kit endpoint for video over a real network: ICE, DTLS, DTLS-SRTP, a video send stream and a
// video receive stream (either may be left out), with the encoder queue and the decode thread of
// a call. The interop tests pair one with another WebRTC implementation, the video call
// benchmark pairs two with each other. Lives on one kit thread with a socket server: every call
// below is made on it (packets the streams send from their own threads are posted to it).
//
// The send stream starts once DTLS has connected, as a channel starts sending when its
// transport is ready: its first frame, a key frame, is then not lost to a transport that cannot
// send yet. It can drop a share of the RTP packets it sends and of those it receives (never RTCP),
// from fixed seeds, so that NACK and RTX have holes to mend both ways (rtp_loss_filter.h).
//
//   VideoEndpoint a(thread, {.dtls_role = SSL_CLIENT, .ice_role = ICEROLE_CONTROLLING,
//                            .ssrc = 1, .rtx_ssrc = 2, .capture = [&] { return picture; }});
//   a.OnCandidate([&](const std::string& line) { b.AddRemoteCandidate(line); });
//   a.Start();
//   a.Connect(b.local(), extensions, send, receive);
//   a.Tick(); every few milliseconds              // frames when due, timers
#ifndef KIT_CALL_TESTING_VIDEO_ENDPOINT_H_
#define KIT_CALL_TESTING_VIDEO_ENDPOINT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/base/pending_task_safety_flag.h"
#include "kit/base/task_queue_factory.h"
#include "kit/base/thread.h"
#include "kit/call/testing/rtp_loss_filter.h"
#include "kit/call/testing/srtp_endpoint.h"
#include "kit/call/transport_sequence_number.h"
#include "kit/call/video_receive_stream.h"
#include "kit/call/video_send_stream.h"
#include "kit/rtp/rtp_extension.h"
#include "kit/video/video_codec_factory.h"
#include "kit/video/video_frame_buffer.h"

namespace webrtc::test {

class VideoEndpoint : public RtpPacketSinkInterface {
public:
    struct Config {
        SSLRole dtls_role = SSL_CLIENT;
        IceRole ice_role = ICEROLE_CONTROLLED;
        uint32_t ssrc = 0;
        uint32_t rtx_ssrc = 0;
        // The next picture to send; called when a frame is due.
        std::function<scoped_refptr<VideoFrameBuffer>()> capture;
        int framerate = 30;
        uint32_t bitrate_bps = 1'000'000;
        VideoEncoderFactory* encoder_factory = nullptr;
        VideoDecoderFactory* decoder_factory = nullptr;
        // Shares of RTP packets dropped on the way out and on the way in; each way has a seed
        // of its own (loss_seed and the next one).
        double send_loss = 0;
        double receive_loss = 0;
        uint64_t loss_seed = 1;
    };
    struct SendVideo {
        SdpVideoFormat format;
        int payload_type = 96;
        std::optional<int> rtx_payload_type;
    };
    struct ReceiveVideo {
        uint32_t ssrc = 0;
        std::optional<uint32_t> rtx_ssrc;
        std::vector<VideoReceiveStream::Decoder> decoders;
        std::map<int, int> rtx_associated_payload_types;
    };
    struct Drops {
        uint64_t sent = 0;
        uint64_t received = 0;
    };

    VideoEndpoint(Thread* thread, Config config);
    ~VideoEndpoint() override;

    void OnCandidate(std::function<void(const std::string&)> callback) {
        transport_.OnCandidate(std::move(callback));
    }
    void OnDtlsState(std::function<void(DtlsTransportState)> callback) {
        on_dtls_state_ = std::move(callback);
    }
    void Start();
    const SrtpEndpoint::Parameters& local() const { return transport_.local(); }
    // The other side's parameters and the streams to make; false when the fingerprint cannot
    // be read.
    bool Connect(const SrtpEndpoint::Parameters& remote,
                 const std::vector<RtpExtension>& extensions, std::optional<SendVideo> send,
                 std::optional<ReceiveVideo> receive);
    void AddRemoteCandidate(const std::string& candidate_line) {
        transport_.AddRemoteCandidate(candidate_line);
    }

    // A frame when one is due (at the frame rate, on the kit clock), the streams' timers, and
    // the send side's round-trip time to the receive side.
    void Tick();

    VideoSendStream* send_stream() { return send_.get(); }
    VideoReceiveStream* receive_stream() { return receive_.get(); }
    Drops drops() const { return {send_loss_.dropped(), receive_loss_.dropped()}; }

    void OnRtpPacket(const RtpPacketReceived& packet) override;

private:
    // The streams' transport: packets from other threads go over to the endpoint's, and the
    // outgoing RTP meets the loss.
    class StreamTransport : public Transport {
    public:
        explicit StreamTransport(VideoEndpoint* endpoint) : endpoint_(endpoint) {}
        bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override;
        bool SendRtcp(std::span<const uint8_t> packet) override;

    private:
        VideoEndpoint* endpoint_;
    };

    Thread* thread_;
    Config config_;
    SrtpEndpoint transport_;
    StreamTransport stream_transport_{this};
    std::function<void(DtlsTransportState)> on_dtls_state_;
    std::unique_ptr<TaskQueueFactory> task_queues_;
    TransportSequenceNumberAllocator transport_numbers_;
    RtpLossFilter send_loss_;
    RtpLossFilter receive_loss_;
    Timestamp next_frame_ = Timestamp::MinusInfinity();
    std::unique_ptr<VideoSendStream> send_;
    std::unique_ptr<VideoReceiveStream> receive_;
    // Tasks posted to the thread do nothing once the endpoint is gone.
    ScopedTaskSafety safety_;
};

}  // namespace webrtc::test

#endif  // KIT_CALL_TESTING_VIDEO_ENDPOINT_H_
