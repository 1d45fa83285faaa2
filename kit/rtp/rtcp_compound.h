#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "kit/rtp/rtcp_bye.h"
#include "kit/rtp/rtcp_extended_reports.h"
#include "kit/rtp/rtcp_feedback.h"
#include "kit/rtp/rtcp_packet.h"
#include "kit/rtp/rtcp_reports.h"
#include "kit/rtp/rtcp_sdes.h"
#include "kit/rtp/rtcp_transport_feedback.h"

namespace webrtc::rtcp {

// One packet of a compound RTCP packet, parsed.
using Packet = std::variant<SenderReport, ReceiverReport, Sdes, Bye, Nack, Pli, Fir, Remb,
                            TransportFeedback, ExtendedReports>;

struct CompoundParseStats {
    size_t parsed = 0;
    // Kinds this kit has no use for (APP, other feedback formats, unknown types).
    size_t ignored = 0;
    // Kinds it knows whose contents are malformed; skipped.
    size_t malformed = 0;
};

// Parses a compound RTCP packet (RFC 3550 6.1), or a single packet as reduced-size RTCP (RFC
// 5506) allows, and hands each packet it understands to `on_packet` in order. False, with
// nothing handed over, when the buffer is not a sequence of whole RTCP packets; a malformed
// packet inside well-formed framing is skipped and the rest is still read.
bool ParseCompoundPacket(std::span<const uint8_t> data,
                         const std::function<void(const Packet&)>& on_packet,
                         CompoundParseStats* stats = nullptr);

// The sender SSRC of any parsed packet, which receive-side stages dispatch on.
uint32_t SenderSsrcOf(const Packet& packet);

// Builds a compound packet from packets appended in order.
class CompoundPacket {
public:
    CompoundPacket& Append(const RtcpPacket& packet) {
        packet.AppendTo(&bytes_);
        return *this;
    }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> Release() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace webrtc::rtcp
