#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/rtp/rtp_format.h"

namespace webrtc {

// VP9 frames in RTP (RFC 9628), flexible or non-flexible mode as the header says. Every packet
// carries the descriptor with B on the first and E on the last; the scalability structure
// rides in the first packet when the header has it (key frames). The marker bit goes on the
// last packet when the frame ends its picture. A picture id travels in its 15-bit form.
class RtpPacketizerVp9 : public RtpPacketizer {
public:
    RtpPacketizerVp9(std::span<const uint8_t> payload, PayloadSizeLimits limits,
                     const RTPVideoHeaderVP9& header);

    size_t NumPackets() const override { return sizes_.size() - next_; }
    bool NextPacket(RtpPacketToSend* packet) override;

    // The descriptor of `header` with the given B and E bits, the scalability structure
    // included when `with_ss` and the header has one; empty when a field is out of range.
    static std::vector<uint8_t> WriteDescriptor(const RTPVideoHeaderVP9& header, bool begin,
                                                bool end, bool with_ss);

private:
    std::span<const uint8_t> remaining_;
    RTPVideoHeaderVP9 header_;
    std::vector<size_t> sizes_;
    size_t next_ = 0;
};

}  // namespace webrtc
