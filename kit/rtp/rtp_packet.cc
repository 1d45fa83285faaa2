/*
 * Parses an RTP packet into header fields plus offsets into a private copy of its bytes. Parse
 * clears the old state, walks the fixed header, CSRC list, extension block and padding in wire
 * order, and checks each length against the size before going on. ParseExtensions records where
 * each element's value lies, and the lookups later cut spans from the buffer. Those spans stay
 * valid only until the packet is parsed again, assigned to or destroyed.
 */
#include "kit/rtp/rtp_packet.h"

#include <algorithm>

namespace webrtc {
namespace {

constexpr size_t kFixedHeaderSize = 12;
constexpr uint8_t kRtpVersion = 2;
constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
constexpr uint16_t kTwoByteExtensionProfileMask = 0xFFF0;
constexpr uint16_t kTwoByteExtensionProfile = 0x1000;
constexpr uint8_t kOneByteExtensionStopId = 15;

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

// The map is kept as a bare pointer and not owned, so it must outlive its use by the packet and
// its copies.
RtpPacket::RtpPacket(const RtpHeaderExtensionMap* extensions) : extensions_(extensions) {}
RtpPacket::RtpPacket(const RtpPacket&) = default;
RtpPacket& RtpPacket::operator=(const RtpPacket&) = default;
RtpPacket::~RtpPacket() = default;

// Leaves extensions_ alone, so one packet object can parse many packets with the same map.
void RtpPacket::Clear() {
    marker_ = false;
    payload_type_ = 0;
    sequence_number_ = 0;
    timestamp_ = 0;
    ssrc_ = 0;
    payload_offset_ = payload_size_ = padding_size_ = 0;
    extension_entries_.clear();
    buffer_.clear();
}

bool RtpPacket::Parse(const uint8_t* data, size_t size) {
    Clear();
    if (!data || size < kFixedHeaderSize || data[0] >> 6 != kRtpVersion) return false;
    const bool has_padding = (data[0] & 0x20) != 0;
    const bool has_extension = (data[0] & 0x10) != 0;
    const size_t csrc_count = data[0] & 0x0f;
    // Each CSRC takes four bytes: a count of 2 puts the end of the list at 12 + 8 = 20.
    size_t offset = kFixedHeaderSize + 4 * csrc_count;
    if (offset > size) return false;

    // The copy must come before ParseExtensions, which reads from buffer_ and not from the
    // caller's data.
    buffer_.assign(data, data + size);
    if (has_extension) {
        if (offset + 4 > size) return Clear(), false;
        const uint16_t profile = ReadU16(data + offset);
        // The length field counts 32-bit words and leaves out its own four-byte header, so 0 is a
        // valid, empty block.
        const size_t extension_size = 4 * static_cast<size_t>(ReadU16(data + offset + 2));
        offset += 4;
        if (offset + extension_size > size) return Clear(), false;
        if (!ParseExtensions(offset, extension_size, profile)) return Clear(), false;
        offset += extension_size;
    }
    size_t padding = 0;
    if (has_padding) {
        // The last byte gives the padding length and counts itself, so 0 is invalid. The padding
        // may fill all that follows the headers, which leaves an empty payload.
        padding = data[size - 1];
        if (padding == 0 || padding > size - offset) return Clear(), false;
    }
    // Fields are set only once all checks have passed. With size 100, offset 20 and padding 4, the
    // payload is 76 bytes.
    marker_ = (data[1] & 0x80) != 0;
    payload_type_ = data[1] & 0x7f;
    sequence_number_ = ReadU16(data + 2);
    timestamp_ = ReadU32(data + 4);
    ssrc_ = ReadU32(data + 8);
    payload_offset_ = offset;
    padding_size_ = padding;
    payload_size_ = size - offset - padding;
    return true;
}

bool RtpPacket::ParseExtensions(size_t offset, size_t size, uint16_t profile) {
    const bool one_byte = profile == kOneByteExtensionProfile;
    const bool two_byte = (profile & kTwoByteExtensionProfileMask) == kTwoByteExtensionProfile;
    // Other profiles are legal RTP; their contents mean nothing to us.
    if (!one_byte && !two_byte) return true;
    const uint8_t* data = buffer_.data();
    const size_t end = offset + size;
    size_t at = offset;
    while (at < end) {
        if (data[at] == 0) {  // padding between elements
            ++at;
            continue;
        }
        uint8_t id;
        size_t length;
        if (one_byte) {
            id = data[at] >> 4;
            // The low four bits hold the length minus one: 0x32 is id 3 with 3 bytes of value. The
            // two-byte form stores the length itself, so it can be 0.
            length = (data[at] & 0x0f) + 1u;
            // This id ends the walk without an error; elements found before it are kept.
            if (id == kOneByteExtensionStopId) break;
            at += 1;
        } else {
            if (at + 2 > end) return false;
            id = data[at];
            length = data[at + 1];
            at += 2;
        }
        if (at + length > end) return false;
        const bool seen = std::any_of(extension_entries_.begin(), extension_entries_.end(),
                                      [id](const ExtensionEntry& e) { return e.id == id; });
        // When an id occurs twice, the first element wins. Entries hold offsets, not pointers, so
        // the defaulted copy of a packet refers to its own buffer.
        if (!seen) {
            extension_entries_.push_back(
                {id, static_cast<uint8_t>(length), static_cast<uint16_t>(at)});
        }
        at += length;
    }
    return true;
}

std::vector<uint32_t> RtpPacket::Csrcs() const {
    std::vector<uint32_t> csrcs;
    if (buffer_.empty()) return csrcs;
    // Parse has checked that the whole list fits, and a failed parse leaves the buffer empty, so
    // these reads stay in bounds.
    const size_t count = buffer_[0] & 0x0f;
    for (size_t i = 0; i < count; ++i) csrcs.push_back(ReadU32(buffer_.data() + 12 + 4 * i));
    return csrcs;
}

std::span<const uint8_t> RtpPacket::GetRawExtension(int id) const {
    for (const auto& entry : extension_entries_) {
        if (entry.id == id) return std::span<const uint8_t>(buffer_).subspan(entry.offset, entry.length);
    }
    return {};
}

// No map, an unregistered type, an absent element and a zero-length value all look the same to the
// caller: an empty span.
std::span<const uint8_t> RtpPacket::FindExtension(RTPExtensionType type) const {
    if (!extensions_) return {};
    const int id = extensions_->GetId(type);
    return id == RtpHeaderExtensionMap::kInvalidId ? std::span<const uint8_t>() : GetRawExtension(id);
}

}  // namespace webrtc
