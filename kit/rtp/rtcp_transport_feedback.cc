/*
 * Builds, serializes and parses transport feedback packets around one list of statuses, packets_.
 * To build, call SetBase first, then AddReceivedPacket in sequence order, then BlockLength and
 * WriteTo, which both derive the chunks afresh from that list. Parse goes the other way, expanding
 * chunks into symbols and then pairing them with deltas. delta_bytes_ has to stay equal to the
 * delta bytes packets_ needs, because the size check and both length calculations rely on it.
 * After Parse nothing can be added until SetBase runs again.
 */
#include "kit/rtp/rtcp_transport_feedback.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kit/rtp/rtcp_byte_io.h"

namespace webrtc::rtcp {
namespace {

// Header, both SSRCs, base sequence, status count, reference time and feedback count.
constexpr size_t kFixedLength = CommonHeader::kHeaderSizeBytes + 8 + 8;
constexpr size_t kChunkLength = 2;

// Status symbols as the two-bit vector and run-length chunks write them.
enum Symbol : uint8_t { kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2, kReserved = 3 };

constexpr size_t kOneBitVectorCapacity = 14;
constexpr size_t kTwoBitVectorCapacity = 7;
constexpr size_t kMaxRunLength = 0x1fff;
constexpr uint16_t kVectorChunkFlag = 0x8000;
constexpr uint16_t kTwoBitVectorFlag = 0x4000;

// One byte holds 0 to 255 ticks unsigned, so 255 is small while 256 and -1 are large. A negative
// delta comes from a packet that arrived before its predecessor in sequence order.
Symbol SymbolOf(const TransportFeedback::PacketStatus& status) {
    if (!status.received) return kNotReceived;
    return status.delta_ticks >= 0 && status.delta_ticks <= 0xff ? kSmallDelta : kLargeDelta;
}

size_t DeltaSize(Symbol symbol) { return symbol == kSmallDelta ? 1 : symbol == kLargeDelta ? 2 : 0; }

// C++ division truncates toward zero, so a negative value with a remainder is moved one down: -1 /
// 64000 gives 0, then -1. Expects a positive divisor.
int64_t FloorDivide(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

// last_arrival_ still holds minus infinity here, so AddReceivedPacket refuses packets until
// SetBase is called.
TransportFeedback::TransportFeedback(size_t max_packet_size)
    : max_packet_size_(std::min(max_packet_size, kMaxPacketSize)) {}

void TransportFeedback::SetBase(uint16_t base_sequence, Timestamp reference_time) {
    const int64_t ticks = FloorDivide(reference_time.us(), kBaseTimeTick.us());
    base_sequence_ = base_sequence;
    // Masking works as a modulo because kReferenceTimeModulo is a power of two; it also wraps
    // negative ticks, -1 becoming 0xffffff.
    reference_time_ticks_ = static_cast<uint32_t>(ticks) & (kReferenceTimeModulo - 1);
    // Deltas count from the rounded time, the one the reader will see. With a reference of 100 ms
    // the base is tick 1, or 64 ms, and a packet arriving at 100 ms gets a delta of 36 ms, 144
    // ticks.
    last_arrival_ = Timestamp::Micros(ticks * kBaseTimeTick.us());
    packets_.clear();
    received_count_ = 0;
    delta_bytes_ = 0;
}

// Bounds the size without encoding the chunks on every add, so a packet may be refused slightly
// early. Eight small deltas give 20 + 2 * 2 + 8 + 3 = 35 bytes here, while one run chunk makes the
// real packet 32.
size_t TransportFeedback::SizeUpperBound(size_t statuses, size_t delta_bytes) const {
    // Every chunk but the last covers at least seven statuses; padding adds at most three bytes.
    const size_t chunks = (statuses + kTwoBitVectorCapacity - 1) / kTwoBitVectorCapacity;
    return kFixedLength + chunks * kChunkLength + delta_bytes + 3;
}

bool TransportFeedback::AddReceivedPacket(uint16_t sequence_number, Timestamp arrival_time) {
    if (!last_arrival_.IsFinite() || !arrival_time.IsFinite()) return false;
    // Both casts keep the arithmetic modulo 2^16. With base 65534 and three statuses, next is 1;
    // sequence number 4 then gives a gap of 3, and 1, 2 and 3 are recorded as lost.
    const uint16_t next = static_cast<uint16_t>(base_sequence_ + packets_.size());
    const uint16_t gap = static_cast<uint16_t>(sequence_number - next);
    // A gap of half the range or more means the packet is older than the last one added.
    if (gap >= 0x8000) return false;
    // Counts the skipped numbers as well as the new packet; the limit keeps the total within the
    // 16-bit status count that WriteTo writes.
    const size_t count = packets_.size() + gap + 1;
    if (count > kMaxReportedPackets) return false;

    const int64_t ticks = time_internal::DivideRounded((arrival_time - last_arrival_).us(),
                                                       kDeltaTick.us());
    if (ticks < std::numeric_limits<int16_t>::min() ||
        ticks > std::numeric_limits<int16_t>::max()) {
        return false;
    }
    const PacketStatus status{sequence_number, true, static_cast<int32_t>(ticks)};
    // The size is tested with the new totals before any member changes, so a refusal leaves the
    // packet ready to be sent as it is.
    const size_t delta_bytes = delta_bytes_ + DeltaSize(SymbolOf(status));
    if (SizeUpperBound(count, delta_bytes) > max_packet_size_) return false;

    for (uint16_t i = 0; i < gap; ++i) {
        packets_.push_back({static_cast<uint16_t>(next + i), false, 0});
    }
    packets_.push_back(status);
    ++received_count_;
    delta_bytes_ = delta_bytes;
    // Moves by the rounded ticks, not to arrival_time, to match the sum a reader forms from the
    // deltas. If 300 us became one tick, this advances 250 us and the other 50 us count toward the
    // next delta, so rounding errors don't pile up.
    last_arrival_ += kDeltaTick * ticks;
    return true;
}

// Greedy encoding: at each position it takes a run chunk, else a one-bit vector, else a two-bit
// one. The result depends on packets_ alone, which is why BlockLength and WriteTo agree on the
// length.
std::vector<uint16_t> TransportFeedback::EncodeChunks() const {
    std::vector<uint16_t> chunks;
    const size_t n = packets_.size();
    for (size_t i = 0; i < n;) {
        const Symbol symbol = SymbolOf(packets_[i]);
        size_t run = 1;
        while (i + run < n && run < kMaxRunLength && SymbolOf(packets_[i + run]) == symbol) ++run;
        // A run chunk wins once the run fills what a vector of its symbol would hold, and for
        // the uniform tail.
        const size_t vector_capacity =
            symbol == kLargeDelta ? kTwoBitVectorCapacity : kOneBitVectorCapacity;
        if (run >= vector_capacity || i + run == n) {
            // The symbol is at most 2, so the top bit stays clear and marks a run. Twenty small
            // deltas become 1 << 13 | 20, or 0x2014.
            chunks.push_back(static_cast<uint16_t>(symbol << 13 | run));
            i += run;
            continue;
        }
        const size_t one_bit = std::min(kOneBitVectorCapacity, n - i);
        bool has_large = false;
        // One large delta among these statuses rules out the one-bit form, even if it lies past
        // the seven that the two-bit vector will cover.
        for (size_t k = 0; k < one_bit; ++k) has_large |= SymbolOf(packets_[i + k]) == kLargeDelta;
        if (!has_large) {
            uint16_t chunk = kVectorChunkFlag;
            for (size_t k = 0; k < one_bit; ++k) {
                // The first status takes bit 13. Small, lost, small at the end of the list gives
                // 0xa800; bits without a status stay zero.
                if (SymbolOf(packets_[i + k]) != kNotReceived) chunk |= 1u << (13 - k);
            }
            chunks.push_back(chunk);
            i += one_bit;
            continue;
        }
        const size_t two_bit = std::min(kTwoBitVectorCapacity, n - i);
        uint16_t chunk = kVectorChunkFlag | kTwoBitVectorFlag;
        for (size_t k = 0; k < two_bit; ++k) {
            // Two bits per status from bit 13 down: small, small, lost, large gives 0xd480.
            chunk |= static_cast<uint16_t>(SymbolOf(packets_[i + k]) << (12 - 2 * k));
        }
        chunks.push_back(chunk);
        i += two_bit;
    }
    return chunks;
}

size_t TransportFeedback::BlockLength() const {
    const size_t unpadded = kFixedLength + EncodeChunks().size() * kChunkLength + delta_bytes_;
    return (unpadded + 3) & ~size_t{3};
}

// The caller provides at least BlockLength() bytes at `out`. The length is worked out from the
// chunks already at hand to avoid encoding them twice.
void TransportFeedback::WriteTo(uint8_t* out) const {
    const std::vector<uint16_t> chunks = EncodeChunks();
    const size_t length =
        (kFixedLength + chunks.size() * kChunkLength + delta_bytes_ + 3) & ~size_t{3};
    uint8_t* at = WriteCommonFeedback(kFeedbackMessageType, kPacketType, length, out);
    WriteBE16(at, base_sequence_);
    WriteBE16(at + 2, static_cast<uint16_t>(packets_.size()));
    WriteBE24(at + 4, reference_time_ticks_);
    at[7] = feedback_sequence_number_;
    at += 8;
    for (uint16_t chunk : chunks) {
        WriteBE16(at, chunk);
        at += kChunkLength;
    }
    // Deltas follow in status order with no marker of their own; a lost packet writes nothing, and
    // the reader finds each width from the symbol.
    for (const PacketStatus& status : packets_) {
        switch (SymbolOf(status)) {
            case kSmallDelta:
                *at++ = static_cast<uint8_t>(status.delta_ticks);
                break;
            case kLargeDelta:
                WriteBE16(at, static_cast<uint16_t>(static_cast<int16_t>(status.delta_ticks)));
                at += 2;
                break;
            default:
                break;
        }
    }
    std::memset(at, 0, static_cast<size_t>(out + length - at));
}

// Everything is read into locals and stored only at the end, so a malformed chunk or delta leaves
// the statuses and counters as they were.
bool TransportFeedback::Parse(const CommonHeader& packet) {
    if (packet.type() != kPacketType || packet.fmt() != kFeedbackMessageType ||
        !ParseCommonFeedback(packet) ||
        packet.payload_size_bytes() < kFixedLength - CommonHeader::kHeaderSizeBytes) {
        return false;
    }
    const uint8_t* at = packet.payload() + kCommonFeedbackLength;
    const uint8_t* const end = packet.payload() + packet.payload_size_bytes();
    const uint16_t base = ReadBE16(at);
    const size_t count = ReadBE16(at + 2);
    const uint32_t reference = ReadBE24(at + 4);
    const uint8_t feedback_count = at[7];
    at += 8;
    if (count == 0) return false;

    std::vector<uint8_t> symbols;
    symbols.reserve(count);
    // Each pass consumes two bytes, so even a run of length zero, which adds no symbol, cannot
    // keep the loop going beyond the payload.
    while (symbols.size() < count) {
        if (end - at < static_cast<ptrdiff_t>(kChunkLength)) return false;
        const uint16_t chunk = ReadBE16(at);
        at += kChunkLength;
        // The last chunk may describe more statuses than remain. With a count of 16, a second
        // one-bit vector yields only 2 symbols.
        const size_t left = count - symbols.size();
        if (!(chunk & kVectorChunkFlag)) {
            const auto symbol = static_cast<uint8_t>(chunk >> 13 & 0x3);
            if (symbol == kReserved) return false;
            symbols.insert(symbols.end(), std::min<size_t>(chunk & kMaxRunLength, left), symbol);
        } else if (!(chunk & kTwoBitVectorFlag)) {
            for (size_t k = 0; k < std::min(kOneBitVectorCapacity, left); ++k) {
                symbols.push_back(chunk >> (13 - k) & 0x1);
            }
        } else {
            for (size_t k = 0; k < std::min(kTwoBitVectorCapacity, left); ++k) {
                const auto symbol = static_cast<uint8_t>(chunk >> (12 - 2 * k) & 0x3);
                if (symbol == kReserved) return false;
                symbols.push_back(symbol);
            }
        }
    }

    std::vector<PacketStatus> packets(count);
    size_t received = 0;
    size_t delta_bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        PacketStatus& status = packets[i];
        status.sequence_number = static_cast<uint16_t>(base + i);
        const size_t size = DeltaSize(static_cast<Symbol>(symbols[i]));
        if (size == 0) continue;
        if (end - at < static_cast<ptrdiff_t>(size)) return false;
        status.received = true;
        // One byte is read unsigned and two bytes signed, so 0xff is 255 ticks but 0xffff is -1.
        status.delta_ticks = size == 1 ? *at : static_cast<int16_t>(ReadBE16(at));
        at += size;
        // Rebuilt, a small delta another sender wrote in two bytes takes one.
        delta_bytes += DeltaSize(SymbolOf(status));
        ++received;
    }
    base_sequence_ = base;
    reference_time_ticks_ = reference;
    feedback_sequence_number_ = feedback_count;
    packets_ = std::move(packets);
    received_count_ = received;
    delta_bytes_ = delta_bytes;
    // A parsed packet is read, not extended.
    last_arrival_ = Timestamp::MinusInfinity();
    return true;
}

}  // namespace webrtc::rtcp
