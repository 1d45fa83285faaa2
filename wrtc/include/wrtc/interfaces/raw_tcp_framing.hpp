// The framing of a reflector reached over TCP: this side opens its stream with the marker
// EE EE EE EE, then every packet travels as a little-endian 32-bit length and its bytes. The
// reflector's stream carries no marker.
//
//   RawTcpFrameReader reader;
//   if (reader.feed(received, deliver) == RawTcpFrameReader::Result::FrameTooLong) close();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace wrtc::interfaces::reflector {

inline constexpr size_t kMaxRawTcpPacketSize = 65540;
inline constexpr std::array<uint8_t, 4> kRawTcpMarker = {0xEE, 0xEE, 0xEE, 0xEE};
inline constexpr size_t kRawTcpLengthSize = 4;

class RawTcpFrameWriter {
public:
    // The packet's frame, led by the marker until a frame has been sent; none for a packet
    // longer than kMaxRawTcpPacketSize.
    std::optional<std::vector<uint8_t>> frame(std::span<const uint8_t> packet) const;
    // The socket took bytes of a frame: from now on frames carry no marker. A first frame that
    // was dropped unsent thus still leads the stream with the marker next time.
    void mark_sent() { markerSent = true; }
    bool marker_sent() const { return markerSent; }

private:
    bool markerSent = false;
};

using RawTcpDeliver = std::function<void(std::span<const uint8_t>)>;

// Delivers every complete frame at the start of `buffer` and returns the bytes consumed; an
// incomplete frame is left for more data. A length above kMaxRawTcpPacketSize sets `tooLong`
// and stops: such a stream can never resume, so the connection must be closed.
size_t process_raw_tcp_input(std::span<const uint8_t> buffer, const RawTcpDeliver& deliver,
                             bool* tooLong);

// Incremental reader: keeps the partial frame between reads.
class RawTcpFrameReader {
public:
    enum class Result { Ok, FrameTooLong };

    // After FrameTooLong the reader stays broken and delivers nothing more.
    Result feed(std::span<const uint8_t> bytes, const RawTcpDeliver& deliver);
    size_t buffered() const { return buffer.size(); }

private:
    std::vector<uint8_t> buffer;
    bool broken = false;
};

}  // namespace wrtc::interfaces::reflector
