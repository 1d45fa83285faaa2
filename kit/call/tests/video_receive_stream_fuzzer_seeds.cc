// Writes the seeds of video_receive_stream_fuzzer: real streams of the kit's send stream in the
// fuzzer's record format, each a second of 160x90 at 30 fps.
//   vp8_clean       VP8, every packet in order;
//   h264_repaired   H.264, one packet held back and sent again as RTX after a NACK;
//   vp8_rotated     VP8 turned by 90 degrees, with the sender's reports between the frames.
//
//   video_receive_stream_fuzzer_seeds <directory>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kit/base/fake_clock.h"
#include "kit/base/time_utils.h"
#include "kit/call/tests/video_stream_test_support.h"
#include "kit/rtp/rtcp_feedback.h"

namespace {

using namespace webrtc;
using namespace webrtc::test;

constexpr uint32_t kSsrc = 0x1000;
// Both SSRCs equal the fuzzer's own, so the SSRC it forces into each packet leaves these streams
// unchanged.
constexpr uint32_t kRtxSsrc = 0x1001;

// Stands in for the network: what the send stream hands over becomes records in `bytes`, in
// sending order, with the waits between them.
class Recorder : public Transport {
public:
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions&) override {
        // Kind 0, or 4 (RTX SSRC); bit 3: the payload type as it is.
        const bool rtx = packet.size() >= 12 && (uint32_t{packet[8]} << 24 | packet[9] << 16 |
                                                 packet[10] << 8 | packet[11]) == kRtxSsrc;
        // Holds back one media packet, then disarms itself. Returning true reports it as sent, so
        // the stream carries on while the recording has a gap; RTX packets pass and leave the hold
        // armed.
        if (hold_next && !rtx) {
            hold_next = false;
            held.assign(packet.begin(), packet.end());
            return true;
        }
        // Media gets 8 and RTX 12; the low two bits of both are 0, which the fuzzer reads as RTP.
        Append(static_cast<uint8_t>((rtx ? 4 : 0) | 8), packet);
        return true;
    }
    bool SendRtcp(std::span<const uint8_t> packet) override {
        Append(3, packet);
        return true;
    }
    // The length goes high byte first, as the fuzzer reads it: 300 bytes become 1, 44. Two bytes
    // hold at most 65535.
    void Append(uint8_t kind, std::span<const uint8_t> packet) {
        bytes.push_back(kind);
        bytes.push_back(static_cast<uint8_t>(packet.size() >> 8));
        bytes.push_back(static_cast<uint8_t>(packet.size()));
        bytes.insert(bytes.end(), packet.begin(), packet.end());
    }
    // One byte holds the wait, so `ms` must stay within 0 to 255; 300 would be recorded as 44.
    void Wait(int ms) {
        bytes.push_back(2);
        bytes.push_back(static_cast<uint8_t>(ms));
    }

    std::vector<uint8_t> bytes;
    bool hold_next = false;
    std::vector<uint8_t> held;
};

std::vector<uint8_t> Seed(bool h264, bool repair, VideoRotation rotation) {
    ScopedFakeClock clock;
    clock.AdvanceTime(TimeDelta::Seconds(1));
    // Declared before the stream, which keeps a pointer to it, so that it is destroyed after the
    // stream.
    Recorder recorder;
    VideoSendStream::Config config;
    config.layers = {{kSsrc, kRtxSsrc}};
    config.format = h264 ? H264Format() : Vp8Format();
    // These must match the fuzzer's payload type tables, because the records tell it to leave the
    // payload type alone.
    config.payload_type = h264 ? 102 : 96;
    config.rtx_payload_type = h264 ? 103 : 97;
    config.extensions = VideoTestExtensions();
    config.encoder_factory = &EncoderFactory();
    config.transport = &recorder;
    config.rtcp_random_seed = 1;
    VideoSendStream stream(config);
    stream.SetTargetBitrate(200'000);
    stream.Start();
    for (int i = 0; i < 30; ++i) {
        if (repair && i == 5) recorder.hold_next = true;
        stream.OnFrame(VideoFrame::Builder()
                           .set_video_frame_buffer(TestPicture(160, 90, i))
                           .set_timestamp_us(CurrentTime().us())
                           .set_rotation(rotation)
                           .build());
        // Two frames after the hold, a NACK names the held packet by the sequence number in bytes
        // 2 and 3 of its RTP header. The answer goes through the recorder as an RTX record, later
        // than the packet's own place.
        if (repair && i == 7 && !recorder.held.empty()) {
            rtcp::Nack nack;
            nack.SetSenderSsrc(1);
            nack.SetMediaSsrc(kSsrc);
            nack.SetPacketIds({static_cast<uint16_t>(recorder.held[2] << 8 | recorder.held[3])});
            stream.DeliverRtcp(nack.Build());
        }
        if (CurrentTime() >= stream.NextRtcpDeadline()) stream.OnRtcpTimer(CurrentTime());
        // The recorded wait and the clock step must stay equal, or the replay's timing would drift
        // from the stream's RTP timestamps. Thirty steps of 33 ms make 990 ms.
        recorder.Wait(33);
        clock.AdvanceTime(TimeDelta::Millis(33));
    }
    return recorder.bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } seeds[] = {{"vp8_clean", Seed(false, false, kVideoRotation_0)},
                 {"h264_repaired", Seed(true, true, kVideoRotation_0)},
                 {"vp8_rotated", Seed(false, false, kVideoRotation_90)}};
    for (const auto& seed : seeds) {
        // The directory must already exist, as ofstream creates only the file; a seed of the same
        // name is overwritten. Binary mode keeps bytes that look like line ends as they are.
        std::ofstream out(directory + "/" + seed.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                  static_cast<std::streamsize>(seed.bytes.size()));
        std::printf("%s: %zu bytes\n", seed.name, seed.bytes.size());
    }
    return 0;
}
