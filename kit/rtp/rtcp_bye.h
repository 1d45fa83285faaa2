#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/rtp/rtcp_packet.h"

namespace webrtc::rtcp {

// BYE, packet type 203 (RFC 3550 6.6): the sender and its contributing sources leave, with an
// optional reason.
class Bye : public RtcpPacket {
public:
    static constexpr uint8_t kPacketType = kByeType;
    static constexpr size_t kMaxNumberOfCsrcs = 30;  // the sender's SSRC takes one of 31
    static constexpr size_t kMaxReasonLength = 255;

    bool Parse(const CommonHeader& packet);
    size_t BlockLength() const override;
    void WriteTo(uint8_t* out) const override;

    const std::vector<uint32_t>& csrcs() const { return csrcs_; }
    const std::string& reason() const { return reason_; }
    // False for too many sources; nothing is changed then.
    bool SetCsrcs(std::vector<uint32_t> csrcs);
    // False for a reason longer than its length byte can say.
    bool SetReason(std::string_view reason);

private:
    std::vector<uint32_t> csrcs_;
    std::string reason_;
};

}  // namespace webrtc::rtcp
