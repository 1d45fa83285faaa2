// Video streams joined by the simulated network, for the stream tests: a send stream on endpoint
// a fed with the moving test picture, receive streams on endpoint b (one per SSRC they are
// bound to) with sinks that record every frame and its PSNR against the picture sent, and the
// RTCP between them, all on the kit's fake clock. The codecs are the library's own factories.
#ifndef KIT_CALL_TESTS_VIDEO_STREAM_TEST_SUPPORT_H_
#define KIT_CALL_TESTS_VIDEO_STREAM_TEST_SUPPORT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kit/base/fake_clock.h"
#include "kit/call/frame_transformer_interface.h"
#include "kit/call/testing/simulated_network.h"
#include "kit/call/transport.h"
#include "kit/call/transport_sequence_number.h"
#include "kit/call/video_receive_stream.h"
#include "kit/call/video_send_stream.h"
#include "kit/rtp/rtp_header_extension_map.h"
#include "kit/video/i420_buffer.h"
#include "kit/video/video_codec_factory.h"

namespace webrtc::test {

inline constexpr int kVp8PayloadType = 96;
inline constexpr int kVp8RtxPayloadType = 97;
inline constexpr int kH264PayloadType = 102;
inline constexpr int kH264RtxPayloadType = 103;
inline constexpr int kVp9PayloadType = 98;
inline constexpr int kVp9RtxPayloadType = 99;
inline constexpr int kAv1PayloadType = 45;
inline constexpr int kAv1RtxPayloadType = 46;
inline constexpr uint32_t kReceiverSsrc = 0x7ec0001;
inline constexpr TimeDelta kFrameInterval = TimeDelta::Micros(33'333);

// The library's encoder and decoder factories (VP8, VP9 and AV1 from the kit, H.264 from the
// OpenH264 and FFmpeg adapters), made once.
VideoEncoderFactory& EncoderFactory();
VideoDecoderFactory& DecoderFactory();

// The test sequence's picture `index` at a size, made once: the sequence runs forwards for
// kSequenceLength pictures and then backwards, so it never cuts (a cut would make some
// encoders send a key frame of their own, which would hide whether the stream asked for one).
inline constexpr int kSequenceLength = 60;
const scoped_refptr<I420Buffer>& TestPicture(int width, int height, int index);

// The negotiated formats the tests use: VP8 (96, RTX 97), VP9 profile 0 (98, RTX 99), AV1 (45,
// RTX 46) and H.264 Constrained Baseline with packetization mode 1 (102, RTX 103).
SdpVideoFormat Vp8Format();
SdpVideoFormat H264Format();
std::vector<VideoReceiveStream::Decoder> TestDecoders();
std::map<int, int> TestRtxPayloadTypes();
// Absolute send time, transport-wide sequence number and video orientation, as the channels
// set them.
std::vector<RtpExtension> VideoTestExtensions();

// Sends whatever a stream sends into one endpoint of the network.
class LinkTransport : public Transport {
public:
    explicit LinkTransport(SimulatedNetwork::Endpoint& endpoint) : endpoint_(endpoint) {}
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override;
    bool SendRtcp(std::span<const uint8_t> packet) override;

    // When set, every packet sent is kept in sent_rtp and sent_rtcp.
    bool keep = false;
    std::vector<std::vector<uint8_t>> sent_rtp;
    std::vector<std::vector<uint8_t>> sent_rtcp;
    std::vector<RtpPacketOptions> rtp_options;
    uint64_t rtp_bytes = 0;
    int rtcp_sent = 0;

private:
    SimulatedNetwork::Endpoint& endpoint_;
};

// The registrations of a test transformer: a callback per SSRC, tried before the general one.
class RegisteringTransformer : public FrameTransformerInterface {
public:
    void RegisterTransformedFrameCallback(
        scoped_refptr<TransformedFrameCallback> callback) override;
    void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback> callback,
                                              uint32_t ssrc) override;
    void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

protected:
    // Null when nothing is registered for the SSRC.
    scoped_refptr<TransformedFrameCallback> CallbackFor(uint32_t ssrc);

private:
    std::mutex mutex_;
    scoped_refptr<TransformedFrameCallback> general_;
    std::map<uint32_t, scoped_refptr<TransformedFrameCallback>> by_ssrc_;
};

struct ReceivedFrame {
    uint32_t rtp_timestamp = 0;
    int64_t timestamp_us = 0;
    int64_t ntp_time_ms = 0;
    Timestamp delivered;
    VideoRotation rotation = kVideoRotation_0;
    int width = 0;
    int height = 0;
    // The picture sent for it (-1 when its capture time is unknown) and the PSNR against it,
    // scaled to the received size.
    int index = -1;
    double psnr = 0;
};

class FrameRecorder : public VideoSinkInterface<VideoFrame> {
public:
    // `sent` maps capture milliseconds (the RTP timestamp / 90, the tests send with offset 0)
    // to the picture's index.
    FrameRecorder(const std::map<int64_t, int>* sent, int source_width, int source_height)
        : sent_(sent), source_width_(source_width), source_height_(source_height) {}
    void OnFrame(const VideoFrame& frame) override;

    std::vector<ReceivedFrame> frames;

private:
    const std::map<int64_t, int>* sent_;
    int source_width_;
    int source_height_;
};

struct VideoLink {
    // The send stream gets the link's transport, sequence numbers and the RTP timestamp offset
    // 0; each receive config the link's RTCP transport and the decoders and RTX payload types
    // of the tests (unless it has its own).
    VideoLink(const LinkConfig& forward, const LinkConfig& backward, uint64_t seed,
              VideoSendStream::Config send_config,
              std::vector<VideoReceiveStream::Config> receive_configs, int width, int height);
    ~VideoLink();

    // Feeds a picture every frame interval from now on, starting at once.
    void StartSource(VideoRotation rotation = kVideoRotation_0);
    void StopSource() { source_running = false; }
    void RunFor(TimeDelta duration) { network.RunFor(duration); }

    ScopedFakeClock clock;
    SimulatedNetwork network;
    LinkTransport to_b;
    LinkTransport to_a;
    RtpHeaderExtensionMap extensions;
    TransportSequenceNumberAllocator transport_sequence_numbers;
    std::unique_ptr<VideoSendStream> send;
    std::vector<std::unique_ptr<VideoReceiveStream>> receives;
    std::vector<std::unique_ptr<FrameRecorder>> sinks;
    // Capture milliseconds to picture index, of every picture handed to the send stream.
    std::map<int64_t, int> sent;
    int width;
    int height;
    bool source_running = false;
    int next_index = 0;
    VideoRotation rotation = kVideoRotation_0;
    // Called on every RTP packet arriving at b, before the receive streams see it; false
    // drops it.
    std::function<bool(const RtpPacketReceived&)> filter;
};

}  // namespace webrtc::test

#endif  // KIT_CALL_TESTS_VIDEO_STREAM_TEST_SUPPORT_H_
