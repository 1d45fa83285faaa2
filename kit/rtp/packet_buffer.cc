#include "kit/rtp/packet_buffer.h"

#include <algorithm>

namespace webrtc {

PacketBuffer::PacketBuffer(size_t max_packets, size_t max_bytes)
    : max_packets_(std::max<size_t>(max_packets, 1)), max_bytes_(max_bytes) {}

const PacketBuffer::Packet* PacketBuffer::Find(int64_t seq) const {
    const auto it = packets_.find(seq);
    return it == packets_.end() ? nullptr : it->second.get();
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
    for (auto it = packets_.begin(); it != packets_.end() && it->first < seq;) {
        bytes_ -= it->second->video_payload.size();
        it = packets_.erase(it);
    }
}

void PacketBuffer::Emit(const Range& range, InsertResult& result) {
    EraseBefore(range.first);
    Frame frame;
    for (int64_t seq = range.first; seq <= range.last; ++seq) {
        auto node = packets_.extract(seq);
        bytes_ -= node.mapped()->video_payload.size();
        frame.packets.push_back(std::move(node.mapped()));
    }
    result.frames.push_back(std::move(frame));
    next_ = range.last + 1;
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
    const int64_t reference = next_ ? *next_ : (packets_.empty() ? seq : packets_.begin()->first);
    const int64_t span = static_cast<int64_t>(max_packets_);
    if (next_ && seq < *next_ && *next_ - seq <= span) return result;  // late or repeated
    if (packets_.count(seq)) return result;                         // duplicate
    const bool out_of_range = seq - reference >= span || reference - seq > span;
    if (out_of_range || packets_.size() + 1 > max_packets_ ||
        bytes_ + packet->video_payload.size() > max_bytes_) {
        Clear();
        result.buffer_cleared = true;
        if (packet->video_payload.size() > max_bytes_) return result;
    }
    bytes_ += packet->video_payload.size();
    packets_.emplace(seq, std::move(packet));
    EmitReady(seq, result);
    return result;
}

void PacketBuffer::ClearTo(uint16_t seq_num) {
    const int64_t seq = unwrapper_.PeekUnwrap(seq_num);
    EraseBefore(seq + 1);
    if (next_ && *next_ <= seq) next_.reset();
}

void PacketBuffer::Clear() {
    packets_.clear();
    bytes_ = 0;
    next_.reset();
}

}  // namespace webrtc
