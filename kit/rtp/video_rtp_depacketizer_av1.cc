/*
 * Checks AV1 RTP payloads and rebuilds a frame's OBUs from them. Parse splits a packet into
 * elements to validate it and to read key frame and size hints, but hands the payload on with its
 * aggregation byte. AssembleFrame needs that byte again: it splits each payload once more, joins
 * elements cut at packet borders and passes whole ones to AppendObu, which writes the size fields.
 * One bad element or a gap in the fragments drops the whole frame.
 */
#include "kit/rtp/video_rtp_depacketizer_av1.h"

#include <algorithm>
#include <vector>

#include "kit/base/byte_buffer.h"
#include "kit/rtp/rtp_packetizer_av1.h"
#include "kit/video/bitstream_reader.h"

namespace webrtc {
namespace {

constexpr uint8_t kZBit = 0x80;
constexpr uint8_t kYBit = 0x40;
constexpr uint8_t kNBit = 0x08;
constexpr uint8_t kObuForbiddenBit = 0x80;
constexpr uint8_t kObuExtensionBit = 0x04;
constexpr uint8_t kObuSizeBit = 0x02;
constexpr uint8_t kObuTypeSequenceHeader = 1;
constexpr uint8_t kObuTypeTemporalDelimiter = 2;
constexpr uint8_t kObuTypeTileList = 8;

// One packet's OBU elements (W says how many; 0 means each has a length field).
bool SplitElements(std::span<const uint8_t> payload, std::vector<std::span<const uint8_t>>& out) {
    out.clear();
    // The aggregation byte alone carries no element, so two bytes are the least.
    if (payload.size() < 2) return false;
    // W sits in bits 4 and 5: an aggregation byte of 0x20 gives a count of 2.
    const size_t count = (payload[0] >> 4) & 0x03;
    ByteBufferReader reader(payload.subspan(1));
    while (reader.Length() > 0) {
        uint64_t length = reader.Length();
        // With a nonzero W the last element has no length field and takes the rest. For W = 2 the
        // first element is read with a length and the second runs to the end of the payload.
        if (count == 0 || out.size() + 1 < count) {
            if (!RtpPacketizerAv1::ReadLeb128(reader, &length) || length > reader.Length()) return false;
        }
        // Callers read the first byte of an element without checking, so an empty one must not get
        // through.
        if (length == 0) return false;
        std::span<const uint8_t> element;
        reader.ReadByteArray(&element, static_cast<size_t>(length));
        out.push_back(element);
    }
    // Fails when the payload ran out before W elements were found.
    return !out.empty() && (count == 0 || out.size() == count);
}

// Reads a variable-length number: n zeros, a one, then n more bits added to 2^n - 1. The bits
// 00101 give n = 2, then 1 + 3 = 4.
uint32_t ReadUvlc(BitstreamReader& reader) {
    int leading_zeros = 0;
    while (!reader.ReadBit()) {
        // Stops at the end of the data, and keeps the shift below 32 so that it stays defined.
        if (!reader.Ok() || ++leading_zeros >= 32) return 0xffffffff;
    }
    return reader.ReadBits(leading_zeros) + ((uint32_t{1} << leading_zeros) - 1);
}

// max_frame_width/height of a sequence header OBU's payload (AV1 5.5).
bool ParseSequenceHeaderSize(std::span<const uint8_t> payload, uint16_t* width, uint16_t* height) {
    // Width and height come after fields of variable length, so each earlier field must be
    // consumed exactly, even though its value is not used.
    BitstreamReader reader(payload);
    reader.ConsumeBits(4);  // seq_profile, still_picture
    if (reader.ReadBit()) {  // reduced_still_picture_header
        reader.ConsumeBits(5);
    } else {
        bool decoder_model_info = false;
        int buffer_delay_length = 0;
        if (reader.ReadBit()) {  // timing_info_present_flag
            reader.ConsumeBits(64);
            if (reader.ReadBit()) ReadUvlc(reader);  // equal_picture_interval
            decoder_model_info = reader.ReadBit();
            if (decoder_model_info) {
                // The field stores the length minus one, giving 1 to 32 bits. Each operating point
                // with model data then has two delays of this length and a flag: a length of 10
                // skips 21 bits.
                buffer_delay_length = static_cast<int>(reader.ReadBits(5)) + 1;
                reader.ConsumeBits(32 + 5 + 5);
            }
        }
        const bool initial_display_delay = reader.ReadBit();
        const uint32_t operating_points = reader.ReadBits(5) + 1;
        // The Ok check ends the loop early when the data runs out.
        for (uint32_t i = 0; i < operating_points && reader.Ok(); ++i) {
            reader.ConsumeBits(12);
            // The tier bit is present just for levels above 7.
            if (reader.ReadBits(5) > 7) reader.ConsumeBits(1);
            if (decoder_model_info && reader.ReadBit()) {
                reader.ConsumeBits(2 * static_cast<size_t>(buffer_delay_length) + 1);
            }
            if (initial_display_delay && reader.ReadBit()) reader.ConsumeBits(4);
        }
    }
    // The bit counts are stored minus one, and so are the sizes: 11 bits holding 1279 mean a width
    // of 1280.
    const int width_bits = static_cast<int>(reader.ReadBits(4)) + 1;
    const int height_bits = static_cast<int>(reader.ReadBits(4)) + 1;
    const uint32_t w = reader.ReadBits(width_bits) + 1;
    const uint32_t h = reader.ReadBits(height_bits) + 1;
    // Sixteen one bits plus one make 65536, which would turn into 0 in the 16-bit output. On
    // failure the outputs are left as they were.
    if (!reader.Ok() || w > 0xffff || h > 0xffff) return false;
    *width = static_cast<uint16_t>(w);
    *height = static_cast<uint16_t>(h);
    return true;
}

// Appends one whole OBU element as an OBU with a size field; false when it is malformed.
bool AppendObu(std::span<const uint8_t> element, std::vector<uint8_t>& frame) {
    // The element must not be empty. SplitElements ensures that for whole elements, and joined
    // fragments are made of its non-empty pieces.
    const uint8_t header = element[0];
    if (header & kObuForbiddenBit) return false;
    const size_t header_size = (header & kObuExtensionBit) ? 2 : 1;
    if (element.size() < header_size) return false;
    ByteBufferReader reader(element.subspan(header_size));
    // Without a size field the payload is all that follows the header.
    uint64_t size = reader.Length();
    // A sender may keep the size field; it must then agree with the element.
    if ((header & kObuSizeBit) && (!RtpPacketizerAv1::ReadLeb128(reader, &size) || size > reader.Length())) {
        return false;
    }
    const uint8_t type = (header >> 3) & 0x0f;
    // Temporal delimiters and tile lists are left out of the frame without failing it.
    if (type == kObuTypeTemporalDelimiter || type == kObuTypeTileList) return true;
    // What the reader has left marks where the payload starts: with one header byte and one size
    // byte in a 100-byte element, 98 remain and the payload begins at 2.
    const std::span<const uint8_t> payload = element.subspan(element.size() - reader.Length(),
                                                             static_cast<size_t>(size));
    uint8_t size_field[8];
    const size_t size_length =
        static_cast<size_t>(RtpPacketizerAv1::WriteLeb128(size, size_field) - size_field);
    // A header of 0x30 with a 100-byte payload is written as 0x32, 0x64 and then the payload.
    frame.push_back(static_cast<uint8_t>(header | kObuSizeBit));
    if (header_size == 2) frame.push_back(element[1]);
    frame.insert(frame.end(), size_field, size_field + size_length);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return true;
}

}  // namespace

std::optional<VideoRtpDepacketizer::ParsedRtpPayload> VideoRtpDepacketizerAv1::Parse(
    CopyOnWriteBuffer rtp_payload) {
    std::vector<std::span<const uint8_t>> elements;
    // The spans in elements point into rtp_payload, so the buffer has to stay in place until the
    // last of them has been read.
    if (!SplitElements(rtp_payload.view(), elements)) return std::nullopt;
    const uint8_t aggregation = rtp_payload[0];
    // A continued fragment cannot begin a coded video sequence.
    if ((aggregation & kNBit) && (aggregation & kZBit)) return std::nullopt;
    ParsedRtpPayload parsed;
    RTPVideoHeader& header = parsed.video_header;
    header.codec = kVideoCodecAV1;
    header.is_first_packet_in_frame = aggregation & kNBit;
    header.frame_type = (aggregation & kNBit) ? VideoFrameType::kVideoFrameKey
                                              : VideoFrameType::kVideoFrameDelta;
    const std::span<const uint8_t> first = elements.front();
    // A continued first element starts in the middle of an OBU, so its first byte is no OBU
    // header. A lone element with Y set is cut off at its end.
    const bool whole_first = !(aggregation & kZBit) && !(elements.size() == 1 && (aggregation & kYBit));
    if (whole_first && ((first[0] >> 3) & 0x0f) == kObuTypeSequenceHeader) {
        const size_t header_size = (first[0] & kObuExtensionBit) ? 2 : 1;
        // The size is read just when the payload directly follows the OBU header; a sequence
        // header with its own size field leaves width and height unset here.
        if (first.size() > header_size && !(first[0] & kObuSizeBit)) {
            ParseSequenceHeaderSize(first.subspan(header_size), &header.width, &header.height);
        }
    }
    parsed.video_payload = std::move(rtp_payload);
    return parsed;
}

scoped_refptr<EncodedImageBuffer> VideoRtpDepacketizerAv1::AssembleFrame(
    std::span<const std::span<const uint8_t>> rtp_payloads) const {
    std::vector<uint8_t> frame;
    size_t input_size = 0;
    for (const auto& payload : rtp_payloads) input_size += payload.size();
    // Leaves room for added size fields to limit regrowth; the result does not depend on the
    // estimate.
    frame.reserve(input_size + 8 * rtp_payloads.size());
    std::vector<uint8_t> fragment;  // an OBU element continued in the next packet
    bool continuing = false;
    std::vector<std::span<const uint8_t>> elements;
    for (const auto& payload : rtp_payloads) {
        if (!SplitElements(payload, elements)) return nullptr;
        const bool continues = payload[0] & kZBit;
        const bool will_continue = payload[0] & kYBit;
        // Z must repeat the Y of the packet before. This rejects a frame that starts in the middle
        // of an element, and one where a fragment lost its other half.
        if (continues != continuing) return nullptr;
        for (size_t i = 0; i < elements.size(); ++i) {
            const bool joins = i == 0 && continues;
            const bool to_be_continued = i + 1 == elements.size() && will_continue;
            // With A and the start of B in one packet, and the end of B and C in the next, A and C
            // are appended directly while B goes through fragment. A lone element with both Z and
            // Y set just extends fragment.
            if (!joins && !to_be_continued) {
                if (!AppendObu(elements[i], frame)) return nullptr;
                continue;
            }
            if (!joins) fragment.clear();
            fragment.insert(fragment.end(), elements[i].begin(), elements[i].end());
            if (!to_be_continued) {
                if (!AppendObu(fragment, frame)) return nullptr;
                fragment.clear();
            }
        }
        continuing = will_continue;
    }
    // The last packet promised more data, or the packets held nothing but dropped OBUs.
    if (continuing || frame.empty()) return nullptr;
    // The final size is known only now, after the size fields were added, so the frame is copied
    // once into a padded buffer.
    scoped_refptr<EncodedImageBuffer> buffer = CreateFrameBuffer(frame.size());
    std::copy(frame.begin(), frame.end(), buffer->data());
    return buffer;
}

}  // namespace webrtc
