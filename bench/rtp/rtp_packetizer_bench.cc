// VP8 packetizing and depacketizing speed, in packets per second.
//
//   rtp_packetizer_bench write FILE     encodes a 720p VP8 sequence with the kit's encoder and
//                                       writes its frames to FILE (the peer reads the same)
//   rtp_packetizer_bench run FILE [s]   for about s seconds (default 2): every frame through the
//                                       packetizer into RTP packets, each parsed again and fed
//                                       to the frame assembler, which must give the frame back
//
// run.sh runs it beside aiortc_vp8_bench.py on the same frames and prints the ratio.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "encoded_sequence.h"
#include "kit/rtp/rtp_format.h"
#include "kit/rtp/rtp_video_frame_assembler.h"

namespace {

using namespace webrtc;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 90;
constexpr int kKeyFrameEvery = 30;
constexpr size_t kMaxPayload = 1300;  // aiortc's packet payload limit, so both make as many

struct Frame {
    bool key;
    std::vector<uint8_t> bytes;
};

int Write(const char* path) {
    std::set<int> key_frames;
    for (int i = 0; i < kFrames; i += kKeyFrameEvery) key_frames.insert(i);
    const auto frames = test::EncodeMovingPicture(kVideoCodecVP8, kWidth, kHeight, kFrames, 2500, key_frames);
    if (frames.empty()) return 1;
    std::ofstream out(path, std::ios::binary);
    for (const auto& frame : frames) {
        const uint32_t size = static_cast<uint32_t>(frame.image.size());
        out.put(frame.image.IsKey() ? 1 : 0);
        out.write(reinterpret_cast<const char*>(&size), sizeof(size));
        out.write(reinterpret_cast<const char*>(frame.image.data()), size);
    }
    std::printf("wrote %zu frames\n", frames.size());
    return out ? 0 : 1;
}

std::vector<Frame> Read(const char* path) {
    std::vector<Frame> frames;
    std::ifstream in(path, std::ios::binary);
    for (int key; (key = in.get()) != EOF;) {
        uint32_t size = 0;
        in.read(reinterpret_cast<char*>(&size), sizeof(size));
        Frame frame{key == 1, std::vector<uint8_t>(size)};
        in.read(reinterpret_cast<char*>(frame.bytes.data()), size);
        frames.push_back(std::move(frame));
    }
    return frames;
}

int Run(const char* path, double seconds) {
    const std::vector<Frame> frames = Read(path);
    if (frames.empty()) return 1;
    RtpVideoFrameAssembler assembler(kVideoCodecVP8);
    PayloadSizeLimits limits;
    limits.max_payload_len = kMaxPayload;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    int16_t picture_id = 0;
    uint64_t packets = 0;
    uint64_t frames_out = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        for (const Frame& frame : frames) {
            RTPVideoHeader header;
            header.frame_type = frame.key ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
            RTPVideoHeaderVP8 vp8;
            vp8.picture_id = picture_id;
            picture_id = static_cast<int16_t>((picture_id + 1) & 0x7fff);
            header.video_type_header = vp8;
            auto packetizer = RtpPacketizer::Create(kVideoCodecVP8, frame.bytes, limits, header);
            timestamp += 3000;
            while (packetizer->NumPackets() > 0) {
                RtpPacketToSend packet(nullptr);
                packet.SetPayloadType(96);
                packet.SetSequenceNumber(seq++);
                packet.SetTimestamp(timestamp);
                packet.SetSsrc(0x12345678);
                packetizer->NextPacket(&packet);
                RtpPacket received;
                received.Parse(packet.data());
                frames_out += assembler.InsertPacket(received).frames.size();
                ++packets;
            }
        }
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (frames_out * 1000 < packets) return 1;  // the frames must have come out
    std::printf("kit_packets_per_second %.0f (%llu packets, %llu frames)\n", static_cast<double>(packets) / elapsed,
                static_cast<unsigned long long>(packets), static_cast<unsigned long long>(frames_out));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0) return Write(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return Run(argv[2], argc > 3 ? std::atof(argv[3]) : 2.0);
    std::fprintf(stderr, "usage: rtp_packetizer_bench write|run FILE [seconds]\n");
    return 2;
}
