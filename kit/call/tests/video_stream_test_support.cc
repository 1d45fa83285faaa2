/*
 * Builds the fixtures the stream tests share: formats, pictures, transports, a transformer's
 * callback table and a two-ended link. VideoLink points a send stream at endpoint a and the
 * receive streams at endpoint b, and a periodic task feeds it pictures. The capture millisecond
 * and picture index of each frame go into `sent`, where FrameRecorder looks up a decoded frame to
 * compute its PSNR against the right source. Timers and RTCP run from the simulated network's own
 * callbacks, so nothing moves until the test runs the network.
 */
#include "kit/call/tests/video_stream_test_support.h"

#include <mutex>
#include <utility>
#include <wrtc/video_factory/video_factory_config.hpp>

#include "gtest/gtest.h"
#include "kit/rtp/rtp_utils.h"
#include "kit/video/h264_profile_level_id.h"
#include "test_sequence.h"

namespace webrtc::test {

namespace {

struct Factories {
    Factories() {
        wrtc::video_factory::VideoFactoryConfig config;
        encoders = config.create_video_encoder_factory();
        decoders = config.create_video_decoder_factory();
        // Fills the formats the factories create codecs from.
        encoders->GetSupportedFormats();
        decoders->GetSupportedFormats();
    }
    std::unique_ptr<VideoEncoderFactory> encoders;
    std::unique_ptr<VideoDecoderFactory> decoders;
};

// Created on first use and deliberately never deleted, so the references handed out stay valid
// until the process ends, even for code running in static destructors.
Factories& TheFactories() {
    static Factories* factories = new Factories();
    return *factories;
}

}  // namespace

VideoEncoderFactory& EncoderFactory() {
    return *TheFactories().encoders;
}
VideoDecoderFactory& DecoderFactory() {
    return *TheFactories().decoders;
}

// Folds the index into a back-and-forth walk: with 60 pictures, index 59 and 60 both give picture
// 59, 119 and 120 both give picture 0. The index must not be negative, as % would keep the sign.
// The returned reference stays valid because map nodes do not move and entries are not erased.
const scoped_refptr<I420Buffer>& TestPicture(int width, int height, int index) {
    static std::mutex mutex;
    static auto* pictures = new std::map<std::tuple<int, int, int>, scoped_refptr<I420Buffer>>();
    const int in_period = index % (2 * kSequenceLength);
    const int frame = in_period < kSequenceLength ? in_period : 2 * kSequenceLength - 1 - in_period;
    std::lock_guard<std::mutex> lock(mutex);
    // The lookup inserts a null entry for a new key. Filling it under the same lock means a second
    // thread asking for that picture waits for it instead of making it again.
    scoped_refptr<I420Buffer>& picture = (*pictures)[{width, height, frame}];
    if (!picture) picture = MovingPicture(width, height, frame);
    return picture;
}

SdpVideoFormat Vp8Format() {
    return SdpVideoFormat("VP8");
}

SdpVideoFormat H264Format() {
    return CreateH264Format(H264Profile::kProfileConstrainedBaseline, H264Level::kLevel3_1, "1",
                            false);
}

std::vector<VideoReceiveStream::Decoder> TestDecoders() {
    return {{kVp8PayloadType, Vp8Format()},
            {kVp9PayloadType, SdpVideoFormat("VP9", {{"profile-id", "0"}})},
            {kAv1PayloadType, SdpVideoFormat("AV1")},
            {kH264PayloadType, H264Format()}};
}

std::map<int, int> TestRtxPayloadTypes() {
    return {{kVp8RtxPayloadType, kVp8PayloadType},
            {kVp9RtxPayloadType, kVp9PayloadType},
            {kAv1RtxPayloadType, kAv1PayloadType},
            {kH264RtxPayloadType, kH264PayloadType}};
}

std::vector<RtpExtension> VideoTestExtensions() {
    return {{RtpExtension::kAbsSendTimeUri, 2},
            {RtpExtension::kTransportSequenceNumberUri, 3},
            {RtpExtension::kVideoRotationUri, 13}};
}

// Options and byte counts are recorded for every packet, while the bytes themselves are copied
// only when `keep` is set. The network takes a copy of its own, so the caller's span need not
// outlive the call.
bool LinkTransport::SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) {
    rtp_options.push_back(options);
    rtp_bytes += packet.size();
    if (keep) sent_rtp.emplace_back(packet.begin(), packet.end());
    endpoint_.Send({packet.begin(), packet.end()});
    return true;
}

bool LinkTransport::SendRtcp(std::span<const uint8_t> packet) {
    ++rtcp_sent;
    if (keep) sent_rtcp.emplace_back(packet.begin(), packet.end());
    endpoint_.Send({packet.begin(), packet.end()});
    return true;
}

void RegisteringTransformer::RegisterTransformedFrameCallback(
    scoped_refptr<TransformedFrameCallback> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    general_ = std::move(callback);
}

void RegisteringTransformer::RegisterTransformedFrameSinkCallback(
    scoped_refptr<TransformedFrameCallback> callback, uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Registering again for the same SSRC replaces the earlier callback.
    by_ssrc_[ssrc] = std::move(callback);
}

void RegisteringTransformer::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    by_ssrc_.erase(ssrc);
}

// Returns a counted reference, so the callback can be used after the lock is released even if it
// is unregistered meanwhile.
scoped_refptr<TransformedFrameCallback> RegisteringTransformer::CallbackFor(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = by_ssrc_.find(ssrc); it != by_ssrc_.end()) return it->second;
    return general_;
}

void FrameRecorder::OnFrame(const VideoFrame& frame) {
    ReceivedFrame received;
    received.rtp_timestamp = frame.rtp_timestamp();
    received.timestamp_us = frame.timestamp_us();
    received.ntp_time_ms = frame.ntp_time_ms();
    received.delivered = CurrentTime();
    received.rotation = frame.rotation();
    received.width = frame.width();
    received.height = frame.height();
    // RTP video time runs at 90 ticks per millisecond, so with offset 0 timestamp 90000 finds the
    // picture captured at 1000 ms. A frame with no entry keeps index -1 and PSNR 0.
    if (auto it = sent_->find(frame.rtp_timestamp() / 90); it != sent_->end()) {
        received.index = it->second;
        const scoped_refptr<I420BufferInterface> decoded = frame.video_frame_buffer()->ToI420();
        const scoped_refptr<I420Buffer>& source =
            TestPicture(source_width_, source_height_, received.index);
        if (decoded->width() == source->width() && decoded->height() == source->height()) {
            received.psnr = I420Psnr(*source, *decoded);
        } else {
            // A sender may have encoded at a reduced size. The source is brought to the decoded
            // size, since PSNR needs two pictures of equal dimensions.
            scoped_refptr<I420Buffer> scaled =
                I420Buffer::Create(decoded->width(), decoded->height());
            scaled->ScaleFrom(*source);
            received.psnr = I420Psnr(*scaled, *decoded);
        }
    }
    frames.push_back(received);
}

// The clock is the first member, so the fake time is in place before the network and the streams
// are built. The extension map is taken from the send config before the body moves that config
// away.
VideoLink::VideoLink(const LinkConfig& forward, const LinkConfig& backward, uint64_t seed,
                     VideoSendStream::Config send_config,
                     std::vector<VideoReceiveStream::Config> receive_configs, int width, int height)
    : network(clock, forward, backward, seed),
      to_b(network.a()),
      to_a(network.b()),
      extensions(send_config.extensions),
      width(width),
      height(height) {
    send_config.transport = &to_b;
    send_config.transport_sequence_numbers = &transport_sequence_numbers;
    send_config.rtp_timestamp_offset = 0;
    send_config.rtcp_random_seed = 1;
    if (send_config.encoder_factory == nullptr) send_config.encoder_factory = &EncoderFactory();
    send = std::make_unique<VideoSendStream>(std::move(send_config));
    // The send stream has seed 1 and the receive streams 2, 3 and so on, which keeps their RTCP
    // timing repeatable from run to run but not identical to each other.
    uint32_t seed_for_rtcp = 2;
    for (VideoReceiveStream::Config& config : receive_configs) {
        if (config.decoders.empty()) config.decoders = TestDecoders();
        if (config.rtx_associated_payload_types.empty()) {
            config.rtx_associated_payload_types = TestRtxPayloadTypes();
        }
        if (config.decoder_factory == nullptr) config.decoder_factory = &DecoderFactory();
        if (config.local_ssrc == 0) config.local_ssrc = kReceiverSsrc;
        config.rtcp_send_transport = &to_a;
        config.rtcp_random_seed = seed_for_rtcp++;
        receives.push_back(std::make_unique<VideoReceiveStream>(std::move(config)));
        sinks.push_back(std::make_unique<FrameRecorder>(&sent, width, height));
        receives.back()->SetSink(sinks.back().get());
    }
    network.b().SetReceiver([this](std::vector<uint8_t> packet, Timestamp arrival) {
        if (IsRtcpPacket(packet.data(), packet.size())) {
            // RTCP goes to every receive stream; each one picks out what concerns its own SSRC.
            // RTP below is matched to a stream by media or RTX SSRC, and an unset RTX SSRC matches
            // nothing.
            for (auto& receive : receives) receive->DeliverRtcp(packet);
            return;
        }
        RtpPacketReceived parsed(&extensions, arrival);
        if (!parsed.Parse(packet.data(), packet.size())) return;
        if (filter && !filter(parsed)) return;
        for (auto& receive : receives) {
            const VideoReceiveStream::Config& config = receive->config();
            if (parsed.Ssrc() == config.remote_ssrc || parsed.Ssrc() == config.rtx_ssrc) {
                receive->OnRtpPacket(parsed);
            }
        }
    });
    network.a().SetReceiver([this](std::vector<uint8_t> packet, Timestamp) {
        // Only RTCP is expected back at the sending end; other packets arriving here are ignored.
        if (IsRtcpPacket(packet.data(), packet.size())) send->DeliverRtcp(packet);
    });
    // Timers, looked at every millisecond.
    network.AddPeriodic(TimeDelta::Millis(1), [this] {
        const Timestamp now = network.Now();
        // Deadlines are asked for afresh on each tick, because a packet handled since the last one
        // may have moved them.
        if (now >= send->NextRtcpDeadline()) send->OnRtcpTimer(now);
        for (auto& receive : receives) {
            if (now >= receive->NextDeadline()) receive->OnTimeout(now);
        }
    });
}

// The sinks are declared after the receive streams and so are destroyed before them. Detaching
// them first keeps a stream from holding a pointer to a recorder that is gone.
VideoLink::~VideoLink() {
    for (auto& receive : receives) receive->SetSink(nullptr);
}

// While the source is already running, a call changes only the rotation of the frames that follow.
void VideoLink::StartSource(VideoRotation frame_rotation) {
    rotation = frame_rotation;
    if (source_running) return;
    source_running = true;
    network.AddPeriodic(kFrameInterval, [this] {
        if (!source_running) return;
        const Timestamp now = network.Now();
        const int index = next_index++;
        // The entry is made before the frame is handed over, so the recorder can find it however
        // soon the frame comes back. A capture at 33333 us is stored under 33, the value the
        // recorder gets from the RTP timestamp.
        sent[now.us() / 1000] = index;
        send->OnFrame(VideoFrame::Builder()
                          .set_video_frame_buffer(TestPicture(width, height, index))
                          .set_timestamp_us(now.us())
                          .set_rotation(rotation)
                          .build());
    });
}

}  // namespace webrtc::test
