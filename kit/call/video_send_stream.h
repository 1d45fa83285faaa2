// One outgoing video stream: frames from a source in, RTP out on one SSRC per simulcast layer.
//
//   frame -> encoder queue (one frame waits at most; a newer one replaces it) -> a size the
//   encoder takes (FitVideoSendInput) -> the layers' size -> encoder (one for all layers, or
//   one per layer when the codec has no simulcast of its own) -> per layer: frame transformer,
//   if any -> packetizer -> packet history -> pacer (RtpPacketSender) or Transport
//
// It reads the RTCP about its SSRCs: a NACK is answered from the history as RTX on the layer's
// RTX SSRC (or with the packet itself when the layer has none), PLI and FIR get the layer a key
// frame, report blocks give the round-trip time; and it sends a sender report per layer. The
// layers and their rates follow video_send_layers.h; SetTargetBitrate shares the congestion
// controller's target among them.
//
// Threads: OnFrame on the source's thread; encoding on the encoder queue, or on the thread
// that calls OnFrame when the stream has no task queue factory; DeliverRtcp, OnRtcpTimer and
// the setters from any one thread at a time. The stream guards itself.
//
//   VideoSendStream stream({.layers = {{.ssrc = 10, .rtx_ssrc = 11}}, .format = {"VP8"},
//                           .payload_type = 96, .rtx_payload_type = 97, .cname = "cname",
//                           .encoder_factory = &factory, .transport = &transport});
//   stream.Start();
//   source.AddOrUpdateSink(&stream, VideoSinkWants());
#ifndef KIT_CALL_VIDEO_SEND_STREAM_H_
#define KIT_CALL_VIDEO_SEND_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/scoped_refptr.h"
#include "kit/base/task_queue_factory.h"
#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/call/frame_transformer_delegate.h"
#include "kit/call/frame_transformer_interface.h"
#include "kit/call/rtp_packet_sender.h"
#include "kit/call/transport.h"
#include "kit/call/transport_sequence_number.h"
#include "kit/media_base/codec.h"
#include "kit/media_base/stream_params.h"
#include "kit/rtp/rtcp_ntp_time.h"
#include "kit/rtp/rtcp_report_generator.h"
#include "kit/rtp/rtp_extension.h"
#include "kit/rtp/rtp_format_video_header.h"
#include "kit/rtp/rtp_header_extension_map.h"
#include "kit/rtp/rtp_packet_history.h"
#include "kit/rtp/rtx.h"
#include "kit/video/i420_buffer.h"
#include "kit/video/sdp_video_format.h"
#include "kit/video/video_bitrate_allocator.h"
#include "kit/video/video_codec.h"
#include "kit/video/video_codec_factory.h"
#include "kit/video/video_encoder.h"
#include "kit/video/video_frame.h"
#include "kit/video/video_sink_interface.h"

namespace webrtc {

class VideoSendStream : public VideoSinkInterface<VideoFrame> {
public:
    struct Layer {
        uint32_t ssrc = 0;
        // From the FID group [ssrc, rtx]; none: NACKed packets are sent again as they were.
        std::optional<uint32_t> rtx_ssrc;
    };

    struct Config {
        // Lowest first: the SSRCs of the SIM group in order, or the one SSRC of a stream
        // without simulcast.
        std::vector<Layer> layers;
        SdpVideoFormat format{"VP8"};
        int payload_type = 96;
        // The RTX payload type whose apt is payload_type.
        std::optional<int> rtx_payload_type;
        std::vector<RtpExtension> extensions;
        std::string cname;
        bool is_screencast = false;
        int max_framerate = 30;
        int start_bitrate_bps = 300'000;
        // The most the whole stream may use, in place of the layer table's; 0: the table's.
        int max_bitrate_bps = 0;
        // No RTP packet of the stream, RTX included, grows larger.
        size_t max_packet_size = 1200;
        int number_of_cores = 1;
        VideoEncoderFactory* encoder_factory = nullptr;
        Transport* transport = nullptr;
        // The pacer, which stamps the transport-wide numbers; none: packets go to the transport
        // at once.
        RtpPacketSender* packet_sender = nullptr;
        // Shared by every stream of the transport; none: no transport-wide numbers.
        TransportSequenceNumberAllocator* transport_sequence_numbers = nullptr;
        // Makes the encoder queue; none: frames are encoded on the thread that hands them in.
        TaskQueueFactory* task_queue_factory = nullptr;
        // Shares the target among the layers; the simulcast rate allocator when none.
        VideoBitrateAllocatorFactory* bitrate_allocator_factory = nullptr;
        // Given to the encoders; a fresh one when absent.
        std::optional<Environment> env;
        // RTP timestamp = 90 x capture milliseconds + this; random when absent.
        std::optional<uint32_t> rtp_timestamp_offset;
        // For tests: every layer's first sequence number; random when absent.
        std::optional<uint16_t> initial_sequence_number;
        // For tests: fixes the RTCP interval's randomization.
        std::optional<uint32_t> rtcp_random_seed;
    };

    struct LayerStats {
        uint32_t ssrc = 0;
        int width = 0;
        int height = 0;
        uint64_t frames_encoded = 0;
        uint64_t key_frames_encoded = 0;
        uint64_t packets_sent = 0;
        uint64_t payload_bytes_sent = 0;
        uint64_t packets_retransmitted = 0;
        uint64_t nack_requests = 0;  // sequence numbers asked for
        uint64_t plis_received = 0;
        uint64_t firs_received = 0;
        uint32_t target_bitrate_bps = 0;
        std::optional<TimeDelta> rtt;
    };

    struct Stats {
        uint64_t frames_input = 0;
        uint64_t frames_encoded = 0;  // input frames that reached an encoder
        // A newer frame came before the encoder was free for this one.
        uint64_t frames_dropped_encoder_busy = 0;
        // Its capture time was not after the frame before.
        uint64_t frames_dropped_capture_time = 0;
        // No packets could be made of the encoded (or transformed) bytes.
        uint64_t frames_not_packetized = 0;
        uint64_t encoder_errors = 0;
        int input_width = 0;
        int input_height = 0;
        std::vector<LayerStats> layers;
    };

    // The layers of a content's SSRC groups: the SIM group's SSRCs in order (the first three),
    // each with its FID partner; without a SIM group the content SSRC and its partner.
    static std::vector<Layer> LayersFromSsrcGroups(uint32_t content_ssrc,
                                                   const std::vector<SsrcGroup>& groups);
    // The send codec of a negotiated list: the first, in the list's order, that `factory` can
    // make, with the RTX payload type whose apt names it. False (config unchanged) when the
    // factory makes none of them.
    static bool SetCodec(const std::vector<Codec>& codecs, const VideoEncoderFactory& factory,
                         Config& config);

    // A configuration without layers, encoder factory or transport is a programming error.
    explicit VideoSendStream(Config config);
    ~VideoSendStream() override;
    VideoSendStream(const VideoSendStream&) = delete;
    VideoSendStream& operator=(const VideoSendStream&) = delete;

    // Frames are encoded and packets and reports sent only between Start and Stop. Start asks
    // every layer for a key frame.
    void Start();
    void Stop();
    bool sending() const;

    // The congestion controller's share for this stream, in bits per second; 0 pauses every
    // layer. Applied with the next frame.
    void SetTargetBitrate(uint32_t bitrate_bps);

    // A transformer for one layer's frames (replacing any earlier one); null removes it.
    void SetFrameTransformer(uint32_t ssrc, scoped_refptr<FrameTransformerInterface> transformer);

    // VideoSinkInterface: the next picture. Its timestamp_us is the capture time (0: now); one
    // not later than the frame before, to the millisecond, is dropped.
    void OnFrame(const VideoFrame& frame) override;

    // RTCP from the peer (a compound or a single packet).
    void DeliverRtcp(std::span<const uint8_t> packet);
    Timestamp NextRtcpDeadline() const;
    void OnRtcpTimer(Timestamp now);

    Stats GetStats() const;
    const Config& config() const { return config_; }

private:
    class EncoderCallback;

    // One encoder and the layers it makes: all of them, or one when the codec has no
    // simulcast.
    struct EncoderSlot {
        std::unique_ptr<VideoEncoder> encoder;
        std::unique_ptr<EncoderCallback> callback;
        VideoCodec codec;
        int first_layer = 0;
        scoped_refptr<I420Buffer> scaled;  // the input at this encoder's size, when it differs
    };

    // The encoding side: the encoder queue's (or the encoding caller's) own.
    struct Encoding {
        std::vector<EncoderSlot> slots;
        VideoCodec codec;  // all layers
        int input_width = 0;
        int input_height = 0;
        bool failed = false;  // InitEncode refused this input size
        // The size the encoder takes the input at (FitVideoSendInput), and the input scaled to
        // it when that differs.
        int fitted_width = 0;
        int fitted_height = 0;
        scoped_refptr<I420Buffer> fitted;
        bool warned_enlarged = false;
        bool warned_reduced = false;
        bool warned_layers_left_out = false;
        std::vector<RtpVideoHeaderBuilder> header_builders;
        std::vector<std::optional<Timestamp>> next_layer_frame;  // layers below the stream rate
        std::optional<uint32_t> applied_bitrate_bps;
        // The frame being encoded, for the callbacks.
        uint32_t rtp_timestamp = 0;
        Timestamp capture_time = Timestamp::Zero();
        VideoRotation rotation = kVideoRotation_0;
    };

    // What one layer has sent: the send side's, guarded by send_mutex_.
    struct LayerSender {
        uint32_t ssrc = 0;
        std::optional<RtxSender> rtx;
        std::optional<RtpPacketHistory> history;
        uint16_t next_sequence_number = 0;
        std::optional<RtcpReportGenerator> reports;
        std::optional<VideoRotation> last_rotation;
        std::optional<uint8_t> last_fir_sequence;
        LayerStats stats;
    };

    struct PendingFrame {
        VideoFrame frame;
        Timestamp capture_time;
    };

    void EncodeNext();
    void Encode(const VideoFrame& frame, Timestamp capture_time);
    bool Configure(int width, int height);
    void ApplyRates();
    void OnEncodedImage(int layer, const EncodedImage& image, const CodecSpecificInfo& info);
    void Packetize(int layer, std::span<const uint8_t> payload, const RTPVideoHeader& header,
                   uint32_t rtp_timestamp, Timestamp capture_time);
    RtpPacketToSend PacketTemplate(const LayerSender& layer, uint32_t rtp_timestamp,
                                   std::optional<VideoRotation> rotation) const;
    // Under send_mutex_, so that packets reach the pacer or the transport (and take their
    // transport-wide numbers) in the order they were made.
    void SendLocked(std::vector<RtpPacketSender::Packet> packets);
    int LayerOf(uint32_t ssrc) const;
    void RequestKeyFrame(int layer);

    const Config config_;
    const Environment env_;
    const RtpHeaderExtensionMap extensions_;
    const uint32_t rtp_timestamp_offset_;
    const NtpClock ntp_clock_;

    // Frames waiting for the encoder, key frame requests and the target.
    mutable std::mutex mutex_;
    bool sending_ = false;
    std::optional<PendingFrame> pending_;
    bool encode_posted_ = false;
    std::optional<int64_t> last_capture_ms_;
    bool warned_capture_time_ = false;
    std::vector<bool> key_frame_requests_;
    uint32_t target_bitrate_bps_;
    Stats stats_;

    std::mutex encode_mutex_;
    Encoding encoding_;

    mutable std::mutex send_mutex_;
    std::vector<LayerSender> layers_;

    std::mutex transformer_mutex_;
    std::map<uint32_t, scoped_refptr<FrameTransformerInterface>> transformers_;
    std::map<uint32_t, scoped_refptr<FrameTransformerDelegate>> delegates_;

    // Last: destroyed first, so no encoding task outlives what it uses.
    std::unique_ptr<TaskQueueBase, TaskQueueDeleter> encoder_queue_;
};

}  // namespace webrtc

#endif  // KIT_CALL_VIDEO_SEND_STREAM_H_
