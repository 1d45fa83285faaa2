/*
 * Frames packets for a TCP stream and splits such a stream back into packets. A frame is a
 * four-byte little-endian length and the packet, with a marker in front for as long as the writer
 * has not been told that one was sent. process_raw_tcp_input reports how many bytes it used up,
 * and RawTcpFrameReader keeps the rest for the next feed.
 */
#include <wrtc/interfaces/raw_tcp_framing.hpp>

namespace wrtc::interfaces::reflector {
namespace {

uint32_t read_length(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::optional<std::vector<uint8_t>> RawTcpFrameWriter::frame(std::span<const uint8_t> packet) const {
    if (packet.size() > kMaxRawTcpPacketSize) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(kRawTcpMarker.size() + kRawTcpLengthSize + packet.size());
    if (!markerSent) out.insert(out.end(), kRawTcpMarker.begin(), kRawTcpMarker.end());
    const auto length = static_cast<uint32_t>(packet.size());
    // Lowest byte first: a length of 300 is written as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(length >> shift));
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

size_t process_raw_tcp_input(std::span<const uint8_t> buffer, const RawTcpDeliver& deliver,
                             bool* tooLong) {
    *tooLong = false;
    size_t consumed = 0;
    while (buffer.size() - consumed >= kRawTcpLengthSize) {
        const uint32_t length = read_length(buffer.subspan(consumed));
        if (length > kMaxRawTcpPacketSize) {
            *tooLong = true;
            break;
        }
        // An incomplete frame stays unconsumed together with its length, so the next call reads it
        // from the start.
        if (buffer.size() - consumed - kRawTcpLengthSize < length) break;
        deliver(buffer.subspan(consumed + kRawTcpLengthSize, length));
        consumed += kRawTcpLengthSize + length;
    }
    return consumed;
}

RawTcpFrameReader::Result RawTcpFrameReader::feed(std::span<const uint8_t> bytes,
                                                  const RawTcpDeliver& deliver) {
    if (broken) return Result::FrameTooLong;
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    bool tooLong = false;
    const size_t consumed = process_raw_tcp_input(buffer, deliver, &tooLong);
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (tooLong) {
        // After a bad length there is no telling where the next frame begins, so the reader
        // refuses all later input. Frames ahead of the bad one have been delivered.
        broken = true;
        buffer.clear();
        return Result::FrameTooLong;
    }
    return Result::Ok;
}

}  // namespace wrtc::interfaces::reflector
