/*
 * Converts the messages that open a data channel to bytes and back. The writer emits a 12-byte
 * header of big-endian fields, then the label, then the protocol; the parser reads the same
 * offsets and checks both text lengths against the buffer before touching the text. No state is
 * kept between calls, so the functions can be used in any order.
 */
#include "kit/sctp/dcep_message.h"

#include <algorithm>
#include <climits>

namespace webrtc {
namespace {

// One byte of message type, one of channel type, two of priority, four of reliability, two of
// label length and two of protocol length.
constexpr size_t kOpenHeaderSize = 12;
// Channel types; the high bit means unordered.
constexpr uint8_t kReliable = 0x00;
constexpr uint8_t kPartialReliableRexmit = 0x01;
constexpr uint8_t kPartialReliableTimed = 0x02;
constexpr uint8_t kUnorderedBit = 0x80;

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    PutU16(out, static_cast<uint16_t>(v >> 16));
    PutU16(out, static_cast<uint16_t>(v));
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(GetU16(p)) << 16 | GetU16(p + 2);
}

}  // namespace

std::vector<uint8_t> WriteDcepOpenMessage(const DcepOpenMessage& message) {
    uint8_t channel_type = kReliable;
    uint32_t reliability = 0;
    // The header has a single reliability field, so the retransmit count wins if both limits are
    // set.
    if (message.max_retransmits) {
        channel_type = kPartialReliableRexmit;
        reliability = static_cast<uint32_t>(*message.max_retransmits);
    } else if (message.max_retransmit_time_ms) {
        channel_type = kPartialReliableTimed;
        reliability = static_cast<uint32_t>(*message.max_retransmit_time_ms);
    }
    // An unordered channel with max_retransmits 3 gets channel type 0x81 and reliability 3.
    if (!message.ordered) channel_type |= kUnorderedBit;
    std::vector<uint8_t> out;
    out.push_back(kDcepOpenMessageType);
    out.push_back(channel_type);
    PutU16(out, message.priority);
    PutU32(out, reliability);
    PutU16(out, static_cast<uint16_t>(message.label.size()));
    PutU16(out, static_cast<uint16_t>(message.protocol.size()));
    out.insert(out.end(), message.label.begin(), message.label.end());
    out.insert(out.end(), message.protocol.begin(), message.protocol.end());
    return out;
}

std::vector<uint8_t> WriteDcepAckMessage() { return {kDcepAckMessageType}; }

bool IsDcepOpenMessage(const uint8_t* data, size_t size) {
    return size >= 1 && data[0] == kDcepOpenMessageType;
}

bool IsDcepAckMessage(const uint8_t* data, size_t size) {
    return size >= 1 && data[0] == kDcepAckMessageType;
}

std::optional<DcepOpenMessage> ParseDcepOpenMessage(const uint8_t* data, size_t size) {
    // The size test must come first: it keeps data[0] and the fixed offsets below within the
    // buffer.
    if (size < kOpenHeaderSize || data[0] != kDcepOpenMessageType) return std::nullopt;
    const uint8_t channel_type = data[1];
    const size_t label_size = GetU16(data + 8);
    const size_t protocol_size = GetU16(data + 10);
    // With a label of 5 and a protocol of 4, 21 bytes are needed and 20 are refused; extra bytes
    // at the end are ignored.
    if (kOpenHeaderSize + label_size + protocol_size > size) return std::nullopt;
    DcepOpenMessage message;
    message.priority = GetU16(data + 2);
    const uint32_t reliability = GetU32(data + 4);
    switch (channel_type & ~kUnorderedBit) {
        case kReliable:
            break;
        case kPartialReliableRexmit:
            // Clamped because the wire value is unsigned: 0xFFFFFFFF becomes 2147483647 instead of
            // a negative count.
            message.max_retransmits = static_cast<int>(std::min<uint32_t>(reliability, INT32_MAX));
            break;
        case kPartialReliableTimed:
            message.max_retransmit_time_ms =
                static_cast<int>(std::min<uint32_t>(reliability, INT32_MAX));
            break;
        default:
            return std::nullopt;
    }
    message.ordered = (channel_type & kUnorderedBit) == 0;
    const char* text = reinterpret_cast<const char*>(data + kOpenHeaderSize);
    message.label.assign(text, label_size);
    message.protocol.assign(text + label_size, protocol_size);
    return message;
}

}  // namespace webrtc
