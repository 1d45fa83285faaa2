// One incoming video stream (its main SSRC and the RTX SSRC that repairs it): RTP in, decoded
// frames out to a sink.
//
//   RTP (RTX unwrapped) -> receive statistics, NACK, transport-wide feedback -> packet buffer
//   and depacketizer (frames in order; nothing until a key frame) -> frame transformer, if any
//   -> decode queue, each frame at its render time -> decoder -> sink
//
// A frame's render time follows its RTP timestamp: the capture clock mapped onto the local one
// by the smallest delay seen over the last two seconds, plus the render delay, so frames that
// come late by less than the render delay still leave at an even pace (and never before the
// frame ahead of them). The sink gets the frame with that render time in timestamp_us, the
// RTP timestamp, the rotation of the last orientation extension at or before the frame, and
// the capture time in NTP milliseconds once a sender report maps the RTP clock.
//
// It asks for a key frame (PLI, one per 2 RTT, within 300 ms to 1 s, while none arrives) when
// the stream cannot go on without one: no key frame yet, a NACK given up, a hole in the packets
// that nothing will fill (NACK is off, or never saw it missing: the stream started from a key
// frame older than the first packets it got), a frame lost in the transformer, a decoder error,
// a picture above the size limit. It sends receiver reports, NACK and, when asked,
// transport-wide feedback from OnTimeout, through rtcp_send_transport.
//
// Threads: OnRtpPacket, DeliverRtcp, OnTimeout and the setters from any one thread at a time;
// decoding and the sink on the decode thread (or in OnTimeout without a task queue factory); a
// key frame request after a decoder error is sent from the decode thread. The stream guards
// itself.
#ifndef KIT_CALL_VIDEO_RECEIVE_STREAM_H_
#define KIT_CALL_VIDEO_RECEIVE_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <deque>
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
#include "kit/call/transport.h"
#include "kit/media_base/codec.h"
#include "kit/rtp/nack_generator.h"
#include "kit/rtp/rtcp_receive_statistics.h"
#include "kit/rtp/rtcp_report_generator.h"
#include "kit/rtp/rtcp_transport_feedback_generator.h"
#include "kit/rtp/rtp_packet_received.h"
#include "kit/rtp/rtp_video_frame_assembler.h"
#include "kit/rtp/rtx.h"
#include "kit/rtp/sequence_number_unwrapper.h"
#include "kit/video/sdp_video_format.h"
#include "kit/video/video_codec_factory.h"
#include "kit/video/video_decoder.h"
#include "kit/video/video_frame.h"
#include "kit/video/video_rotation.h"
#include "kit/video/video_sink_interface.h"

namespace webrtc {

class VideoReceiveStream {
public:
    struct Decoder {
        int payload_type = 0;
        SdpVideoFormat format;
    };

    struct Config {
        uint32_t remote_ssrc = 0;
        // The FID partner of remote_ssrc.
        std::optional<uint32_t> rtx_ssrc;
        // The SSRC the stream's RTCP is sent from.
        uint32_t local_ssrc = 0;
        std::string cname;
        std::vector<Decoder> decoders;
        // Each RTX payload type's media payload type (its apt).
        std::map<int, int> rtx_associated_payload_types;
        VideoDecoderFactory* decoder_factory = nullptr;
        // Receiver reports and feedback go out here; none: the stream sends no RTCP.
        Transport* rtcp_send_transport = nullptr;
        bool nack = true;
        // A hole is asked for only once it has stayed open this long: the packets of a frame
        // leave together and a path may shuffle them a little.
        TimeDelta nack_reorder_delay = TimeDelta::Millis(10);
        // Asks for one hole, one round trip apart; a hole still open a round trip after the
        // last ask is given up and a key frame asked for. Three rounds mend all but about one
        // hole in 150 at 10 % loss each way, and hold the picture up for about three round
        // trips at most.
        int nack_max_retries = 3;
        // Reports the arrival of every packet with a transport-wide sequence number.
        bool transport_cc = false;
        // Feedback (NACK, PLI) may go alone; otherwise each leads with a receiver report.
        bool rtcp_reduced_size = true;
        TimeDelta render_delay = TimeDelta::Millis(30);
        // Pictures larger than this are not decoded (nor passed on).
        int max_width = 3840;
        int max_height = 2160;
        // Frames waiting for their render time, at most; beyond it the stream starts again
        // from a key frame.
        size_t max_pending_frames = 60;
        int number_of_cores = 1;
        // Makes the decode thread; none: frames are decoded in OnTimeout.
        TaskQueueFactory* task_queue_factory = nullptr;
        std::optional<Environment> env;
        // For tests: fixes the RTCP interval's randomization.
        std::optional<uint32_t> rtcp_random_seed;
    };

    struct Stats {
        int64_t packets_received = 0;  // media packets, recovered ones included
        int64_t packets_lost = 0;
        uint64_t packets_ignored = 0;  // another SSRC, an unknown payload type, RTX padding
        uint64_t rtx_packets = 0;
        uint64_t packets_recovered = 0;  // media packets that came by RTX
        uint64_t nacks_sent = 0;         // sequence numbers asked for
        uint64_t plis_sent = 0;
        uint64_t frames_assembled = 0;
        uint64_t key_frames_assembled = 0;
        uint64_t frames_decoded = 0;
        uint64_t frames_dropped = 0;  // assembled but not decoded
        uint64_t decode_errors = 0;
        int width = 0;  // of the last frame decoded
        int height = 0;
        uint32_t jitter_rtp = 0;
        bool waiting_for_key_frame = true;
        // Packets held for frames not yet whole, and the first one missing before a held one.
        size_t packets_buffered = 0;
        std::optional<uint16_t> first_missing;
    };

    // The decoders and RTX payload types of a negotiated codec list: each media codec the
    // factory (when given) supports, and each "rtx" codec whose apt names one of them.
    static void SetCodecs(const std::vector<Codec>& codecs, const VideoDecoderFactory* factory,
                          Config& config);

    // A configuration without a decoder factory is a programming error. One without its remote
    // SSRC (0, which SSRC groups without a usable stream give) makes a stream that takes no
    // packet.
    explicit VideoReceiveStream(Config config);
    ~VideoReceiveStream();
    VideoReceiveStream(const VideoReceiveStream&) = delete;
    VideoReceiveStream& operator=(const VideoReceiveStream&) = delete;

    // A parsed packet of the main or the RTX SSRC; its arrival time, when set, is when it came.
    void OnRtpPacket(const RtpPacketReceived& packet);
    // RTCP from the peer: its sender reports give LSR and DLSR and the RTP clock's NTP time.
    void DeliverRtcp(std::span<const uint8_t> packet);
    // When OnTimeout next has something to do.
    Timestamp NextDeadline() const;
    // Reports, NACK retries, feedback, a key frame request waiting for its turn, and (without
    // a decode thread) the frames due.
    void OnTimeout(Timestamp now);

    // Replacing the sink waits for a frame in progress: a sink is never called after it was
    // replaced.
    void SetSink(VideoSinkInterface<VideoFrame>* sink);
    // A transformer for the frames on their way to the decoder; null removes it.
    void SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer);
    // The round-trip time, for NACK and key frame request pacing (RTCP alone gives the
    // receiver none).
    void SetRtt(TimeDelta rtt);
    // Asks the sender for a key frame now (rate-limited like the stream's own requests).
    void RequestKeyFrame();

    Stats GetStats() const;
    const Config& config() const { return config_; }

private:
    class DecodeCallback;
    class IncomingFrame;

    // A frame from the assembler, with what the stream adds to it.
    struct Frame {
        RtpVideoFrameAssembler::AssembledFrame assembled;
        uint64_t id = 0;
        VideoRotation rotation = kVideoRotation_0;
        Timestamp completed = Timestamp::Zero();
    };

    struct PendingDecode {
        EncodedImage image;
        int payload_type = 0;
        VideoRotation rotation = kVideoRotation_0;
        Timestamp render_time = Timestamp::Zero();
        std::optional<int64_t> ntp_time_ms;
    };

    struct Timing {
        RtpTimestampUnwrapper unwrapper;
        // (arrival, arrival - RTP time) of the frames of the last two seconds that may yet be
        // the smallest: oldest first, offsets rising.
        std::deque<std::pair<Timestamp, TimeDelta>> offsets;
        Timestamp last_render = Timestamp::MinusInfinity();
    };

    struct SenderClock {
        uint32_t rtp_timestamp = 0;
        int64_t ntp_ms = 0;
    };

    void Schedule(Frame frame);
    Timestamp RenderTimeLocked(uint32_t rtp_timestamp, Timestamp now);
    void DecodeDue(Timestamp now);
    void Decode(PendingDecode& frame);
    void OnDecoded(VideoFrame& frame);
    VideoDecoder* DecoderFor(int payload_type, const EncodedImage& image);
    // Follows the packet the assembler waits for; true when nothing will bring it.
    bool HoleUnfilledLocked(Timestamp now);
    std::optional<Timestamp> HoleDeadlineLocked() const;
    // Marks a key frame as needed; true when a PLI should go out now.
    bool WantKeyFrameLocked(Timestamp now);
    TimeDelta PliIntervalLocked() const;
    std::vector<uint8_t> BuildFeedbackLocked(const rtcp::RtcpPacket& packet, Timestamp now);
    std::vector<uint8_t> BuildPliLocked(Timestamp now);
    std::vector<std::vector<uint8_t>> BuildNacksLocked(const std::vector<uint16_t>& ids,
                                                       Timestamp now);
    void SendRtcp(const std::vector<std::vector<uint8_t>>& packets);

    const Config config_;
    const Environment env_;
    std::optional<RtxReceiver> rtx_receiver_;

    mutable std::mutex mutex_;
    ReceiveStatistics statistics_;
    RtcpReportGenerator reports_;
    std::optional<NackGenerator> nack_;
    std::optional<TransportFeedbackGenerator> feedback_;
    std::unique_ptr<RtpVideoFrameAssembler> assembler_;
    VideoCodecType assembler_codec_ = kVideoCodecGeneric;
    RtpTimestampUnwrapper rotation_unwrapper_;
    std::map<int64_t, VideoRotation> rotations_;
    uint64_t next_frame_id_ = 0;
    std::optional<uint64_t> last_scheduled_id_;
    // Why the frames before the next key frame cannot be decoded: one was lost (a key frame
    // is asked for), or one was too large (another key frame would be too).
    enum class Gap { kNone, kLost, kTooLarge };
    Gap gap_ = Gap::kNone;
    bool oversize_warned_ = false;
    Timing timing_;
    std::deque<PendingDecode> pending_;
    std::optional<SenderClock> sender_clock_;
    TimeDelta rtt_ = TimeDelta::Millis(100);
    bool key_frame_wanted_ = false;
    Timestamp last_pli_ = Timestamp::MinusInfinity();
    std::optional<Timestamp> key_frame_wait_since_;
    // The packet the next frame waits for, since when, and whether a key frame was asked for
    // in its place.
    struct Hole {
        uint16_t seq = 0;
        Timestamp since = Timestamp::Zero();
        bool given_up = false;
    };
    std::optional<Hole> hole_;
    Stats stats_;

    std::mutex transformer_mutex_;
    scoped_refptr<FrameTransformerInterface> transformer_;
    scoped_refptr<FrameTransformerDelegate> delegate_;

    // The decoders, on the decode thread (or OnTimeout's caller).
    std::mutex decode_mutex_;
    std::map<int, std::unique_ptr<VideoDecoder>> decoders_;
    std::unique_ptr<DecodeCallback> decode_callback_;
    bool decoder_needs_key_frame_ = false;
    const PendingDecode* decoding_ = nullptr;

    std::mutex sink_mutex_;
    VideoSinkInterface<VideoFrame>* sink_ = nullptr;

    // Last: destroyed first, so no decoding task outlives what it uses.
    std::unique_ptr<TaskQueueBase, TaskQueueDeleter> decode_queue_;
};

}  // namespace webrtc

#endif  // KIT_CALL_VIDEO_RECEIVE_STREAM_H_
