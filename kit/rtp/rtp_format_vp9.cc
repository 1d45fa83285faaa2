/*
 * Cuts one VP9 layer frame into consecutive pieces, each behind a descriptor built for its
 * position. The constructor measures two descriptor sizes, with and without the scalability
 * structure, and plans the piece sizes from them; NextPacket writes the real descriptor and copies
 * the next piece. The plan holds only because the header copy never changes after construction and
 * the begin and end flags do not alter a descriptor's length. An invalid header yields an empty
 * descriptor, which leaves the plan empty and makes no packets.
 */
#include "kit/rtp/rtp_format_vp9.h"

#include <algorithm>

namespace webrtc {
namespace {

constexpr int kVp9MaxPictureId = 0x7fff;
constexpr int kVp9MaxTemporalIdx = 7;
constexpr int kMaxSpatialIdx = 7;
constexpr int kMaxPidDiff = 0x7f;

// Bounds each value by the bits it gets on the wire, since the writers below shift and cast
// without checking. Absent markers pass, and the scalability fields count only when
// ss_data_available is set.
bool ValidHeader(const RTPVideoHeaderVP9& h) {
    const auto valid_diffs = [](const std::vector<uint8_t>& diffs) {
        return diffs.size() <= kMaxVp9RefPics &&
               std::all_of(diffs.begin(), diffs.end(),
                           [](uint8_t d) { return d > 0 && d <= kMaxPidDiff; });
    };
    if (h.picture_id != kNoPictureId && (h.picture_id < 0 || h.picture_id > kVp9MaxPictureId)) {
        return false;
    }
    if (h.tl0_pic_idx != kNoTl0PicIdx && (h.tl0_pic_idx < 0 || h.tl0_pic_idx > 0xff)) return false;
    if (h.temporal_idx != kNoTemporalIdx && h.temporal_idx > kVp9MaxTemporalIdx) return false;
    if (h.spatial_idx != kNoSpatialIdx && h.spatial_idx > kMaxSpatialIdx) return false;
    // Flexible mode needs a reference for every predicted frame.
    if (h.flexible_mode && h.inter_pic_predicted &&
        (h.pid_diffs.empty() || !valid_diffs(h.pid_diffs))) {
        return false;
    }
    if (h.ss_data_available) {
        if (h.num_spatial_layers < 1 || h.num_spatial_layers > kMaxVp9SpatialLayers) return false;
        // The frame count is written as a single byte.
        if (h.gof_present && h.gof.frames.size() > kMaxVp9FramesInGof) return false;
        for (const auto& frame : h.gof.frames) {
            if (frame.temporal_idx > kVp9MaxTemporalIdx || frame.pid_diffs.size() > kMaxVp9RefPics) {
                return false;
            }
        }
    }
    return true;
}

// Expects a header that passed ValidHeader; a layer count of 0 would spoil the first byte. One
// 1280x720 layer with its resolution and a single pattern frame that refers one picture back gives
// 0x18, then 0x05 0x00 0x02 0xd0, then 0x01, 0x04, 0x01: eight bytes.
void WriteScalabilityStructure(const RTPVideoHeaderVP9& h, std::vector<uint8_t>& out) {
    const bool gof = h.gof_present;
    out.push_back(static_cast<uint8_t>((h.num_spatial_layers - 1) << 5 |
                                       (h.spatial_layer_resolution_present ? 0x10 : 0) |
                                       (gof ? 0x08 : 0)));
    if (h.spatial_layer_resolution_present) {
        for (int i = 0; i < h.num_spatial_layers; ++i) {
            out.push_back(static_cast<uint8_t>(h.width[i] >> 8));
            out.push_back(static_cast<uint8_t>(h.width[i]));
            out.push_back(static_cast<uint8_t>(h.height[i] >> 8));
            out.push_back(static_cast<uint8_t>(h.height[i]));
        }
    }
    if (!gof) return;
    out.push_back(static_cast<uint8_t>(h.gof.frames.size()));
    for (const auto& frame : h.gof.frames) {
        out.push_back(static_cast<uint8_t>(frame.temporal_idx << 5 |
                                           (frame.temporal_up_switch ? 0x10 : 0) |
                                           frame.pid_diffs.size() << 2));
        out.insert(out.end(), frame.pid_diffs.begin(), frame.pid_diffs.end());
    }
}

}  // namespace

// Returns an empty vector for an invalid header; a valid one gives at least the flag byte, so a
// size of 0 can only mean failure. The structure is written only when the caller asks for it and
// the header has it.
std::vector<uint8_t> RtpPacketizerVp9::WriteDescriptor(const RTPVideoHeaderVP9& h, bool begin,
                                                       bool end, bool with_ss) {
    if (!ValidHeader(h)) return {};
    const bool has_picture_id = h.picture_id != kNoPictureId;
    const bool has_layers = h.temporal_idx != kNoTemporalIdx || h.spatial_idx != kNoSpatialIdx;
    const bool has_refs = h.flexible_mode && h.inter_pic_predicted;
    const bool ss = with_ss && h.ss_data_available;
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(
        (has_picture_id ? 0x80 : 0) | (h.inter_pic_predicted ? 0x40 : 0) |
        (has_layers ? 0x20 : 0) | (h.flexible_mode ? 0x10 : 0) | (begin ? 0x08 : 0) |
        (end ? 0x04 : 0) | (ss ? 0x02 : 0) | (h.non_ref_for_inter_layer_pred ? 0x01 : 0)));
    if (has_picture_id) {
        out.push_back(static_cast<uint8_t>(0x80 | h.picture_id >> 8));
        out.push_back(static_cast<uint8_t>(h.picture_id));
    }
    if (has_layers) {
        // One layer index is enough to bring in the shared byte; the absent one is then written as
        // 0.
        const uint8_t tid = h.temporal_idx == kNoTemporalIdx ? 0 : h.temporal_idx;
        const uint8_t sid = h.spatial_idx == kNoSpatialIdx ? 0 : h.spatial_idx;
        out.push_back(static_cast<uint8_t>(tid << 5 | (h.temporal_up_switch ? 0x10 : 0) |
                                           sid << 1 | (h.inter_layer_predicted ? 0x01 : 0)));
        // Non-flexible mode always follows the layer byte with TL0PICIDX.
        if (!h.flexible_mode) {
            out.push_back(h.tl0_pic_idx == kNoTl0PicIdx ? 0 : static_cast<uint8_t>(h.tl0_pic_idx));
        }
    }
    if (has_refs) {
        for (size_t i = 0; i < h.pid_diffs.size(); ++i) {
            const bool more = i + 1 < h.pid_diffs.size();
            // The low bit tells the reader that another difference follows: {1, 3} becomes 0x03,
            // 0x06.
            out.push_back(static_cast<uint8_t>(h.pid_diffs[i] << 1 | (more ? 1 : 0)));
        }
    }
    if (ss) WriteScalabilityStructure(h, out);
    return out;
}

RtpPacketizerVp9::RtpPacketizerVp9(std::span<const uint8_t> payload, PayloadSizeLimits limits,
                                   const RTPVideoHeaderVP9& header)
    : remaining_(payload), header_(header) {
    // Both calls validate the same header, so if the first size is not 0 the second is not either.
    // The first is never the smaller, which keeps the subtractions below from wrapping around.
    const size_t first = WriteDescriptor(header_, true, false, true).size();
    const size_t other = WriteDescriptor(header_, false, false, false).size();
    if (first == 0 || limits.max_payload_len <= first) return;
    // The scalability structure makes the first packet's descriptor the larger one.
    limits.max_payload_len -= other;
    // The shorter descriptor comes off all packets, and the extra bytes only off a packet that
    // carries the structure. With sizes 13 and 5 and a limit of 1200, later packets have room for
    // 1195 bytes and the first for 1187, less any reduction the caller asked for. A frame's only
    // packet carries the structure too, so its reduction grows by the same amount.
    limits.first_packet_reduction_len += first - other;
    limits.single_packet_reduction_len += first - other;
    sizes_ = SplitAboutEqually(payload.size(), limits);
}

bool RtpPacketizerVp9::NextPacket(RtpPacketToSend* packet) {
    if (next_ >= sizes_.size()) return false;
    const bool first = next_ == 0;
    const bool last = next_ + 1 == sizes_.size();
    // The structure goes with the first packet only, matching the sizes planned in the
    // constructor; asking for it elsewhere would push a full packet over the limit.
    const std::vector<uint8_t> descriptor = WriteDescriptor(header_, first, last, first);
    const size_t size = sizes_[next_];
    uint8_t* out = packet->AllocatePayload(descriptor.size() + size);
    if (!out) return false;
    out = std::copy(descriptor.begin(), descriptor.end(), out);
    std::copy_n(remaining_.begin(), size, out);
    // Position moves only after the allocation has succeeded, so a failed call can be repeated for
    // the same piece.
    remaining_ = remaining_.subspan(size);
    ++next_;
    // Lower spatial layers end their frame without the marker, because more packets of the same
    // picture follow.
    packet->SetMarker(last && header_.end_of_picture);
    return true;
}

}  // namespace webrtc
