#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/base/copy_on_write_buffer.h"
#include "kit/rtp/rtp_header_extension_map.h"

namespace webrtc {

// An RTP packet being built for sending (RFC 3550): header fields, CSRCs, header extensions
// (RFC 8285), payload and padding, kept as the wire bytes at all times.
//
// Extensions travel in the one-byte form while every id is at most 14 and every value 1..16
// bytes long, in the two-byte form otherwise; adding one that needs the two-byte form rewrites
// the block. Extensions and CSRCs may be set before or after the payload (the payload moves).
//
//   RtpPacketToSend packet(&map);
//   packet.SetPayloadType(111); packet.SetSequenceNumber(seq); packet.SetSsrc(ssrc);
//   packet.SetExtension<AudioLevelExtension>(true, 30);
//   packet.SetPayload(opus_frame);
//   transport.Send(packet.data());
class RtpPacketToSend {
public:
    static constexpr size_t kFixedHeaderSize = 12;
    static constexpr size_t kMaxCsrcs = 15;
    static constexpr size_t kDefaultCapacity = 1500;

    // `extensions` (may be null: then no extension can be set) must outlive the packet.
    explicit RtpPacketToSend(const RtpHeaderExtensionMap* extensions,
                             size_t capacity = kDefaultCapacity);

    bool Marker() const { return (buffer_[1] & 0x80) != 0; }
    uint8_t PayloadType() const { return buffer_[1] & 0x7f; }
    uint16_t SequenceNumber() const;
    uint32_t Timestamp() const;
    uint32_t Ssrc() const;
    std::vector<uint32_t> Csrcs() const;

    void SetMarker(bool marker);
    // Payload types are seven bits; larger values are cut to them.
    void SetPayloadType(uint8_t payload_type);
    void SetSequenceNumber(uint16_t sequence_number);
    void SetTimestamp(uint32_t timestamp);
    void SetSsrc(uint32_t ssrc);
    // False (nothing changed) for more than 15 or when the packet would outgrow its capacity.
    bool SetCsrcs(std::span<const uint32_t> csrcs);

    // Writes an extension's value (the extension class's Write); an existing value of the same
    // extension is replaced. False when the extension is not in the map, the value does not
    // fit the packet's capacity, or the class refuses the value.
    template <typename Extension, typename... Values>
    bool SetExtension(const Values&... values) {
        const std::optional<std::span<uint8_t>> slot =
            AllocateExtension(Extension::kId, Extension::ValueSize(values...));
        return slot && Extension::Write(*slot, values...);
    }
    // Makes room (zero bytes) for a value written later, for example just before sending.
    template <typename Extension>
    bool ReserveExtension(size_t size = Extension::kValueSizeBytes) {
        return AllocateExtension(Extension::kId, size).has_value();
    }
    template <typename Extension, typename... Values>
    bool GetExtension(Values... values) const {
        const std::span<const uint8_t> raw = FindExtension(Extension::kId);
        return HasExtension(Extension::kId) && Extension::Parse(raw, values...);
    }
    bool HasExtension(RTPExtensionType type) const { return FindEntry(type) != nullptr; }
    // The value bytes; empty when absent (or when the value is empty).
    std::span<const uint8_t> FindExtension(RTPExtensionType type) const;
    bool RemoveExtension(RTPExtensionType type);

    // Room for `size` payload bytes, replacing any payload and padding; null when the packet
    // would outgrow its capacity. The bytes are the caller's to fill.
    uint8_t* AllocatePayload(size_t size);
    bool SetPayload(std::span<const uint8_t> payload);
    // Padding bytes after the payload (RFC 3550 5.1); the last holds their count, so 1..255, or
    // 0 for none.
    bool SetPadding(size_t padding);

    size_t headers_size() const { return payload_offset_; }
    size_t payload_size() const { return payload_size_; }
    size_t padding_size() const { return padding_size_; }
    size_t size() const { return buffer_.size(); }
    size_t capacity() const { return capacity_; }
    // Lets the packet grow to `capacity` bytes (never below its present size).
    void SetCapacity(size_t capacity);
    size_t FreeCapacity() const { return capacity_ - buffer_.size(); }

    std::span<const uint8_t> data() const { return buffer_; }
    std::span<const uint8_t> payload() const {
        return std::span<const uint8_t>(buffer_).subspan(payload_offset_, payload_size_);
    }
    std::span<uint8_t> mutable_payload() {
        return std::span<uint8_t>(buffer_).subspan(payload_offset_, payload_size_);
    }
    CopyOnWriteBuffer Buffer() const { return CopyOnWriteBuffer(data()); }
    const RtpHeaderExtensionMap* extension_map() const { return extensions_; }

private:
    struct Extension {
        uint8_t id;
        size_t length;
        size_t offset;  // of the value within buffer_
    };

    size_t CsrcCount() const { return buffer_[0] & 0x0f; }
    const Extension* FindEntry(RTPExtensionType type) const;
    std::optional<std::span<uint8_t>> AllocateExtension(RTPExtensionType type, size_t size);
    // Rebuilds the extension block from `values` (one entry per extension, in order) and puts
    // it in place of the old one, moving the payload. False when the result does not fit.
    bool RewriteExtensions(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& values);
    // Replaces buffer_[offset, offset + old_size) with `bytes` and moves what follows.
    bool Splice(size_t offset, size_t old_size, std::span<const uint8_t> bytes);

    const RtpHeaderExtensionMap* extensions_;
    size_t capacity_;
    std::vector<uint8_t> buffer_;
    std::vector<Extension> extension_entries_;
    size_t extensions_size_ = 0;  // the whole block with its four-byte header
    size_t payload_offset_ = kFixedHeaderSize;
    size_t payload_size_ = 0;
    size_t padding_size_ = 0;
};

}  // namespace webrtc
