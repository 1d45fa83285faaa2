/*
 * Stores packets in a ring indexed by the low bits of the unwrapped sequence number and cuts them
 * into frames once both ends are known. An insertion first rejects old and duplicate packets, then
 * checks the limits, stores the packet and emits what has become ready. Frame boundaries are
 * worked out from neighbouring packets on demand, with no state kept per frame. Emitting advances
 * the low end, the expected next number and the floor together, and later insertions are judged
 * against them.
 */
#include "kit/rtp/packet_buffer.h"

#include <algorithm>

namespace webrtc {

namespace {

// Rounds up so that a bit mask can replace the modulo: 1000 gives 1024 slots and a mask of 1023.
size_t PowerOfTwoAtLeast(size_t n) {
    size_t size = 1;
    while (size < n) size <<= 1;
    return size;
}

}  // namespace

PacketBuffer::PacketBuffer(size_t max_packets, size_t max_bytes)
    : max_packets_(std::max<size_t>(max_packets, 1)), max_bytes_(max_bytes),
      slots_(PowerOfTwoAtLeast(max_packets_)), mask_(slots_.size() - 1) {}

// Keeps the byte and packet counts in step with the slots but leaves low_ and high_ to the caller.
// A hole gives null, so ranges with gaps can be walked.
std::unique_ptr<PacketBuffer::Packet> PacketBuffer::Take(int64_t seq) {
    if (!Find(seq)) return nullptr;
    std::unique_ptr<Packet> packet = std::move(slots_[static_cast<size_t>(seq) & mask_].packet);
    bytes_ -= packet->video_payload.size();
    --count_;
    return packet;
}

bool PacketBuffer::EndsFrame(int64_t seq) const {
    const Packet* packet = Find(seq);
    if (!packet) return false;
    if (packet->marker || packet->video_header.is_last_packet_in_frame) return true;
    const Packet* next = Find(seq + 1);
    return next && (next->timestamp != packet->timestamp || next->video_header.is_first_packet_in_frame);
}

bool PacketBuffer::StartsFrame(int64_t seq) const {
    const Packet* packet = Find(seq);
    if (!packet) return false;
    // The frame before has already left the buffer when next_ is reached, so its last packet
    // cannot be looked up; next_ stands in for it.
    if (packet->video_header.is_first_packet_in_frame || (next_ && seq == *next_)) return true;
    const Packet* previous = Find(seq - 1);
    return previous && (previous->marker || previous->video_header.is_last_packet_in_frame ||
                        previous->timestamp != packet->timestamp);
}

std::optional<int64_t> PacketBuffer::FindEnd(int64_t first) const {
    for (int64_t seq = first; Find(seq); ++seq) {
        if (EndsFrame(seq)) return seq;
    }
    return std::nullopt;
}

// The packet at seq must be held, since the walk back reads its timestamp. A hole before the start
// is found gives no range.
std::optional<PacketBuffer::Range> PacketBuffer::FrameAround(int64_t seq) const {
    int64_t first = seq;
    while (!StartsFrame(first)) {
        const Packet* previous = Find(first - 1);
        if (!previous || previous->timestamp != Find(first)->timestamp) return std::nullopt;
        --first;
    }
    const std::optional<int64_t> last = FindEnd(first);
    if (!last || *last < seq) return std::nullopt;
    return Range{first, *last};
}

bool PacketBuffer::IsKeyFrame(const Range& range) const {
    for (int64_t seq = range.first; seq <= range.last; ++seq) {
        if (Find(seq)->video_header.frame_type == VideoFrameType::kVideoFrameKey) return true;
    }
    return false;
}

void PacketBuffer::EraseBefore(int64_t seq) {
    if (count_ == 0) return;
    // Stopping at high_ keeps the loop short when seq lies far beyond what is held.
    for (int64_t at = low_; at < seq && at <= high_; ++at) Take(at);
    low_ = std::max(low_, seq);
}

void PacketBuffer::Emit(const Range& range, InsertResult& result) {
    EraseBefore(range.first);
    Frame frame;
    for (int64_t seq = range.first; seq <= range.last; ++seq) frame.packets.push_back(Take(seq));
    low_ = range.last + 1;
    result.frames.push_back(std::move(frame));
    next_ = range.last + 1;
    floor_ = next_;
}

void PacketBuffer::EmitReady(int64_t inserted, InsertResult& result) {
    while (true) {
        while (next_ && Find(*next_)) {
            const std::optional<int64_t> last = FindEnd(*next_);
            if (!last) break;
            Emit({*next_, *last}, result);
        }
        // Blocked by a gap: only a whole key frame lets the stream go on. The new packet may
        // have completed one, or made the frame after it start-known.
        bool jumped = false;
        // A packet that ends its frame also reveals where the next one starts: if 21 is held
        // without a first-packet flag, the arrival of 20 with its marker makes 21 a known start.
        for (const int64_t seq : {inserted, inserted + 1}) {
            if (!Find(seq)) continue;
            const std::optional<Range> range = FrameAround(seq);
            if (range && (!next_ || range->first > *next_) && IsKeyFrame(*range)) {
                Emit(*range, result);
                jumped = true;
                break;
            }
        }
        if (!jumped) return;
    }
}

PacketBuffer::InsertResult PacketBuffer::InsertPacket(std::unique_ptr<Packet> packet) {
    InsertResult result;
    if (!packet) return result;
    const int64_t seq = unwrapper_.Unwrap(packet->seq_num);
    const int64_t span = static_cast<int64_t>(max_packets_);
    // With 2048 packets and a floor of 5000, number 4000 is dropped as late, while 2000 is too far
    // back for that and goes on to the range check, which restarts the buffer.
    if (floor_ && seq < *floor_ && *floor_ - seq <= span) return result;  // late or repeated
    if (Find(seq)) return result;                                       // duplicate
    // Held packets and the floor must stay within max_packets numbers of each other.
    const int64_t low = std::min({seq, count_ ? low_ : seq, floor_ ? *floor_ : seq});
    const int64_t high = std::max({seq, count_ ? high_ : seq, floor_ ? *floor_ : seq});
    // Holding 100, number 2147 still fits at a distance of 2047, but 2148 does not. This bound is
    // what keeps two held packets from sharing a slot.
    const bool out_of_range = high - low >= span;
    if (out_of_range || count_ + 1 > max_packets_ ||
        bytes_ + packet->video_payload.size() > max_bytes_) {
        // A jump of the numbers is a new start; otherwise what was cleared stays old news.
        const std::optional<int64_t> floor = out_of_range ? std::nullopt : floor_;
        // Clear also resets the floor, hence the copy taken before and put back after.
        Clear();
        floor_ = floor;
        result.buffer_cleared = true;
        if (packet->video_payload.size() > max_bytes_) return result;
    }
    // In an empty buffer the old bounds are stale, so the range restarts at this packet.
    low_ = count_ ? std::min(low_, seq) : seq;
    high_ = count_ ? std::max(high_, seq) : seq;
    bytes_ += packet->video_payload.size();
    ++count_;
    slots_[static_cast<size_t>(seq) & mask_] = {seq, std::move(packet)};
    EmitReady(seq, result);
    return result;
}

std::optional<uint16_t> PacketBuffer::FirstMissing() const {
    if (count_ == 0) return std::nullopt;
    // The newest held packet is high_: packets leave from the low end only.
    for (int64_t seq = next_ ? *next_ : low_; seq < high_; ++seq) {
        if (!Find(seq)) return static_cast<uint16_t>(seq);
    }
    return std::nullopt;
}

void PacketBuffer::ClearTo(uint16_t seq_num) {
    const int64_t seq = unwrapper_.PeekUnwrap(seq_num);
    EraseBefore(seq + 1);
    // If the expected number was among those dropped, the chain of frames is broken and only a key
    // frame can resume it. An expected number beyond seq stays valid.
    if (next_ && *next_ <= seq) next_.reset();
    if (!floor_ || *floor_ <= seq) floor_ = seq + 1;
}

// low_ and high_ need no reset, being ignored while count_ is zero. The unwrapper keeps its state,
// so numbering carries on across a clear.
void PacketBuffer::Clear() {
    for (Slot& slot : slots_) slot.packet.reset();
    count_ = 0;
    bytes_ = 0;
    next_.reset();
    floor_.reset();
}

}  // namespace webrtc
