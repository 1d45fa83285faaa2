// Bytes from a reflector, as datagrams and as a TCP stream: decoding must stay inside the input,
// and a delivered payload must lie within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <wrtc/interfaces/raw_tcp_framing.hpp>
#include <wrtc/interfaces/reflector_packets.hpp>

using namespace wrtc::interfaces::reflector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    PeerTag tag{};
    if (size >= kPeerTagSize) std::copy_n(data, kPeerTagSize, tag.begin());
    const DecodedPacket packet = decode_packet(input, tag);
    if (packet.kind == DecodedPacket::Kind::Data &&
        (packet.payload.data() < data || packet.payload.data() + packet.payload.size() > data + size)) {
        std::abort();
    }

    // The same bytes as a stream cut into reads at every 7th byte.
    RawTcpFrameReader reader;
    size_t deliveredBytes = 0;
    const RawTcpDeliver deliver = [&deliveredBytes](std::span<const uint8_t> frame) {
        if (frame.size() > kMaxRawTcpPacketSize) std::abort();
        deliveredBytes += frame.size() + kRawTcpLengthSize;
    };
    for (size_t offset = 0; offset < size; offset += 7) {
        if (reader.feed(input.subspan(offset, std::min<size_t>(7, size - offset)), deliver) !=
            RawTcpFrameReader::Result::Ok) {
            break;
        }
    }
    if (deliveredBytes > size) std::abort();
    return 0;
}
