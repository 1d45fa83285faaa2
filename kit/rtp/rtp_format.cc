/*
 * Chooses the packetizer for a video codec and provides the size planning for splitting a payload
 * over several packets. Create hands back a packetizer only if it has at least one packet to give,
 * so callers have a single null check for empty input, an unsupported codec and limits that leave
 * no room.
 */
#include "kit/rtp/rtp_format.h"

#include <algorithm>
#include <numeric>

#include "kit/rtp/rtp_format_h264.h"
#include "kit/rtp/rtp_format_vp8.h"
#include "kit/rtp/rtp_format_vp9.h"
#include "kit/rtp/rtp_packetizer_av1.h"

namespace webrtc {

std::unique_ptr<RtpPacketizer> RtpPacketizer::Create(VideoCodecType type,
                                                     std::span<const uint8_t> payload,
                                                     PayloadSizeLimits limits,
                                                     const RTPVideoHeader& video_header) {
    if (payload.empty()) return nullptr;
    std::unique_ptr<RtpPacketizer> packetizer;
    switch (type) {
        case kVideoCodecVP8: {
            const auto* vp8 = std::get_if<RTPVideoHeaderVP8>(&video_header.video_type_header);
            // A header holding another codec's alternative makes get_if return null, and default
            // VP8 fields are used instead.
            packetizer = std::make_unique<RtpPacketizerVp8>(payload, limits,
                                                            vp8 ? *vp8 : RTPVideoHeaderVP8());
            break;
        }
        case kVideoCodecVP9: {
            const auto* vp9 = std::get_if<RTPVideoHeaderVP9>(&video_header.video_type_header);
            packetizer = std::make_unique<RtpPacketizerVp9>(payload, limits,
                                                            vp9 ? *vp9 : RTPVideoHeaderVP9());
            break;
        }
        case kVideoCodecH264:
            packetizer = std::make_unique<RtpPacketizerH264>(payload, limits);
            break;
        case kVideoCodecAV1:
            packetizer =
                std::make_unique<RtpPacketizerAv1>(payload, limits, video_header.frame_type);
            break;
        default:
            return nullptr;
    }
    return packetizer->NumPackets() > 0 ? std::move(packetizer) : nullptr;
}

// Returns sizes in packet order that add up to payload_len, or nothing if no split fits. For 25
// bytes with max 10, first reduction 4, last reduction 2 and no single-packet fit, the room is 6,
// 10, 10, 8 and the result 6, 6, 6, 7.
std::vector<size_t> RtpPacketizer::SplitAboutEqually(size_t payload_len,
                                                     const PayloadSizeLimits& limits) {
    const size_t max = limits.max_payload_len;
    if (payload_len == 0) return {};
    // The first test keeps the unsigned subtraction from wrapping.
    if (limits.single_packet_reduction_len < max &&
        payload_len <= max - limits.single_packet_reduction_len) {
        return {payload_len};
    }
    if (limits.first_packet_reduction_len >= max || limits.last_packet_reduction_len >= max) {
        return {};
    }
    const size_t first_cap = max - limits.first_packet_reduction_len;
    const size_t last_cap = max - limits.last_packet_reduction_len;
    // The fewest packets whose room holds the payload: first and last, then full middle ones.
    size_t count = 2;
    if (payload_len > first_cap + last_cap) {
        count += (payload_len - first_cap - last_cap + max - 1) / max;
    }
    // No packet may be empty: one byte that doesn't fit the single-packet case cannot fill two.
    if (payload_len < count) return {};
    std::vector<size_t> caps(count, max);
    caps[0] = first_cap;
    caps[count - 1] = last_cap;
    // Fill the packets with the least room first, each with an even share of what is left (or
    // all its room): the others then share the rest evenly.
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return caps[a] < caps[b]; });
    std::vector<size_t> sizes(count);
    size_t remaining = payload_len;
    for (size_t k = 0; k < count; ++k) {
        const size_t left = count - k;
        // The share is rounded up, so 19 bytes over 3 packets starts with 7. What a small packet
        // cannot hold passes to those with more room; the reverse order could leave bytes over at
        // the end.
        const size_t share = std::min(caps[order[k]], (remaining + left - 1) / left);
        sizes[order[k]] = share;
        remaining -= share;
    }
    return sizes;
}

}  // namespace webrtc
