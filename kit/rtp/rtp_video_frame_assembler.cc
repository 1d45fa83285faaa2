/*
 * Turns the RTP packets of a video stream into encoded frames. InsertPacket depacketizes each
 * payload and passes it to buffer_, which hands back groups of packets as frames; Assemble then
 * joins their payloads and merges their headers into one. A key frame is asked for when a payload
 * does not parse, when the buffer reports that it was cleared, or when a frame with content cannot
 * be assembled.
 */
#include "kit/rtp/rtp_video_frame_assembler.h"

#include <span>

namespace webrtc {

RtpVideoFrameAssembler::RtpVideoFrameAssembler(VideoCodecType codec, size_t max_packets,
                                               size_t max_bytes)
    : depacketizer_(CreateVideoRtpDepacketizer(codec)), buffer_(max_packets, max_bytes) {}

RtpVideoFrameAssembler::Result RtpVideoFrameAssembler::InsertPacket(const RtpPacket& packet) {
    Result result;
    // Without a depacketizer for the codec, every packet yields an empty result and no key frame
    // request.
    if (!depacketizer_) return result;
    auto entry = std::make_unique<PacketBuffer::Packet>();
    entry->seq_num = packet.SequenceNumber();
    entry->timestamp = packet.Timestamp();
    entry->marker = packet.Marker();
    entry->payload_type = packet.PayloadType();
    // A packet without payload skips the depacketizer but still enters the buffer under its
    // sequence number, marked as a complete empty frame of its own.
    if (packet.payload_size() == 0) {
        entry->video_header.frame_type = VideoFrameType::kEmptyFrame;
        entry->video_header.is_first_packet_in_frame = true;
        entry->video_header.is_last_packet_in_frame = true;
    } else {
        auto parsed = depacketizer_->Parse(CopyOnWriteBuffer(packet.payload()));
        // A payload that does not parse never reaches the buffer, so its sequence number stays
        // unknown there.
        if (!parsed) {
            result.key_frame_needed = true;
            return result;
        }
        entry->video_header = std::move(parsed->video_header);
        entry->video_payload = std::move(parsed->video_payload);
    }
    PacketBuffer::InsertResult inserted = buffer_.InsertPacket(std::move(entry));
    result.key_frame_needed = inserted.buffer_cleared;
    for (PacketBuffer::Frame& frame : inserted.frames) {
        AssembledFrame assembled;
        if (Assemble(frame, assembled)) {
            // Assemble also returns false for frames made up of empty packets; those are expected
            // and must not trigger a key frame request.
            result.frames.push_back(std::move(assembled));
        } else if (frame.packets.front()->video_header.frame_type != VideoFrameType::kEmptyFrame) {
            result.key_frame_needed = true;
        }
    }
    return result;
}

bool RtpVideoFrameAssembler::Assemble(PacketBuffer::Frame& frame, AssembledFrame& out) const {
    std::vector<std::span<const uint8_t>> payloads;
    payloads.reserve(frame.packets.size());
    // The first packet's header is the base, so the frame must hold at least one packet. Later
    // packets only add to it: a single key packet makes the whole frame a key frame, and the
    // dimensions come from the first packet that has both when the base has no width.
    RTPVideoHeader header = frame.packets.front()->video_header;
    for (const auto& packet : frame.packets) {
        const RTPVideoHeader& h = packet->video_header;
        if (h.frame_type == VideoFrameType::kEmptyFrame) continue;
        if (h.frame_type == VideoFrameType::kVideoFrameKey) header.frame_type = h.frame_type;
        if (h.width && h.height && !header.width) {
            header.width = h.width;
            header.height = h.height;
        }
        payloads.push_back(packet->video_payload.view());
    }
    if (payloads.empty()) return false;
    scoped_refptr<EncodedImageBuffer> bytes = depacketizer_->AssembleFrame(payloads);
    if (!bytes) return false;
    // The merged header now describes the whole frame, which is both its first and last part.
    header.is_first_packet_in_frame = true;
    header.is_last_packet_in_frame = true;

    const PacketBuffer::Packet& first = *frame.packets.front();
    out.image.SetEncodedData(bytes);
    out.image.set_size(bytes->size());
    out.image.SetRtpTimestamp(first.timestamp);
    out.image._frameType = header.frame_type;
    out.image._encodedWidth = header.width;
    out.image._encodedHeight = header.height;
    if (const auto* vp8 = std::get_if<RTPVideoHeaderVP8>(&header.video_type_header)) {
        // The index is set only when the stream carries one, so the marker value for "none" does
        // not end up in the image.
        if (vp8->temporal_idx != kNoTemporalIdx) out.image.SetTemporalIndex(vp8->temporal_idx);
    } else if (const auto* vp9 = std::get_if<RTPVideoHeaderVP9>(&header.video_type_header)) {
        if (vp9->temporal_idx != kNoTemporalIdx) out.image.SetTemporalIndex(vp9->temporal_idx);
        if (vp9->spatial_idx != kNoSpatialIdx) out.image.SetSpatialIndex(vp9->spatial_idx);
    }
    // Moved last, because the image fields above are read from this header and vp8 and vp9 point
    // into it.
    out.video_header = std::move(header);
    out.payload_type = first.payload_type;
    out.first_seq_num = first.seq_num;
    out.last_seq_num = frame.packets.back()->seq_num;
    return true;
}

}  // namespace webrtc
