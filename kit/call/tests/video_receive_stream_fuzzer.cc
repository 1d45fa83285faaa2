// The video receive stream fed arbitrary RTP of its SSRC and RTX SSRC and arbitrary RTCP, with
// time passing between: it must never crash, never hand its sink a picture beyond its size
// limit, and keep its memory within bounds (libFuzzer's RSS limit watches that), whatever the
// packets say their pictures are.
//
// Input: a sequence of records. The first byte's low two bits pick the kind:
//   0, 1: an RTP packet; two bytes of length, then the packet. Its version and SSRC are forced
//         to the stream's (bit 2 of the kind byte: the RTX SSRC), and unless bit 3 is set its
//         payload type to one of the stream's (VP8, VP9, H.264, AV1, or their RTX types) picked
//         by the packet's own payload type.
//   2:    time passes: one byte of milliseconds; the stream's timers run meanwhile.
//   3:    an RTCP packet; two bytes of length, then the packet.
// Seeds (tests/fuzz/corpus/video_receive_stream_fuzzer) are real streams, made by
// video_receive_stream_fuzzer_seeds.cc.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>
#include <wrtc/video_factory/video_factory_config.hpp>

#include "kit/base/fake_clock.h"
#include "kit/base/logging.h"
#include "kit/base/time_utils.h"
#include "kit/call/video_receive_stream.h"
#include "kit/video/h264_profile_level_id.h"

namespace {

using namespace webrtc;

constexpr uint32_t kSsrc = 0x1000;
constexpr uint32_t kRtxSsrc = 0x1001;
constexpr int kMaxWidth = 640;
constexpr int kMaxHeight = 480;
constexpr uint8_t kPayloadTypes[] = {96, 98, 102, 45};
constexpr uint8_t kRtxPayloadTypes[] = {97, 99, 103, 46};

class CheckingSink : public VideoSinkInterface<VideoFrame> {
public:
    void OnFrame(const VideoFrame& frame) override {
        if (frame.width() <= 0 || frame.height() <= 0 || frame.width() > kMaxWidth ||
            frame.height() > kMaxHeight) {
            std::abort();
        }
    }
};

class NullTransport : public Transport {
public:
    bool SendRtp(std::span<const uint8_t>, const RtpPacketOptions&) override { return true; }
    bool SendRtcp(std::span<const uint8_t> packet) override {
        if (packet.empty()) std::abort();
        return true;
    }
};

struct Codecs {
    Codecs() {
        LogMessage::LogToDebug(LS_NONE);
        wrtc::video_factory::VideoFactoryConfig config;
        decoders = config.create_video_decoder_factory();
        decoders->GetSupportedFormats();
    }
    std::unique_ptr<VideoDecoderFactory> decoders;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Codecs* codecs = new Codecs();
    ScopedFakeClock clock;
    clock.AdvanceTime(TimeDelta::Seconds(1));
    VideoReceiveStream::Config config;
    config.remote_ssrc = kSsrc;
    config.rtx_ssrc = kRtxSsrc;
    config.local_ssrc = 1;
    config.decoders = {{96, SdpVideoFormat("VP8")},
                       {98, SdpVideoFormat("VP9")},
                       {102, CreateH264Format(H264Profile::kProfileConstrainedBaseline,
                                              H264Level::kLevel3_1, "1", false)},
                       {45, SdpVideoFormat("AV1")}};
    for (size_t i = 0; i < std::size(kPayloadTypes); ++i) {
        config.rtx_associated_payload_types[kRtxPayloadTypes[i]] = kPayloadTypes[i];
    }
    config.decoder_factory = codecs->decoders.get();
    NullTransport transport;
    config.rtcp_send_transport = &transport;
    config.transport_cc = true;
    config.rtcp_reduced_size = false;
    config.max_width = kMaxWidth;
    config.max_height = kMaxHeight;
    config.max_pending_frames = 30;
    RtpHeaderExtensionMap extensions({{RtpExtension::kAbsSendTimeUri, 2},
                                      {RtpExtension::kTransportSequenceNumberUri, 3},
                                      {RtpExtension::kVideoRotationUri, 13}});
    VideoReceiveStream stream(config);
    CheckingSink sink;
    stream.SetSink(&sink);
    const auto run_timers = [&] {
        // Bounded: each call moves the deadline on.
        for (int i = 0; i < 100 && CurrentTime() >= stream.NextDeadline(); ++i) {
            stream.OnTimeout(CurrentTime());
        }
    };

    size_t at = 0;
    while (at < size) {
        const uint8_t kind_byte = data[at++];
        const uint8_t kind = kind_byte & 3;
        if (kind == 2) {
            if (at >= size) break;
            clock.AdvanceTime(TimeDelta::Millis(data[at++]));
            run_timers();
            continue;
        }
        if (at + 2 > size) break;
        size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        length = std::min(length, size - at);
        std::vector<uint8_t> packet(data + at, data + at + length);
        at += length;
        if (kind == 3) {
            stream.DeliverRtcp(packet);
            continue;
        }
        if (packet.size() < 12) continue;
        const bool rtx = kind_byte & 4;
        packet[0] = static_cast<uint8_t>((packet[0] & 0x3f) | 0x80);
        if (!(kind_byte & 8)) {
            const uint8_t index = (packet[1] & 0x7f) % std::size(kPayloadTypes);
            const uint8_t type = rtx ? kRtxPayloadTypes[index] : kPayloadTypes[index];
            packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | type);
        }
        const uint32_t ssrc = rtx ? kRtxSsrc : kSsrc;
        for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        RtpPacketReceived parsed(&extensions, CurrentTime());
        if (parsed.Parse(packet.data(), packet.size())) stream.OnRtpPacket(parsed);
        run_timers();
    }
    // Whatever waits is decoded.
    clock.AdvanceTime(TimeDelta::Seconds(1));
    run_timers();
    stream.SetSink(nullptr);
    return 0;
}
