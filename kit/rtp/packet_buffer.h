#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kit/base/copy_on_write_buffer.h"
#include "kit/rtp/rtp_format_video_header.h"
#include "kit/rtp/sequence_number_unwrapper.h"

namespace webrtc {

// Puts one video stream's packets back in order and hands out whole frames, in sequence order,
// from packets that arrive shuffled, duplicated or late. Frames follow one another without a
// gap: a frame waits while a packet before it is missing (reordered, or being resent), unless a
// whole key frame comes in beyond the gap; the buffer then moves on to that key frame and drops
// what was before it. The stream starts at a key frame. Sans-IO: packets in, frames out.
//
// A frame is the packets from its first to its last: the first is known from the codec's
// payload header (or from the packet before it ending a frame), the last by the marker bit,
// the payload header, or the next packet starting another frame (a new RTP timestamp).
//
// Bounded in packets and in payload bytes: a packet that would go beyond either (or a sequence
// number too far from the ones held) empties the buffer, which says so; the stream then needs
// a key frame.
class PacketBuffer {
public:
    struct Packet {
        uint16_t seq_num = 0;
        uint32_t timestamp = 0;
        bool marker = false;
        uint8_t payload_type = 0;
        RTPVideoHeader video_header;
        CopyOnWriteBuffer video_payload;
    };
    // One whole frame: its packets in order.
    struct Frame {
        std::vector<std::unique_ptr<Packet>> packets;
    };
    struct InsertResult {
        std::vector<Frame> frames;
        // The buffer overflowed and dropped everything it held.
        bool buffer_cleared = false;
    };

    static constexpr size_t kDefaultMaxPackets = 2048;
    static constexpr size_t kDefaultMaxBytes = 8 * 1024 * 1024;

    explicit PacketBuffer(size_t max_packets = kDefaultMaxPackets,
                          size_t max_bytes = kDefaultMaxBytes);

    InsertResult InsertPacket(std::unique_ptr<Packet> packet);
    // Drops every packet up to and including `seq_num` (a gap given up on); they, and any
    // copies that come later, are old from then on.
    void ClearTo(uint16_t seq_num);
    // Forgets everything: the next packets are a new start.
    void Clear();

    size_t size() const { return count_; }
    size_t bytes() const { return bytes_; }
    // Nothing follows on from a frame handed out: only a key frame can come next.
    bool WaitingForKeyFrame() const { return !next_.has_value(); }
    // The first packet missing before one that is held: what the next frame waits for (while
    // waiting for a key frame, the first hole among what is held). None when nothing later is
    // held.
    std::optional<uint16_t> FirstMissing() const;

private:
    struct Range {
        int64_t first;
        int64_t last;
    };

    struct Slot {
        int64_t seq = 0;
        std::unique_ptr<Packet> packet;
    };

    const Packet* Find(int64_t seq) const {
        const Slot& slot = slots_[static_cast<size_t>(seq) & mask_];
        return slot.packet && slot.seq == seq ? slot.packet.get() : nullptr;
    }
    std::unique_ptr<Packet> Take(int64_t seq);
    bool StartsFrame(int64_t seq) const;
    bool EndsFrame(int64_t seq) const;
    // The end of the frame starting at `first`, when all its packets are there.
    std::optional<int64_t> FindEnd(int64_t first) const;
    // The whole frame holding `seq`, when its start is known and all its packets are there.
    std::optional<Range> FrameAround(int64_t seq) const;
    bool IsKeyFrame(const Range& range) const;
    void Emit(const Range& range, InsertResult& result);
    void EmitReady(int64_t inserted, InsertResult& result);
    void EraseBefore(int64_t seq);

    const size_t max_packets_;
    const size_t max_bytes_;
    SeqNumUnwrapper unwrapper_;
    // Packets by sequence number, modulo a power of two of at least max_packets: all held
    // packets lie within max_packets numbers of each other, so none share a slot.
    std::vector<Slot> slots_;
    size_t mask_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    // Every held packet lies in [low_, high_].
    int64_t low_ = 0;
    int64_t high_ = 0;
    // The sequence number after the last frame handed out.
    std::optional<int64_t> next_;
    // Packets below this are old: handed out, or given up on.
    std::optional<int64_t> floor_;
};

}  // namespace webrtc
