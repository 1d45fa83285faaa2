/*
 * Builds an RTP packet inside one byte vector laid out as fixed header, CSRCs, extension block,
 * payload and padding. Fixed fields are overwritten at their offsets, while CSRC and extension
 * changes go through Splice, which resizes the middle of the buffer and shifts the recorded
 * offsets. AllocateExtension and RemoveExtension gather the values to keep and let
 * RewriteExtensions build a new block from them. An edit that moves bytes makes spans and pointers
 * obtained earlier stale. Padding has to be set after the payload, because AllocatePayload drops
 * it.
 */
#include "kit/rtp/rtp_packet_to_send.h"

#include <algorithm>

#include "kit/rtp/rtp_extension.h"

namespace webrtc {
namespace {

constexpr uint8_t kVersionBits = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kTwoByteProfile = 0x1000;
constexpr size_t kExtensionBlockHeaderSize = 4;
constexpr size_t kOneByteMaxValueSize = 16;
constexpr size_t kTwoByteMaxValueSize = 255;
constexpr size_t kMaxPadding = 255;

// Fills from the last byte backwards, so bits above the requested width are dropped: 0x1234 in two
// bytes stores 0x34 at at[1], then 0x12 at at[0].
void WriteBigEndian(uint8_t* at, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}
uint32_t ReadBigEndian(const uint8_t* at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

}  // namespace

RtpPacketToSend::RtpPacketToSend(const RtpHeaderExtensionMap* extensions, size_t capacity)
    : extensions_(extensions), capacity_(std::max(capacity, kFixedHeaderSize)),
      buffer_(kFixedHeaderSize, 0) {
    buffer_.reserve(capacity_);
    buffer_[0] = kVersionBits;
}

void RtpPacketToSend::SetCapacity(size_t capacity) {
    // The capacity never falls below the bytes in use; otherwise the unsigned subtraction in
    // FreeCapacity would wrap around.
    capacity_ = std::max(capacity, buffer_.size());
    buffer_.reserve(capacity_);
}

uint16_t RtpPacketToSend::SequenceNumber() const {
    return static_cast<uint16_t>(ReadBigEndian(&buffer_[2], 2));
}
uint32_t RtpPacketToSend::Timestamp() const { return ReadBigEndian(&buffer_[4], 4); }
uint32_t RtpPacketToSend::Ssrc() const { return ReadBigEndian(&buffer_[8], 4); }

std::vector<uint32_t> RtpPacketToSend::Csrcs() const {
    std::vector<uint32_t> csrcs(CsrcCount());
    for (size_t i = 0; i < csrcs.size(); ++i) {
        csrcs[i] = ReadBigEndian(&buffer_[kFixedHeaderSize + 4 * i], 4);
    }
    return csrcs;
}

void RtpPacketToSend::SetMarker(bool marker) {
    buffer_[1] = static_cast<uint8_t>((buffer_[1] & 0x7f) | (marker ? 0x80 : 0));
}
void RtpPacketToSend::SetPayloadType(uint8_t payload_type) {
    // The marker shares this byte as its top bit, so it is kept; SetMarker keeps the lower seven
    // bits in the same way.
    buffer_[1] = static_cast<uint8_t>((buffer_[1] & 0x80) | (payload_type & 0x7f));
}
void RtpPacketToSend::SetSequenceNumber(uint16_t sequence_number) {
    WriteBigEndian(&buffer_[2], sequence_number, 2);
}
void RtpPacketToSend::SetTimestamp(uint32_t timestamp) { WriteBigEndian(&buffer_[4], timestamp, 4); }
void RtpPacketToSend::SetSsrc(uint32_t ssrc) { WriteBigEndian(&buffer_[8], ssrc, 4); }

bool RtpPacketToSend::SetCsrcs(std::span<const uint32_t> csrcs) {
    if (csrcs.size() > kMaxCsrcs) return false;
    std::vector<uint8_t> bytes(4 * csrcs.size());
    for (size_t i = 0; i < csrcs.size(); ++i) WriteBigEndian(&bytes[4 * i], csrcs[i], 4);
    const size_t old_count = CsrcCount();
    // The count in the first byte changes only once the splice has succeeded, so a refusal leaves
    // count and list in agreement. Going from no CSRCs to two inserts 8 bytes at offset 12, which
    // moves the payload of a packet without extensions from 12 to 20.
    if (!Splice(kFixedHeaderSize, 4 * old_count, bytes)) return false;
    buffer_[0] = static_cast<uint8_t>((buffer_[0] & 0xf0) | csrcs.size());
    return true;
}

// The returned pointer refers into extension_entries_ and is stale once RewriteExtensions has
// replaced that vector.
const RtpPacketToSend::Extension* RtpPacketToSend::FindEntry(RTPExtensionType type) const {
    if (!extensions_) return nullptr;
    const int id = extensions_->GetId(type);
    if (id == RtpHeaderExtensionMap::kInvalidId) return nullptr;
    for (const Extension& entry : extension_entries_) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

std::span<const uint8_t> RtpPacketToSend::FindExtension(RTPExtensionType type) const {
    const Extension* entry = FindEntry(type);
    if (!entry) return {};
    return std::span<const uint8_t>(buffer_).subspan(entry->offset, entry->length);
}

bool RtpPacketToSend::RemoveExtension(RTPExtensionType type) {
    const Extension* entry = FindEntry(type);
    if (!entry) return false;
    // The remaining values are copied out first, since rebuilding the block overwrites the bytes
    // they lie in. Removing the only extension passes an empty list, which drops the whole block
    // and clears the extension bit.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> values;
    for (const Extension& e : extension_entries_) {
        if (&e == entry) continue;
        values.emplace_back(e.id, std::vector<uint8_t>(buffer_.begin() + e.offset,
                                                       buffer_.begin() + e.offset + e.length));
    }
    return RewriteExtensions(values);
}

std::optional<std::span<uint8_t>> RtpPacketToSend::AllocateExtension(RTPExtensionType type,
                                                                     size_t size) {
    if (!extensions_ || size > kTwoByteMaxValueSize) return std::nullopt;
    const int id = extensions_->GetId(type);
    if (id < RtpExtension::kMinId || id > RtpExtension::kMaxId) return std::nullopt;
    for (Extension& entry : extension_entries_) {
        // With an unchanged size the slot is zeroed and reused where it is, so nothing moves and
        // the capacity does not matter.
        if (entry.id == id && entry.length == size) {
            std::fill_n(buffer_.begin() + entry.offset, size, 0);
            return std::span<uint8_t>(buffer_).subspan(entry.offset, size);
        }
    }
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> values;
    bool replaced = false;
    for (const Extension& e : extension_entries_) {
        // A value of another size keeps its place in the order but starts as zeros; its old bytes
        // are not carried over.
        if (e.id == id) {
            values.emplace_back(e.id, std::vector<uint8_t>(size, 0));
            replaced = true;
        } else {
            values.emplace_back(e.id, std::vector<uint8_t>(buffer_.begin() + e.offset,
                                                           buffer_.begin() + e.offset + e.length));
        }
    }
    if (!replaced) values.emplace_back(static_cast<uint8_t>(id), std::vector<uint8_t>(size, 0));
    if (!RewriteExtensions(values)) return std::nullopt;
    // The lookup is repeated because the rewrite replaced the entries, and their offsets may have
    // changed.
    for (const Extension& entry : extension_entries_) {
        if (entry.id == id) return std::span<uint8_t>(buffer_).subspan(entry.offset, size);
    }
    return std::nullopt;
}

bool RtpPacketToSend::RewriteExtensions(
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& values) {
    // The one-byte form cannot say "id above 14", "empty" or "longer than 16 bytes".
    const bool two_byte = std::any_of(values.begin(), values.end(), [](const auto& v) {
        return v.first > RtpExtension::kOneByteHeaderExtensionMaxId || v.second.empty() ||
               v.second.size() > kOneByteMaxValueSize;
    });
    std::vector<uint8_t> block;
    std::vector<Extension> entries;
    if (!values.empty()) {
        block.resize(kExtensionBlockHeaderSize);
        WriteBigEndian(block.data(), two_byte ? kTwoByteProfile : kOneByteProfile, 2);
        for (const auto& [id, value] : values) {
            if (two_byte) {
                block.push_back(id);
                block.push_back(static_cast<uint8_t>(value.size()));
            } else {
                // The one-byte form stores the length minus one in the low four bits: id 3 with a
                // 3-byte value gives 0x32. This is why it cannot express an empty value.
                block.push_back(static_cast<uint8_t>(id << 4 | (value.size() - 1)));
            }
            // The offset counts from the start of the block for now and becomes a buffer_ offset
            // after the splice.
            entries.push_back({id, value.size(), block.size()});
            block.insert(block.end(), value.begin(), value.end());
        }
        // The block is zero-filled to a multiple of four, and its length field counts 32-bit words
        // without the four-byte header. One 1-byte value in the one-byte form takes 4 + 1 + 1 = 6
        // bytes, grows to 8, and the field says 1.
        block.resize((block.size() + 3) / 4 * 4, 0);
        WriteBigEndian(&block[2], (block.size() - kExtensionBlockHeaderSize) / 4, 2);
    }
    const size_t block_offset = kFixedHeaderSize + 4 * CsrcCount();
    // Nothing in the packet has changed if this fails. The new entries are installed only
    // afterwards, because Splice adjusts the offsets of those in extension_entries_ and would
    // shift the new ones wrongly.
    if (!Splice(block_offset, extensions_size_, block)) return false;
    extensions_size_ = block.size();
    payload_offset_ = block_offset + extensions_size_;
    for (Extension& entry : entries) entry.offset += block_offset;
    extension_entries_ = std::move(entries);
    buffer_[0] = static_cast<uint8_t>((buffer_[0] & ~kExtensionBit) |
                                      (values.empty() ? 0 : kExtensionBit));
    return true;
}

// `bytes` must not point into buffer_, which is modified while they are read. The overlapping part
// is overwritten, and only the difference in length is inserted or erased.
bool RtpPacketToSend::Splice(size_t offset, size_t old_size, std::span<const uint8_t> bytes) {
    if (buffer_.size() - old_size + bytes.size() > capacity_) return false;
    const auto at = buffer_.begin() + static_cast<std::ptrdiff_t>(offset);
    if (bytes.size() >= old_size) {
        std::copy_n(bytes.begin(), old_size, at);
        buffer_.insert(at + static_cast<std::ptrdiff_t>(old_size), bytes.begin() + old_size,
                       bytes.end());
    } else {
        std::copy(bytes.begin(), bytes.end(), at);
        buffer_.erase(at + static_cast<std::ptrdiff_t>(bytes.size()),
                      at + static_cast<std::ptrdiff_t>(old_size));
    }
    // Signed, because a shorter replacement moves the following bytes towards the front.
    const std::ptrdiff_t shift =
        static_cast<std::ptrdiff_t>(bytes.size()) - static_cast<std::ptrdiff_t>(old_size);
    payload_offset_ = static_cast<size_t>(static_cast<std::ptrdiff_t>(payload_offset_) + shift);
    for (Extension& entry : extension_entries_) {
        // Entries inside the replaced range keep their old offsets, so a caller that replaces the
        // extension block has to set new entries itself.
        if (entry.offset >= offset + old_size) {
            entry.offset = static_cast<size_t>(static_cast<std::ptrdiff_t>(entry.offset) + shift);
        }
    }
    return true;
}

uint8_t* RtpPacketToSend::AllocatePayload(size_t size) {
    if (payload_offset_ + size > capacity_) return nullptr;
    // This cuts off old padding along with any surplus payload, so the padding size and bit are
    // reset with it. Bytes of an earlier payload that still fit stay as they were until the caller
    // overwrites them.
    buffer_.resize(payload_offset_ + size);
    payload_size_ = size;
    padding_size_ = 0;
    buffer_[0] &= static_cast<uint8_t>(~kPaddingBit);
    return buffer_.data() + payload_offset_;
}

bool RtpPacketToSend::SetPayload(std::span<const uint8_t> payload) {
    uint8_t* at = AllocatePayload(payload.size());
    if (!at) return false;
    std::copy(payload.begin(), payload.end(), at);
    return true;
}

bool RtpPacketToSend::SetPadding(size_t padding) {
    const size_t end = payload_offset_ + payload_size_;
    if (padding > kMaxPadding || end + padding > capacity_) return false;
    // Shrinking to the payload's end first makes the next resize zero every padding byte. Going
    // straight from 4 to 8 bytes of padding would leave the old count, 4, in the middle.
    buffer_.resize(end);
    buffer_.resize(end + padding, 0);
    padding_size_ = padding;
    buffer_[0] = static_cast<uint8_t>((buffer_[0] & ~kPaddingBit) | (padding ? kPaddingBit : 0));
    if (padding) buffer_.back() = static_cast<uint8_t>(padding);
    return true;
}

}  // namespace webrtc
