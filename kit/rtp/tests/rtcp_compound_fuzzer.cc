// Parses arbitrary bytes as a compound RTCP packet. Every packet the parser hands over must build
// back into bytes of the length it announces, which parse again into a packet that builds into
// the very same bytes; transport feedback must also read back status for status.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/rtp/rtcp_compound.h"

namespace {

using webrtc::rtcp::Packet;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

std::vector<uint8_t> Build(const Packet& packet) {
    return std::visit(
        [](const webrtc::rtcp::RtcpPacket& p) {
            std::vector<uint8_t> bytes = p.Build();
            Check(bytes.size() == p.BlockLength() && bytes.size() % 4 == 0 &&
                  bytes.size() <= webrtc::rtcp::RtcpPacket::kMaxPacketSize);
            return bytes;
        },
        packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Packet> packets;
    webrtc::rtcp::CompoundParseStats stats;
    const bool valid = webrtc::rtcp::ParseCompoundPacket(
        {data, size}, [&](const Packet& p) { packets.push_back(p); }, &stats);
    Check(valid || packets.empty());
    Check(stats.parsed == packets.size());
    for (const Packet& packet : packets) {
        const std::vector<uint8_t> first = Build(packet);
        std::vector<Packet> again;
        Check(webrtc::rtcp::ParseCompoundPacket(first, [&](const Packet& p) { again.push_back(p); }));
        Check(again.size() == 1 && again[0].index() == packet.index());
        Check(Build(again[0]) == first);
        Check(webrtc::rtcp::SenderSsrcOf(again[0]) == webrtc::rtcp::SenderSsrcOf(packet));
        if (const auto* feedback = std::get_if<webrtc::rtcp::TransportFeedback>(&packet)) {
            Check(std::get<webrtc::rtcp::TransportFeedback>(again[0]).packets() == feedback->packets());
        }
    }
    return 0;
}
