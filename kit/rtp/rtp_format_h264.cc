/*
 * Plans a whole H.264 frame when the packetizer is built, then writes one planned packet per call.
 * The constructor collects views of the non-empty NAL units, and Plan turns them into a queue of
 * packet descriptions that refer to those units by index or subspan, so no payload byte is copied
 * until NextPacket runs. Planning is all or nothing: one unit that cannot be sent empties the
 * queue, and the caller sees zero packets. An empty queue marks the frame's first packet while
 * planning and its end while sending.
 */
#include "kit/rtp/rtp_format_h264.h"

#include <algorithm>

#include "kit/video/h264_common.h"

namespace webrtc {
namespace {

constexpr uint8_t kTypeMask = 0x1f;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr size_t kStapAHeaderSize = 1;
constexpr size_t kLengthFieldSize = 2;
constexpr size_t kFuAHeaderSize = 2;
constexpr size_t kMaxAggregatedUnit = 0xffff;

// Types 0 and 24..31 mean something else as the first byte of a packet (aggregation or
// fragmentation), so such a unit is never sent as a single NAL unit packet.
bool NeedsWrapping(std::span<const uint8_t> nalu) {
    // Reads the first byte without a size check; the constructor keeps only units of at least one
    // byte.
    const uint8_t type = nalu[0] & kTypeMask;
    return type == 0 || type >= kStapA;
}

// A packet that is both first and last uses the single-packet reduction alone, not the sum of the
// other two. A reduction as large as the limit gives 0 instead of wrapping around, so nothing
// fits.
size_t Room(const PayloadSizeLimits& limits, bool first, bool last) {
    size_t reduction = first && last ? limits.single_packet_reduction_len
                       : first       ? limits.first_packet_reduction_len
                       : last        ? limits.last_packet_reduction_len
                                     : 0;
    return limits.max_payload_len > reduction ? limits.max_payload_len - reduction : 0;
}

}  // namespace

RtpPacketizerH264::RtpPacketizerH264(std::span<const uint8_t> payload, PayloadSizeLimits limits) {
    for (const H264::NaluIndex& index : H264::FindNaluIndices(payload)) {
        if (index.payload_size > 0) {
            nalus_.push_back(payload.subspan(index.payload_start_offset, index.payload_size));
        }
    }
    if (!Plan(limits)) packets_.clear();
}

bool RtpPacketizerH264::Plan(const PayloadSizeLimits& limits) {
    const size_t count = nalus_.size();
    for (size_t i = 0; i < count;) {
        const bool first = packets_.empty();
        const std::span<const uint8_t> nalu = nalus_[i];
        // The room if this unit travels alone; it can be the frame's last packet only when no unit
        // follows.
        const size_t room = Room(limits, first, i + 1 == count);
        // Aggregate this unit with as many following ones as fit in one STAP-A.
        size_t stap_size = kStapAHeaderSize + kLengthFieldSize + nalu.size();
        size_t end = i + 1;
        if (nalu.size() <= kMaxAggregatedUnit) {
            // Taking in the final unit makes this the frame's last packet, so the room is worked
            // out again for each candidate. Units of 10 and 4 bytes need 1 + 2 + 10 + 2 + 4 = 19
            // bytes.
            while (end < count && nalus_[end].size() <= kMaxAggregatedUnit &&
                   stap_size + kLengthFieldSize + nalus_[end].size() <=
                       Room(limits, first, end + 1 == count)) {
                stap_size += kLengthFieldSize + nalus_[end].size();
                ++end;
            }
        }
        const size_t stap_room = Room(limits, first, end == count);
        // A STAP-A with a single unit costs three extra bytes, so it is used only for a type that
        // may not stand as a packet's first byte.
        if (end - i >= 2 || (NeedsWrapping(nalu) && stap_size <= stap_room)) {
            packets_.push_back({PacketUnit::Kind::kStapA, i, end - i, {}, false, false});
            i = end;
        } else if (!NeedsWrapping(nalu) && nalu.size() <= room) {
            packets_.push_back({PacketUnit::Kind::kSingle, i, 1, {}, false, false});
            ++i;
        } else {
            if (!PlanFragments(i, limits, first, i + 1 == count)) return false;
            ++i;
        }
    }
    return !packets_.empty();
}

bool RtpPacketizerH264::PlanFragments(size_t index, const PayloadSizeLimits& limits, bool first,
                                      bool last) {
    // The FU headers replace the unit's header byte.
    const std::span<const uint8_t> data = nalus_[index].subspan(1);
    if (limits.max_payload_len <= kFuAHeaderSize) return false;
    PayloadSizeLimits fragment_limits;
    fragment_limits.max_payload_len = limits.max_payload_len - kFuAHeaderSize;
    // The splitter sees one unit and not the frame, so its first, last and single cases are mapped
    // to the unit's place in the frame. Fragments of a middle unit get no reduction at all.
    fragment_limits.first_packet_reduction_len = first ? limits.first_packet_reduction_len : 0;
    fragment_limits.last_packet_reduction_len = last ? limits.last_packet_reduction_len : 0;
    fragment_limits.single_packet_reduction_len =
        first && last ? limits.single_packet_reduction_len
        : first       ? limits.first_packet_reduction_len
        : last        ? limits.last_packet_reduction_len
                      : 0;
    // With a limit of 1200 and no reductions, a 3000-byte unit leaves 2999 bytes to split into
    // pieces of at most 1198, which takes three fragments.
    const std::vector<size_t> sizes = SplitAboutEqually(data.size(), fragment_limits);
    if (sizes.empty()) return false;
    size_t offset = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
        packets_.push_back({PacketUnit::Kind::kFuA, index, 1, data.subspan(offset, sizes[k]), k == 0,
                            k + 1 == sizes.size()});
        offset += sizes[k];
    }
    return true;
}

bool RtpPacketizerH264::NextPacket(RtpPacketToSend* packet) {
    if (packets_.empty()) return false;
    const PacketUnit& unit = packets_.front();
    uint8_t* out = nullptr;
    switch (unit.kind) {
        case PacketUnit::Kind::kSingle: {
            const auto nalu = nalus_[unit.first_nalu];
            out = packet->AllocatePayload(nalu.size());
            if (!out) return false;
            std::copy(nalu.begin(), nalu.end(), out);
            break;
        }
        case PacketUnit::Kind::kStapA: {
            size_t size = kStapAHeaderSize;
            uint8_t nri = 0;
            for (size_t k = 0; k < unit.nalu_count; ++k) {
                const auto nalu = nalus_[unit.first_nalu + k];
                size += kLengthFieldSize + nalu.size();
                // The aggregate is as important as its most important unit (RFC 6184 5.7.1).
                nri = std::max<uint8_t>(nri, nalu[0] & 0x60);
            }
            out = packet->AllocatePayload(size);
            if (!out) return false;
            *out++ = static_cast<uint8_t>(nri | kStapA);
            for (size_t k = 0; k < unit.nalu_count; ++k) {
                const auto nalu = nalus_[unit.first_nalu + k];
                *out++ = static_cast<uint8_t>(nalu.size() >> 8);
                *out++ = static_cast<uint8_t>(nalu.size());
                out = std::copy(nalu.begin(), nalu.end(), out);
            }
            break;
        }
        case PacketUnit::Kind::kFuA: {
            // A unit header of 0x65 gives 0x7c as the first FU byte, then 0x85 in the first
            // fragment, 0x05 in a middle one and 0x45 in the last, from which a receiver can
            // rebuild the header.
            const uint8_t header = nalus_[unit.first_nalu][0];
            out = packet->AllocatePayload(kFuAHeaderSize + unit.fragment.size());
            if (!out) return false;
            *out++ = static_cast<uint8_t>((header & 0xe0) | kFuA);
            *out++ = static_cast<uint8_t>((unit.first_fragment ? 0x80 : 0) |
                                          (unit.last_fragment ? 0x40 : 0) | (header & kTypeMask));
            std::copy(unit.fragment.begin(), unit.fragment.end(), out);
            break;
        }
    }
    // The entry goes only once its bytes are written: a failed allocation returns earlier and
    // leaves it queued, and `unit` refers to the front element until here.
    packets_.pop_front();
    packet->SetMarker(packets_.empty());
    return true;
}

}  // namespace webrtc
