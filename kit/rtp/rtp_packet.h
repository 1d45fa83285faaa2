#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kit/rtp/rtp_header_extension_map.h"

namespace webrtc {

// A parsed RTP packet (RFC 3550) with its one- and two-byte header extensions (RFC 8285).
// Parse keeps its own copy of the bytes.
class RtpPacket {
public:
    explicit RtpPacket(const RtpHeaderExtensionMap* extensions = nullptr);
    RtpPacket(const RtpPacket&);
    RtpPacket& operator=(const RtpPacket&);
    ~RtpPacket();

    // False for anything that is not a whole RTP version 2 packet; the packet is then empty.
    bool Parse(const uint8_t* data, size_t size);
    bool Parse(std::span<const uint8_t> data) { return Parse(data.data(), data.size()); }

    bool Marker() const { return marker_; }
    uint8_t PayloadType() const { return payload_type_; }
    uint16_t SequenceNumber() const { return sequence_number_; }
    uint32_t Timestamp() const { return timestamp_; }
    uint32_t Ssrc() const { return ssrc_; }
    std::vector<uint32_t> Csrcs() const;

    size_t headers_size() const { return payload_offset_; }
    size_t payload_size() const { return payload_size_; }
    size_t padding_size() const { return padding_size_; }
    size_t size() const { return buffer_.size(); }
    std::span<const uint8_t> payload() const {
        return std::span<const uint8_t>(buffer_).subspan(payload_offset_, payload_size_);
    }
    std::span<const uint8_t> data() const { return buffer_; }

    // The value of a registered extension, or an empty span when the packet has none.
    std::span<const uint8_t> FindExtension(RTPExtensionType type) const;
    std::span<const uint8_t> GetRawExtension(int id) const;
    bool HasExtension(RTPExtensionType type) const { return !FindExtension(type).empty(); }

    template <typename Extension, typename... Values>
    bool GetExtension(Values... values) const {
        const auto raw = FindExtension(Extension::kId);
        return !raw.empty() && Extension::Parse(raw, values...);
    }

    const RtpHeaderExtensionMap* extension_map() const { return extensions_; }
    void IdentifyExtensions(const RtpHeaderExtensionMap* extensions) { extensions_ = extensions; }

private:
    struct ExtensionEntry {
        uint8_t id;
        uint8_t length;
        uint16_t offset;
    };

    void Clear();
    bool ParseExtensions(size_t offset, size_t size, uint16_t profile);

    const RtpHeaderExtensionMap* extensions_;
    bool marker_ = false;
    uint8_t payload_type_ = 0;
    uint16_t sequence_number_ = 0;
    uint32_t timestamp_ = 0;
    uint32_t ssrc_ = 0;
    size_t payload_offset_ = 0;
    size_t payload_size_ = 0;
    size_t padding_size_ = 0;
    std::vector<ExtensionEntry> extension_entries_;
    std::vector<uint8_t> buffer_;
};

}  // namespace webrtc
