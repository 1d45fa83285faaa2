/*
 * Turns integers and raw bytes into a growing byte vector, and reads them back through a cursor
 * over bytes owned elsewhere. Fixed-width calls share one big-endian helper on each side, so they
 * differ only in byte count. A read moves position_ only once it has succeeded, so after false the
 * caller still stands at the same byte and may try something else.
 */
#include "kit/base/byte_buffer.h"

#include <cstring>

namespace webrtc {
namespace {

constexpr int kMaxVarintBytes = 10;  // ceil(64 / 7)

}  // namespace

// Emits the low bytes of value, highest first: 0x0102 in two bytes shifts by 8, then by 0, giving
// 01 02. Higher bits are dropped, which is how WriteUInt24 keeps 24 of its 32.
void ByteBufferWriter::WriteBigEndian(uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void ByteBufferWriter::WriteUInt8(uint8_t value) { bytes_.push_back(value); }
void ByteBufferWriter::WriteUInt16(uint16_t value) { WriteBigEndian(value, 2); }
void ByteBufferWriter::WriteUInt24(uint32_t value) { WriteBigEndian(value, 3); }
void ByteBufferWriter::WriteUInt32(uint32_t value) { WriteBigEndian(value, 4); }
void ByteBufferWriter::WriteUInt64(uint64_t value) { WriteBigEndian(value, 8); }

void ByteBufferWriter::WriteUVarint(uint64_t value) {
    while (value >= 0x80) {
        // The cast keeps eight bits and the OR overwrites the top one, which is not lost: it is
        // still in value after the shift by 7. So 300 becomes AC 02.
        bytes_.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    bytes_.push_back(static_cast<uint8_t>(value));
}

void ByteBufferWriter::WriteString(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void ByteBufferWriter::WriteBytes(const uint8_t* data, size_t length) {
    if (length != 0) bytes_.insert(bytes_.end(), data, data + length);
}

bool ByteBufferReader::ReadBigEndian(uint64_t* value, int bytes) {
    if (Length() < static_cast<size_t>(bytes)) return false;
    uint64_t result = 0;
    for (int i = 0; i < bytes; ++i) result = (result << 8) | bytes_[position_ + i];
    position_ += bytes;
    *value = result;
    return true;
}

bool ByteBufferReader::ReadUInt8(uint8_t* value) {
    uint64_t v = 0;
    if (!ReadBigEndian(&v, 1)) return false;
    *value = static_cast<uint8_t>(v);
    return true;
}

bool ByteBufferReader::ReadUInt16(uint16_t* value) {
    uint64_t v = 0;
    if (!ReadBigEndian(&v, 2)) return false;
    *value = static_cast<uint16_t>(v);
    return true;
}

bool ByteBufferReader::ReadUInt24(uint32_t* value) {
    uint64_t v = 0;
    if (!ReadBigEndian(&v, 3)) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool ByteBufferReader::ReadUInt32(uint32_t* value) {
    uint64_t v = 0;
    if (!ReadBigEndian(&v, 4)) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool ByteBufferReader::ReadUInt64(uint64_t* value) { return ReadBigEndian(value, 8); }

// Peeks at position_ + i and commits the advance only at the terminating byte. Running out of
// input, or a tenth byte with its high bit still set, ends the loop and returns false.
bool ByteBufferReader::ReadUVarint(uint64_t* value) {
    uint64_t result = 0;
    for (int i = 0; i < kMaxVarintBytes && position_ + i < bytes_.size(); ++i) {
        const uint8_t byte = bytes_[position_ + i];
        const uint64_t group = byte & 0x7F;
        // The tenth byte may carry only the 64th bit.
        if (i == kMaxVarintBytes - 1 && group > 1) return false;
        result |= group << (7 * i);
        if ((byte & 0x80) == 0) {
            position_ += i + 1;
            *value = result;
            return true;
        }
    }
    return false;
}

bool ByteBufferReader::ReadBytes(std::span<uint8_t> out) {
    if (Length() < out.size()) return false;
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), Data(), out.size());
    position_ += out.size();
    return true;
}

bool ByteBufferReader::ReadString(std::string* out, size_t length) {
    std::string_view view;
    if (!ReadStringView(&view, length)) return false;
    out->assign(view.data(), view.size());
    return true;
}

// The view stays valid only as long as the underlying bytes do; ReadString copies out of it for
// callers that keep the text.
bool ByteBufferReader::ReadStringView(std::string_view* out, size_t length) {
    if (Length() < length) return false;
    *out = std::string_view(reinterpret_cast<const char*>(Data()), length);
    position_ += length;
    return true;
}

bool ByteBufferReader::ReadByteArray(std::span<const uint8_t>* out, size_t length) {
    if (Length() < length) return false;
    *out = DataView().first(length);
    position_ += length;
    return true;
}

bool ByteBufferReader::Consume(size_t length) {
    if (Length() < length) return false;
    position_ += length;
    return true;
}

}  // namespace webrtc
