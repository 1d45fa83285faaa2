// The audio receive stream fed arbitrary RTP of its SSRC and arbitrary RTCP, with playout pulls
// between: it must never crash, and every pull must give exactly one 10 ms frame.
//
// Input: a sequence of records. The first byte's low two bits pick the kind:
//   0, 1: an RTP packet; two bytes of length, then the packet. Its version, SSRC and payload
//         type are forced to the stream's, everything else is as given.
//   2:    time passes: one byte of milliseconds; the device pulls every 10 ms meanwhile.
//   3:    an RTCP packet; two bytes of length, then the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/audio/audio_frame.h"
#include "kit/base/fake_clock.h"
#include "kit/base/time_utils.h"
#include "kit/call/audio_receive_stream.h"

namespace {

constexpr uint32_t kSsrc = 0x1234abcd;
constexpr uint8_t kPayloadType = 111;

class Counting : public webrtc::AudioSinkInterface {
public:
    void OnData(const Data& audio) override {
        if (audio.samples_per_channel != 480 || audio.sample_rate != 48000) std::abort();
        ++frames;
    }
    int frames = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    webrtc::ScopedFakeClock clock;
    webrtc::AudioReceiveStream::Config config;
    config.remote_ssrc = kSsrc;
    config.payload_type = kPayloadType;
    config.jitter_buffer_min_delay_ms = 50;
    config.jitter_buffer_fast_accelerate = true;
    config.jitter_buffer_max_packets = 50;
    webrtc::AudioReceiveStream stream(config);
    Counting sink;
    stream.SetSink(&sink);
    webrtc::AudioFrame frame;
    int pulls = 0;
    int64_t next_pull_ms = 0;
    auto pull_until_now = [&] {
        while (next_pull_ms <= webrtc::TimeMillis()) {
            stream.GetAudioFrameWithInfo(48000, &frame);
            if (frame.samples_per_channel_ != 480 || frame.sample_rate_hz_ != 48000) std::abort();
            ++pulls;
            next_pull_ms += 10;
        }
    };

    size_t at = 0;
    while (at < size) {
        const uint8_t kind = data[at++] & 3;
        if (kind == 2) {
            if (at >= size) break;
            clock.AdvanceTime(webrtc::TimeDelta::Millis(data[at++]));
            pull_until_now();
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
        packet[0] = static_cast<uint8_t>((packet[0] & 0x3f) | 0x80);
        packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | kPayloadType);
        packet[8] = kSsrc >> 24;
        packet[9] = (kSsrc >> 16) & 0xff;
        packet[10] = (kSsrc >> 8) & 0xff;
        packet[11] = kSsrc & 0xff;
        webrtc::RtpPacketReceived parsed(nullptr, webrtc::CurrentTime());
        if (parsed.Parse(packet.data(), packet.size())) stream.OnRtpPacket(parsed);
    }
    clock.AdvanceTime(webrtc::TimeDelta::Millis(30));
    pull_until_now();
    if (sink.frames != pulls) std::abort();
    return 0;
}
