#pragma once

#include <cstdint>
#include <vector>

#include "kit/rtp/rtcp_packet.h"

namespace webrtc::rtcp {

// Generic NACK, RTPFB format 1 (RFC 4585 6.2.1): sequence numbers of lost packets of the media
// source, packed as a first id and a bitmask of the 16 that follow.
class Nack : public FeedbackPacket {
public:
    static constexpr uint8_t kPacketType = kRtpFeedbackType;
    static constexpr uint8_t kFeedbackMessageType = 1;

    bool Parse(const CommonHeader& packet);
    size_t BlockLength() const override;
    void WriteTo(uint8_t* out) const override;

    // In the order given; the packet packs runs within 16 of the first of each run.
    // False when they would not fit in one packet (nothing is changed then).
    bool SetPacketIds(std::vector<uint16_t> ids);
    const std::vector<uint16_t>& packet_ids() const { return packet_ids_; }

private:
    struct Item {
        uint16_t first_pid;
        uint16_t bitmask;
    };
    static std::vector<Item> Pack(const std::vector<uint16_t>& ids);

    std::vector<uint16_t> packet_ids_;
    std::vector<Item> items_;
};

// Picture loss indication, PSFB format 1 (RFC 4585 6.3.1): no payload beyond the two SSRCs.
class Pli : public FeedbackPacket {
public:
    static constexpr uint8_t kPacketType = kPayloadFeedbackType;
    static constexpr uint8_t kFeedbackMessageType = 1;

    bool Parse(const CommonHeader& packet);
    size_t BlockLength() const override;
    void WriteTo(uint8_t* out) const override;
};

// Full intra request, PSFB format 4 (RFC 5104 4.3.1): one entry per source asked for a key
// frame, each with a command sequence number that tells repeats from new requests.
class Fir : public FeedbackPacket {
public:
    static constexpr uint8_t kPacketType = kPayloadFeedbackType;
    static constexpr uint8_t kFeedbackMessageType = 4;
    static constexpr size_t kMaxRequests = (RtcpPacket::kMaxPacketSize - 12) / 8;

    struct Request {
        uint32_t ssrc = 0;
        uint8_t seq_nr = 0;
        bool operator==(const Request&) const = default;
    };

    bool Parse(const CommonHeader& packet);
    size_t BlockLength() const override;
    void WriteTo(uint8_t* out) const override;

    // False when the packet is full.
    bool AddRequestTo(uint32_t ssrc, uint8_t seq_nr);
    const std::vector<Request>& requests() const { return requests_; }

private:
    std::vector<Request> requests_;
};

// Receiver estimated maximum bitrate: application-layer feedback (PSFB format 15) with the
// "REMB" identifier, a bitrate as 18-bit mantissa and 6-bit exponent, and the SSRCs it covers.
class Remb : public FeedbackPacket {
public:
    static constexpr uint8_t kPacketType = kPayloadFeedbackType;
    static constexpr uint8_t kFeedbackMessageType = 15;
    static constexpr size_t kMaxNumberOfSsrcs = 255;

    // True for a PSFB application-layer packet that names itself REMB; Parse may still refuse
    // it when it is malformed.
    static bool IsRemb(const CommonHeader& packet);

    bool Parse(const CommonHeader& packet);
    size_t BlockLength() const override;
    void WriteTo(uint8_t* out) const override;

    // The bitrate as sent is rounded down to what the mantissa can hold.
    void SetBitrateBps(uint64_t bitrate_bps) { bitrate_bps_ = bitrate_bps; }
    uint64_t bitrate_bps() const { return bitrate_bps_; }
    // False (nothing changed) for more SSRCs than the count byte can say.
    bool SetSsrcs(std::vector<uint32_t> ssrcs);
    const std::vector<uint32_t>& ssrcs() const { return ssrcs_; }

private:
    uint64_t bitrate_bps_ = 0;
    std::vector<uint32_t> ssrcs_;
};

}  // namespace webrtc::rtcp
