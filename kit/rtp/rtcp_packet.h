#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/rtp/rtcp_common_header.h"

namespace webrtc::rtcp {

// RTCP packet types (RFC 3550, 4585, 3611).
enum PacketType : uint8_t {
    kSenderReportType = 200,
    kReceiverReportType = 201,
    kSdesType = 202,
    kByeType = 203,
    kAppType = 204,
    kRtpFeedbackType = 205,
    kPayloadFeedbackType = 206,
    kExtendedReportsType = 207,
};

// One RTCP packet that can be written to the wire. Each kind also parses itself from a packet
// framed by CommonHeader, refusing any field that would reach past the packet.
class RtcpPacket {
public:
    // The length field counts 32-bit words less one in 16 bits.
    static constexpr size_t kMaxPacketSize = 4 * (size_t{0xffff} + 1);

    virtual ~RtcpPacket() = default;

    uint32_t sender_ssrc() const { return sender_ssrc_; }
    void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }

    // Bytes on the wire, header included: a multiple of four, at most kMaxPacketSize.
    virtual size_t BlockLength() const = 0;
    // Writes exactly BlockLength() bytes.
    virtual void WriteTo(uint8_t* out) const = 0;

    std::vector<uint8_t> Build() const;
    void AppendTo(std::vector<uint8_t>* out) const;

protected:
    static void WriteHeader(uint8_t count_or_format, uint8_t packet_type, size_t block_length,
                            uint8_t* out);

    uint32_t sender_ssrc_ = 0;
};

// The common part of transport-layer (RTPFB) and payload-specific (PSFB) feedback (RFC 4585
// 6.1): sender SSRC and media source SSRC ahead of the feedback control information.
class FeedbackPacket : public RtcpPacket {
public:
    static constexpr size_t kCommonFeedbackLength = 8;

    uint32_t media_ssrc() const { return media_ssrc_; }
    void SetMediaSsrc(uint32_t ssrc) { media_ssrc_ = ssrc; }

protected:
    // False when the payload is too short for the two SSRCs.
    bool ParseCommonFeedback(const CommonHeader& packet);
    // Header and both SSRCs; returns where the feedback control information starts.
    uint8_t* WriteCommonFeedback(uint8_t format, uint8_t packet_type, size_t block_length,
                                 uint8_t* out) const;

    uint32_t media_ssrc_ = 0;
};

}  // namespace webrtc::rtcp
