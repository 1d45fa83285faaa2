/*
 * Turns each H.264 RTP payload into start-code-prefixed bytes and notes what its NAL units say
 * about the frame. The low five bits of the first byte choose between aggregated units, a fragment
 * and a single unit. Parse keeps no state between packets: just the first fragment of a unit
 * writes a start code and header, and later ones add raw bytes, so joining the outputs in packet
 * order restores the unit.
 */
#include "kit/rtp/video_rtp_depacketizer_h264.h"

#include "kit/video/h264_common.h"
#include "kit/video/h264_sps_parser.h"

namespace webrtc {
namespace {

constexpr uint8_t kTypeMask = 0x1f;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr size_t kNalHeaderSize = 1;
constexpr size_t kFuAHeaderSize = 2;

// Notes what one NAL unit says about the frame: key frame, picture size.
void NoteNalu(std::span<const uint8_t> nalu, RTPVideoHeader& header, RTPVideoHeaderH264& h264) {
    // The unit must have at least its header byte; the callers reject empty ones first.
    const uint8_t type = nalu[0] & kTypeMask;
    h264.nalus.push_back({type});
    if (type == H264::kIdr) header.frame_type = VideoFrameType::kVideoFrameKey;
    if (type == H264::kSps) {
        // The SPS is parsed from the RBSP, that is, after the emulation prevention bytes have been
        // taken out.
        const std::vector<uint8_t> rbsp = H264::ParseRbsp(nalu.subspan(kNalHeaderSize));
        // An SPS that does not parse, or whose size does not fit 16 bits, leaves width and height
        // alone and does not reject the packet.
        if (const auto sps = ParseH264Sps(rbsp); sps && sps->width <= 0xffff && sps->height <= 0xffff) {
            header.width = static_cast<uint16_t>(sps->width);
            header.height = static_cast<uint16_t>(sps->height);
        }
    }
}

// A slice type, even IDR, does not tell whether it is the first slice of its picture, so slices do
// not count as a start.
bool StartsAccessUnit(uint8_t type) { return type == H264::kAud || type == H264::kSps; }

void AppendNalu(CopyOnWriteBuffer& out, std::span<const uint8_t> nalu) {
    out.AppendData(kStartCode, sizeof(kStartCode));
    out.AppendData(nalu);
}

}  // namespace

std::optional<VideoRtpDepacketizer::ParsedRtpPayload> VideoRtpDepacketizerH264::Parse(
    CopyOnWriteBuffer rtp_payload) {
    const std::span<const uint8_t> payload = rtp_payload.view();
    if (payload.empty()) return std::nullopt;
    ParsedRtpPayload parsed;
    RTPVideoHeader& header = parsed.video_header;
    header.codec = kVideoCodecH264;
    RTPVideoHeaderH264 h264;
    const uint8_t type = payload[0] & kTypeMask;
    CopyOnWriteBuffer& out = parsed.video_payload;
    if (type == kStapA) {
        h264.packetization_type = H264PacketizationTypes::kH264StapA;
        size_t offset = kNalHeaderSize;
        // The aggregated units each get a start code in place of their two length bytes.
        out.EnsureCapacity(payload.size() * 2);
        // A unit of n bytes grows from n + 2 to n + 4. Even at n = 1 that is 3 to 5, so the
        // doubled capacity is enough.
        while (offset < payload.size()) {
            if (offset + 2 > payload.size()) return std::nullopt;
            // The length is big-endian: 0x01 0x2c means 300 bytes.
            const size_t length = static_cast<size_t>(payload[offset] << 8 | payload[offset + 1]);
            offset += 2;
            // The check above keeps offset within the payload, so the subtraction cannot wrap.
            if (length == 0 || length > payload.size() - offset) return std::nullopt;
            const std::span<const uint8_t> nalu = payload.subspan(offset, length);
            NoteNalu(nalu, header, h264);
            AppendNalu(out, nalu);
            offset += length;
        }
        // A payload of just the STAP-A header reaches this point without any unit, and front()
        // below needs one.
        if (h264.nalus.empty()) return std::nullopt;
        h264.nalu_type = h264.nalus.front().type;
        header.is_first_packet_in_frame = StartsAccessUnit(h264.nalu_type);
    } else if (type == kFuA) {
        h264.packetization_type = H264PacketizationTypes::kH264FuA;
        if (payload.size() < kFuAHeaderSize) return std::nullopt;
        // The top bit of the FU header marks the first fragment of a unit.
        const bool start = payload[1] & 0x80;
        h264.nalu_type = payload[1] & kTypeMask;
        const std::span<const uint8_t> data = payload.subspan(kFuAHeaderSize);
        if (start) {
            // The unit's own header: F and NRI from the indicator, the type from the FU header.
            const uint8_t nalu_header = static_cast<uint8_t>((payload[0] & 0xe0) | h264.nalu_type);
            // An indicator of 0x7c and an FU header of 0x85 give 0x60 | 5 = 0x65, an IDR slice
            // header. A fragmented SPS is listed by type, but its size is not read.
            h264.nalus.push_back({h264.nalu_type});
            if (h264.nalu_type == H264::kIdr) header.frame_type = VideoFrameType::kVideoFrameKey;
            out.EnsureCapacity(sizeof(kStartCode) + kNalHeaderSize + data.size());
            out.AppendData(kStartCode, sizeof(kStartCode));
            out.AppendData(&nalu_header, 1);
            header.is_first_packet_in_frame = StartsAccessUnit(h264.nalu_type);
        }
        // Both FU-A bytes are gone by now, so a later fragment adds nothing but the unit's own
        // data.
        out.AppendData(data);
    } else if (type >= 1 && type < kStapA) {
        h264.packetization_type = H264PacketizationTypes::kH264SingleNalu;
        h264.nalu_type = type;
        NoteNalu(payload, header, h264);
        out.EnsureCapacity(sizeof(kStartCode) + payload.size());
        AppendNalu(out, payload);
        header.is_first_packet_in_frame = StartsAccessUnit(type);
    } else {
        // STAP-B, MTAP and FU-B belong to the interleaved mode; 0, 30 and 31 are undefined.
        return std::nullopt;
    }
    header.video_type_header = std::move(h264);
    return parsed;
}

}  // namespace webrtc
