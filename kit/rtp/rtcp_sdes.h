#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/rtp/rtcp_packet.h"

namespace webrtc::rtcp {

// SDES, packet type 202 (RFC 3550 6.5): the CNAME of each source. Other items are read past.
class Sdes : public RtcpPacket {
public:
    static constexpr uint8_t kPacketType = kSdesType;
    static constexpr size_t kMaxNumberOfChunks = 31;
    static constexpr size_t kMaxCnameLength = 255;

    struct Chunk {
        uint32_t ssrc = 0;
        std::string cname;
        bool operator==(const Chunk&) const = default;
    };

    bool Parse(const CommonHeader& packet);
    size_t BlockLength() const override;
    void WriteTo(uint8_t* out) const override;

    // False when the packet is full or the name is longer than an item can hold.
    bool AddCName(uint32_t ssrc, std::string_view cname);
    const std::vector<Chunk>& chunks() const { return chunks_; }

private:
    std::vector<Chunk> chunks_;
    size_t block_length_ = CommonHeader::kHeaderSizeBytes;
};

}  // namespace webrtc::rtcp
