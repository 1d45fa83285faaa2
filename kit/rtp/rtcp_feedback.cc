/*
 * Reads and writes four feedback messages that share a header and a common part. Each Parse
 * matches type and format and has ParseCommonFeedback read the common part, and those with entries
 * then replace their own list or values only once their checks have passed. Each WriteTo lets
 * WriteCommonFeedback write the start and, where there are entries, continues at the pointer it
 * returns. The caller's buffer must hold BlockLength() bytes.
 */
#include "kit/rtp/rtcp_feedback.h"

#include <algorithm>

#include "kit/rtp/rtcp_byte_io.h"

namespace webrtc::rtcp {
namespace {

constexpr size_t kFeedbackHeaderLength =
    CommonHeader::kHeaderSizeBytes + FeedbackPacket::kCommonFeedbackLength;
constexpr size_t kNackItemLength = 4;
constexpr size_t kFirItemLength = 8;
constexpr size_t kRembFixedLength = 8;  // identifier, SSRC count, exponent and mantissa
constexpr uint8_t kRembIdentifier[] = {'R', 'E', 'M', 'B'};
constexpr int kMantissaBits = 18;
constexpr uint32_t kMaxMantissa = (1u << kMantissaBits) - 1;

}  // namespace

// Packs greedily in the order given: an item opens at the next id and absorbs the ids after it
// while they lie 1 to 16 ahead. Ids 10, 12, 26, 27 become {10, 0x8002}, with bits 1 and 15 for 12
// and 26, and {27, 0}, as 27 is 17 ahead.
std::vector<Nack::Item> Nack::Pack(const std::vector<uint16_t>& ids) {
    std::vector<Item> items;
    for (size_t i = 0; i < ids.size();) {
        Item item{ids[i], 0};
        for (++i; i < ids.size(); ++i) {
            // The 16-bit difference carries runs across the wrap: 1 after 65535 is 2 ahead. An id
            // that steps back, such as 9 after 10, gives 65535 and opens a new item, as does a
            // duplicate with distance 0.
            const uint16_t distance = static_cast<uint16_t>(ids[i] - item.first_pid);
            if (distance == 0 || distance > 16) break;
            item.bitmask |= static_cast<uint16_t>(1u << (distance - 1));
        }
        items.push_back(item);
    }
    return items;
}

bool Nack::SetPacketIds(std::vector<uint16_t> ids) {
    std::vector<Item> items = Pack(ids);
    // The limit applies to packed items, so how many ids fit depends on how closely they cluster.
    if (kFeedbackHeaderLength + items.size() * kNackItemLength > kMaxPacketSize) return false;
    packet_ids_ = std::move(ids);
    items_ = std::move(items);
    return true;
}

bool Nack::Parse(const CommonHeader& packet) {
    if (packet.type() != kPacketType || packet.fmt() != kFeedbackMessageType ||
        !ParseCommonFeedback(packet)) {
        return false;
    }
    // Rounds down, so a trailing part shorter than one item is ignored.
    const size_t count = (packet.payload_size_bytes() - kCommonFeedbackLength) / kNackItemLength;
    if (count == 0) return false;
    const uint8_t* at = packet.payload() + kCommonFeedbackLength;
    items_.clear();
    packet_ids_.clear();
    for (size_t i = 0; i < count; ++i, at += kNackItemLength) {
        const Item item{ReadBE16(at), ReadBE16(at + 2)};
        items_.push_back(item);
        packet_ids_.push_back(item.first_pid);
        for (int bit = 0; bit < 16; ++bit) {
            if (item.bitmask & (1u << bit)) {
                // Bit 0 stands for the id right after first_pid; the cast wraps, so 65535 with bit
                // 0 set yields 0.
                packet_ids_.push_back(static_cast<uint16_t>(item.first_pid + bit + 1));
            }
        }
    }
    return true;
}

size_t Nack::BlockLength() const { return kFeedbackHeaderLength + items_.size() * kNackItemLength; }

// Writes items_, not packet_ids_, which is why SetPacketIds and Parse replace both together.
void Nack::WriteTo(uint8_t* out) const {
    uint8_t* at = WriteCommonFeedback(kFeedbackMessageType, kPacketType, BlockLength(), out);
    for (const Item& item : items_) {
        WriteBE16(at, item.first_pid);
        WriteBE16(at + 2, item.bitmask);
        at += kNackItemLength;
    }
}

bool Pli::Parse(const CommonHeader& packet) {
    return packet.type() == kPacketType && packet.fmt() == kFeedbackMessageType &&
           ParseCommonFeedback(packet);
}

size_t Pli::BlockLength() const { return kFeedbackHeaderLength; }

void Pli::WriteTo(uint8_t* out) const {
    WriteCommonFeedback(kFeedbackMessageType, kPacketType, BlockLength(), out);
}

bool Fir::Parse(const CommonHeader& packet) {
    if (packet.type() != kPacketType || packet.fmt() != kFeedbackMessageType ||
        !ParseCommonFeedback(packet)) {
        return false;
    }
    const size_t count = (packet.payload_size_bytes() - kCommonFeedbackLength) / kFirItemLength;
    // A request without entries is refused, so requests() is not empty after a successful Parse.
    if (count == 0) return false;
    const uint8_t* at = packet.payload() + kCommonFeedbackLength;
    requests_.clear();
    for (size_t i = 0; i < count; ++i, at += kFirItemLength) {
        // Only 5 of the 8 bytes carry data; the last three are skipped here and written as zero in
        // WriteTo.
        requests_.push_back({ReadBE32(at), at[4]});
    }
    return true;
}

bool Fir::AddRequestTo(uint32_t ssrc, uint8_t seq_nr) {
    // kMaxRequests is derived from kMaxPacketSize, so this bound keeps the written packet within
    // it.
    if (requests_.size() >= kMaxRequests) return false;
    requests_.push_back({ssrc, seq_nr});
    return true;
}

size_t Fir::BlockLength() const { return kFeedbackHeaderLength + requests_.size() * kFirItemLength; }

void Fir::WriteTo(uint8_t* out) const {
    uint8_t* at = WriteCommonFeedback(kFeedbackMessageType, kPacketType, BlockLength(), out);
    for (const Request& request : requests_) {
        WriteBE32(at, request.ssrc);
        at[4] = request.seq_nr;
        at[5] = at[6] = at[7] = 0;
        at += kFirItemLength;
    }
}

// The size test must come before the comparison, which reads four bytes past the common part.
bool Remb::IsRemb(const CommonHeader& packet) {
    return packet.type() == kPacketType && packet.fmt() == kFeedbackMessageType &&
           packet.payload_size_bytes() >= kCommonFeedbackLength + 4 &&
           std::equal(std::begin(kRembIdentifier), std::end(kRembIdentifier),
                      packet.payload() + kCommonFeedbackLength);
}

bool Remb::Parse(const CommonHeader& packet) {
    if (!IsRemb(packet) || !ParseCommonFeedback(packet) ||
        packet.payload_size_bytes() < kCommonFeedbackLength + kRembFixedLength) {
        return false;
    }
    const uint8_t* fci = packet.payload() + kCommonFeedbackLength;
    const size_t count = fci[4];
    // The count byte comes from the packet, so the list is measured before it is read: 2 SSRCs
    // need 8 + 8 bytes after the common part.
    if (packet.payload_size_bytes() < kCommonFeedbackLength + kRembFixedLength + 4 * count) {
        return false;
    }
    // Exponent and mantissa share 24 bits: the top 6 of fci[5] are the exponent, its low 2 start
    // the mantissa. Bytes 0B D0 90 give exponent 2 and mantissa 250000, hence 1000000 bps.
    const int exponent = fci[5] >> 2;
    const uint64_t mantissa = ReadBE24(fci + 5) & kMaxMantissa;
    // An exponent that pushes bits out of 64 is not a bitrate.
    if (exponent > 64 - kMantissaBits && (mantissa << exponent) >> exponent != mantissa) {
        return false;
    }
    // Up to exponent 46 an 18-bit mantissa always fits in 64 bits. Beyond that the check above
    // shifts back and compares: with exponent 63, mantissa 1 passes and 2 does not.
    bitrate_bps_ = mantissa << exponent;
    ssrcs_.clear();
    for (size_t i = 0; i < count; ++i) ssrcs_.push_back(ReadBE32(fci + kRembFixedLength + 4 * i));
    return true;
}

bool Remb::SetSsrcs(std::vector<uint32_t> ssrcs) {
    if (ssrcs.size() > kMaxNumberOfSsrcs) return false;
    ssrcs_ = std::move(ssrcs);
    return true;
}

size_t Remb::BlockLength() const {
    return kFeedbackHeaderLength + kRembFixedLength + 4 * ssrcs_.size();
}

void Remb::WriteTo(uint8_t* out) const {
    uint8_t* fci = WriteCommonFeedback(kFeedbackMessageType, kPacketType, BlockLength(), out);
    std::copy(std::begin(kRembIdentifier), std::end(kRembIdentifier), fci);
    fci[4] = static_cast<uint8_t>(ssrcs_.size());
    uint64_t mantissa = bitrate_bps_;
    uint32_t exponent = 0;
    // Halves until 18 bits suffice, dropping low bits: 300001 becomes 150000 with exponent 1 and
    // is sent as 300000. A 64-bit rate needs at most 46 steps, which fits the 6-bit exponent.
    while (mantissa > kMaxMantissa) {
        mantissa >>= 1;
        ++exponent;
    }
    WriteBE24(fci + 5, exponent << kMantissaBits | static_cast<uint32_t>(mantissa));
    uint8_t* at = fci + kRembFixedLength;
    for (uint32_t ssrc : ssrcs_) {
        WriteBE32(at, ssrc);
        at += 4;
    }
}

}  // namespace webrtc::rtcp
