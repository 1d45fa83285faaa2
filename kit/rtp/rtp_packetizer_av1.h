#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/base/byte_buffer.h"
#include "kit/rtp/rtp_format.h"

namespace webrtc {

// AV1 temporal units in RTP (the AV1 RTP payload format, aggregation header form): the OBUs of
// the frame travel as OBU elements without their size fields, several to a packet, and one that
// does not fit is cut into fragments across packets (Z and Y bits). Temporal delimiters and
// tile lists are left out, as the format asks. A key frame's first packet has N set, which
// starts a new coded video sequence (its sequence header travels in the frame).
class RtpPacketizerAv1 : public RtpPacketizer {
public:
    RtpPacketizerAv1(std::span<const uint8_t> payload, PayloadSizeLimits limits,
                     VideoFrameType frame_type);

    size_t NumPackets() const override { return packets_.size() - next_; }
    bool NextPacket(RtpPacketToSend* packet) override;

    // Unsigned LEB128 (AV1 4.10.5), as short as the value allows.
    static size_t Leb128Size(uint64_t value);
    static uint8_t* WriteLeb128(uint64_t value, uint8_t* out);
    // False when the value runs past the input or past eight bytes.
    static bool ReadLeb128(ByteBufferReader& reader, uint64_t* value);

private:
    struct Obu {
        std::array<uint8_t, 2> header{};  // OBU header and extension byte, size field cleared
        size_t header_size = 0;
        std::span<const uint8_t> payload;
        size_t size() const { return header_size + payload.size(); }
    };
    struct Piece {
        size_t obu;
        size_t offset;
        size_t size;
    };

    bool ParseObus(std::span<const uint8_t> payload);
    bool Plan(const PayloadSizeLimits& limits);
    size_t Cost(const std::vector<Piece>& pieces) const;

    std::vector<Obu> obus_;
    std::vector<std::vector<Piece>> packets_;
    size_t next_ = 0;
    bool key_frame_;
};

}  // namespace webrtc
