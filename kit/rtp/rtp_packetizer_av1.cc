/*
 * Splits an encoded AV1 frame into RTP payloads, planning all of them in the constructor and
 * writing one per NextPacket call. ParseObus cuts the input into OBUs, Plan assigns byte ranges of
 * them to packets as Pieces, and NextPacket serializes the next planned packet. The OBUs hold
 * spans, not copies, so the input must stay alive until the last packet is written. If parsing or
 * planning fails, the plan is emptied and no packets are offered.
 */
#include "kit/rtp/rtp_packetizer_av1.h"

#include <algorithm>


namespace webrtc {
namespace {

constexpr size_t kAggregationHeaderSize = 1;
// Up to this many OBU elements, the last one goes without a length field (W = count).
constexpr size_t kMaxElementsWithImpliedLength = 3;
constexpr uint8_t kObuForbiddenBit = 0x80;
constexpr uint8_t kObuExtensionBit = 0x04;
constexpr uint8_t kObuSizeBit = 0x02;
constexpr uint8_t kObuTypeTemporalDelimiter = 2;
constexpr uint8_t kObuTypeTileList = 8;

}  // namespace

// Each byte carries seven bits, so 127 takes one byte and 128 takes two.
size_t RtpPacketizerAv1::Leb128Size(uint64_t value) {
    size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

bool RtpPacketizerAv1::ReadLeb128(ByteBufferReader& reader, uint64_t* value) {
    *value = 0;
    // The low seven bits come first: 0xAC 0x02 reads as 44 + (2 << 7) = 300. Eight bytes carry 56
    // bits at most, so the shift stays within the 64-bit value.
    for (int i = 0; i < 8; ++i) {
        uint8_t byte;
        if (!reader.ReadUInt8(&byte)) return false;
        *value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// Writes exactly Leb128Size(value) bytes, which Cost relies on when NextPacket sizes the payload.
uint8_t* RtpPacketizerAv1::WriteLeb128(uint64_t value, uint8_t* out) {
    while (value >= 0x80) {
        *out++ = static_cast<uint8_t>(0x80 | (value & 0x7f));
        value >>= 7;
    }
    *out++ = static_cast<uint8_t>(value);
    return out;
}

RtpPacketizerAv1::RtpPacketizerAv1(std::span<const uint8_t> payload, PayloadSizeLimits limits,
                                   VideoFrameType frame_type)
    : key_frame_(frame_type == VideoFrameType::kVideoFrameKey) {
    if (!ParseObus(payload) || !Plan(limits)) packets_.clear();
}

bool RtpPacketizerAv1::ParseObus(std::span<const uint8_t> payload) {
    ByteBufferReader reader(payload);
    while (reader.Length() > 0) {
        Obu obu;
        uint8_t header;
        reader.ReadUInt8(&header);
        if (header & kObuForbiddenBit) return false;
        obu.header[obu.header_size++] = static_cast<uint8_t>(header & ~kObuSizeBit);
        if (header & kObuExtensionBit) {
            if (!reader.ReadUInt8(&obu.header[obu.header_size++])) return false;
        }
        // An OBU without a size field extends to the end of the input. A stated size is compared
        // with what remains after the size field itself has been read.
        uint64_t size = reader.Length();
        if ((header & kObuSizeBit) && (!ReadLeb128(reader, &size) || size > reader.Length())) {
            return false;
        }
        std::span<const uint8_t> bytes;
        reader.ReadByteArray(&bytes, static_cast<size_t>(size));
        obu.payload = bytes;
        const uint8_t type = (header >> 3) & 0x0f;
        if (type != kObuTypeTemporalDelimiter && type != kObuTypeTileList) obus_.push_back(obu);
    }
    // Input that holds nothing but dropped OBU types counts as a failure, like empty input.
    return !obus_.empty();
}

// Must match what NextPacket writes, byte for byte. Pieces of 10 and 200 bytes cost 1 + (1 + 10) +
// 200 = 212, the last one going without a length; four pieces of 10 cost 1 + 4 * 11 = 45.
size_t RtpPacketizerAv1::Cost(const std::vector<Piece>& pieces) const {
    size_t cost = kAggregationHeaderSize;
    for (size_t i = 0; i < pieces.size(); ++i) {
        cost += pieces[i].size;
        const bool implied = i + 1 == pieces.size() && pieces.size() <= kMaxElementsWithImpliedLength;
        if (!implied) cost += Leb128Size(pieces[i].size);
    }
    return cost;
}

bool RtpPacketizerAv1::Plan(const PayloadSizeLimits& limits) {
    const auto room = [&](bool first, bool last) -> size_t {
        const size_t reduction = first && last ? limits.single_packet_reduction_len
                                 : first       ? limits.first_packet_reduction_len
                                 : last        ? limits.last_packet_reduction_len
                                               : 0;
        // A reduction as large as the limit leaves no room instead of wrapping around.
        return limits.max_payload_len > reduction ? limits.max_payload_len - reduction : 0;
    };
    size_t obu = 0;
    size_t offset = 0;
    while (obu < obus_.size()) {
        const bool first = packets_.empty();
        // Everything left in this packet, if it fits as the last one.
        std::vector<Piece> rest{{obu, offset, obus_[obu].size() - offset}};
        for (size_t k = obu + 1; k < obus_.size(); ++k) rest.push_back({k, 0, obus_[k].size()});
        if (Cost(rest) <= room(first, true)) {
            packets_.push_back(std::move(rest));
            return true;
        }
        // Otherwise fill a packet, leaving at least one byte for a later one.
        const size_t capacity = room(first, false);
        std::vector<Piece> pieces;
        while (obu < obus_.size()) {
            size_t base = kAggregationHeaderSize;
            // Any piece added now becomes the last, so those before it all need length fields.
            for (const Piece& p : pieces) base += p.size + Leb128Size(p.size);
            const bool needs_length = pieces.size() + 1 > kMaxElementsWithImpliedLength;
            if (base >= capacity) break;
            const size_t available = capacity - base;
            size_t left = obus_[obu].size() - offset;
            const bool whole_rest = obu + 1 == obus_.size();
            const size_t whole_cost = left + (needs_length ? Leb128Size(left) : 0);
            if (!whole_rest && whole_cost <= available) {
                pieces.push_back({obu, offset, left});
                ++obu;
                offset = 0;
                continue;
            }
            // What is left did not fit as a last packet, yet it may fit the larger room of a
            // middle one. Holding back a byte guarantees that another packet follows: with a
            // 100-byte limit and reductions of 20 for single and last packets, a 90-byte OBU goes
            // out as 89 bytes and 1.
            if (whole_rest) --left;
            size_t take = std::min(left, available);
            // The length field shares the available room: of 130 bytes, 129 + 2 is too many, while
            // 128 + 2 fits.
            if (needs_length) {
                while (take > 0 && take + Leb128Size(take) > available) --take;
            }
            if (take > 0) {
                pieces.push_back({obu, offset, take});
                offset += take;
            }
            break;
        }
        // A packet that takes nothing would make the outer loop run forever, so the plan fails
        // instead.
        if (pieces.empty()) return false;
        packets_.push_back(std::move(pieces));
    }
    return !packets_.empty();
}

bool RtpPacketizerAv1::NextPacket(RtpPacketToSend* packet) {
    if (next_ >= packets_.size()) return false;
    const std::vector<Piece>& pieces = packets_[next_];
    uint8_t* out = packet->AllocatePayload(Cost(pieces));
    // next_ has not advanced yet, so the same planned packet can be tried again with a roomier
    // one.
    if (!out) return false;
    const Piece& front = pieces.front();
    const Piece& back = pieces.back();
    const bool continues = front.offset > 0;
    const bool will_continue = back.offset + back.size < obus_[back.obu].size();
    // A count of 0 says that every element has a length field. A key frame's first packet with two
    // whole OBUs starts with 0x28, or 0x68 when the second is cut off.
    const size_t count = pieces.size() <= kMaxElementsWithImpliedLength ? pieces.size() : 0;
    *out++ = static_cast<uint8_t>((continues ? 0x80 : 0) | (will_continue ? 0x40 : 0) |
                                  count << 4 | (next_ == 0 && key_frame_ ? 0x08 : 0));
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        if (i + 1 < pieces.size() || count == 0) out = WriteLeb128(piece.size, out);
        const Obu& obu = obus_[piece.obu];
        // The element's bytes are the header bytes followed by the payload.
        for (size_t at = piece.offset; at < piece.offset + piece.size; ++at) {
            // Offsets count the header bytes too, so a fragment may begin inside the header. Once
            // past it, the rest of the piece is copied in one go.
            if (at >= obu.header_size) {
                out = std::copy_n(obu.payload.begin() + static_cast<std::ptrdiff_t>(at - obu.header_size),
                                  piece.offset + piece.size - at, out);
                break;
            }
            *out++ = obu.header[at];
        }
    }
    ++next_;
    // Compared after the increment, so the marker is set on the frame's last packet only.
    packet->SetMarker(next_ == packets_.size());
    return true;
}

}  // namespace webrtc
