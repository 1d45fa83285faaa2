#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kit/rtp/packet_buffer.h"
#include "kit/rtp/rtp_packet.h"
#include "kit/rtp/video_rtp_depacketizer.h"
#include "kit/video/encoded_image.h"

namespace webrtc {

// A video receive stream's packets in, its whole encoded frames out, in order: depacketizes
// each packet, puts it in a packet buffer and joins the payloads of each whole frame.
//
//   RtpVideoFrameAssembler assembler(kVideoCodecVP8);
//   for (auto& frame : assembler.InsertPacket(packet).frames) decoder.Decode(frame.image, ...);
class RtpVideoFrameAssembler {
public:
    struct AssembledFrame {
        // The frame's bytes, RTP timestamp, type and (from a key frame's header) size;
        // rotation and timing are for the receive stream to fill.
        EncodedImage image;
        // The first packet's header, with the frame's type and size.
        RTPVideoHeader video_header;
        uint8_t payload_type = 0;
        uint16_t first_seq_num = 0;
        uint16_t last_seq_num = 0;
    };
    struct Result {
        std::vector<AssembledFrame> frames;
        // Something was lost that only a key frame mends: a packet that was not a valid
        // payload, a frame whose packets did not join up, or a buffer overflow.
        bool key_frame_needed = false;
    };

    explicit RtpVideoFrameAssembler(VideoCodecType codec,
                                    size_t max_packets = PacketBuffer::kDefaultMaxPackets,
                                    size_t max_bytes = PacketBuffer::kDefaultMaxBytes);

    // A packet without payload (padding, sent to probe bandwidth) only keeps the sequence
    // numbers continuous.
    Result InsertPacket(const RtpPacket& packet);
    // Gives up on every packet up to `seq_num` (see PacketBuffer::ClearTo).
    void ClearTo(uint16_t seq_num) { buffer_.ClearTo(seq_num); }
    bool WaitingForKeyFrame() const { return buffer_.WaitingForKeyFrame(); }
    std::optional<uint16_t> FirstMissing() const { return buffer_.FirstMissing(); }
    size_t packets_buffered() const { return buffer_.size(); }

private:
    bool Assemble(PacketBuffer::Frame& frame, AssembledFrame& out) const;

    std::unique_ptr<VideoRtpDepacketizer> depacketizer_;
    PacketBuffer buffer_;
};

}  // namespace webrtc
