// Reading and writing integers in network byte order (big-endian) and raw bytes.
//
//   ByteBufferWriter w;
//   w.WriteUInt16(0x0001); w.WriteUInt32(cookie); w.WriteBytes(id, 12);
//   ByteBufferReader r(w.DataView());
//   uint16_t type;
//   if (!r.ReadUInt16(&type)) { ... }   // a failed read returns false and consumes nothing
#ifndef KIT_BASE_BYTE_BUFFER_H_
#define KIT_BASE_BYTE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

class ByteBufferWriter {
public:
    ByteBufferWriter() = default;
    explicit ByteBufferWriter(size_t reserve) { bytes_.reserve(reserve); }

    void WriteUInt8(uint8_t value);
    void WriteUInt16(uint16_t value);
    void WriteUInt24(uint32_t value);  // the low 24 bits
    void WriteUInt32(uint32_t value);
    void WriteUInt64(uint64_t value);
    // Seven bits per byte, least significant group first, high bit set on all but the last.
    void WriteUVarint(uint64_t value);
    void WriteString(std::string_view text);
    void WriteBytes(const uint8_t* data, size_t length);
    void WriteBytes(std::span<const uint8_t> bytes) { WriteBytes(bytes.data(), bytes.size()); }

    const uint8_t* Data() const { return bytes_.data(); }
    std::span<const uint8_t> DataView() const { return bytes_; }
    std::string_view DataAsStringView() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    size_t Length() const { return bytes_.size(); }
    void Clear() { bytes_.clear(); }

private:
    void WriteBigEndian(uint64_t value, int bytes);
    std::vector<uint8_t> bytes_;
};

// Reads from bytes it does not own; they must outlive the reader.
class ByteBufferReader {
public:
    explicit ByteBufferReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    ByteBufferReader(const uint8_t* data, size_t length) : bytes_(data, length) {}

    bool ReadUInt8(uint8_t* value);
    bool ReadUInt16(uint16_t* value);
    bool ReadUInt24(uint32_t* value);
    bool ReadUInt32(uint32_t* value);
    bool ReadUInt64(uint64_t* value);
    // False (nothing consumed) for a truncated or over-long (more than 64 bits) varint.
    bool ReadUVarint(uint64_t* value);
    bool ReadBytes(std::span<uint8_t> out);
    bool ReadBytes(uint8_t* out, size_t length) { return ReadBytes(std::span<uint8_t>(out, length)); }
    bool ReadString(std::string* out, size_t length);
    // A view into the reader's bytes.
    bool ReadStringView(std::string_view* out, size_t length);
    bool ReadByteArray(std::span<const uint8_t>* out, size_t length);

    // The unread bytes.
    const uint8_t* Data() const { return bytes_.data() + position_; }
    std::span<const uint8_t> DataView() const { return bytes_.subspan(position_); }
    size_t Length() const { return bytes_.size() - position_; }
    // Skips `length` bytes; false (nothing skipped) when fewer remain.
    bool Consume(size_t length);

private:
    bool ReadBigEndian(uint64_t* value, int bytes);

    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
};

}  // namespace webrtc

#endif  // KIT_BASE_BYTE_BUFFER_H_
