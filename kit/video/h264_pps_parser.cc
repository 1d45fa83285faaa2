/*
 * Reads a PPS in stream order and keeps the fields that slice header parsing needs later. The ids
 * and the slice group count are checked as soon as they are read, since the count decides how much
 * SkipSliceGroups must pass over; the remaining fields are checked together at the end. The helper
 * reports failure through the shared reader, so it needs no return value.
 */
#include "kit/video/h264_pps_parser.h"

#include <bit>

#include "kit/video/bitstream_reader.h"

namespace webrtc {
namespace {

constexpr uint32_t kMaxPpsId = 255;
constexpr uint32_t kMaxSpsId = 31;
constexpr uint32_t kMaxSliceGroupsMinus1 = 7;
constexpr uint32_t kPpsMaxRefIdxMinus1 = 31;
constexpr uint32_t kMaxMapUnits = 1 << 20;
constexpr int32_t kMinQpMinus26 = -26 - 36;  // 16-bit depth lowers the QP range to -36
constexpr int32_t kMaxQpMinus26 = 25;

void SkipSliceGroups(BitstreamReader& reader, uint32_t groups_minus1) {
    const uint32_t map_type = reader.ReadExponentialGolomb();
    if (map_type == 0) {
        // Type 0 has a run length for every group, so this loop includes groups_minus1. Type 2
        // below has two corners for each group except the last, which takes whatever is left.
        for (uint32_t i = 0; i <= groups_minus1; ++i) reader.ReadExponentialGolomb();
    } else if (map_type == 2) {
        for (uint32_t i = 0; i < groups_minus1; ++i) {
            reader.ReadExponentialGolomb();
            reader.ReadExponentialGolomb();
        }
    } else if (map_type >= 3 && map_type <= 5) {
        reader.ReadBit();
        reader.ReadExponentialGolomb();
    } else if (map_type == 6) {
        const uint32_t units = reader.ReadExponentialGolomb() + 1;
        if (!reader.Ok() || units > kMaxMapUnits) {
            // Asking for one bit more than remains makes the reader fail, which ParseH264Pps sees
            // in its final Ok() check.
            reader.ConsumeBits(reader.RemainingBits() + 1);
            return;
        }
        // Each map unit holds a group number in just enough bits for the largest one: 3 groups
        // give groups_minus1 = 2 and 2 bits, 5 groups give 4 and 3 bits.
        const int bits = std::bit_width(groups_minus1);
        reader.ConsumeBits(static_cast<size_t>(units) * bits);
    } else if (map_type > 6) {
        reader.ConsumeBits(reader.RemainingBits() + 1);
    }
}

}  // namespace

std::optional<H264PpsState> ParseH264Pps(std::span<const uint8_t> rbsp) {
    BitstreamReader reader(rbsp);
    H264PpsState pps;
    pps.id = reader.ReadExponentialGolomb();
    pps.sps_id = reader.ReadExponentialGolomb();
    if (!reader.Ok() || pps.id > kMaxPpsId || pps.sps_id > kMaxSpsId) return std::nullopt;
    pps.entropy_coding_mode_flag = reader.ReadBit();
    pps.bottom_field_pic_order_in_frame_present_flag = reader.ReadBit();
    const uint32_t groups_minus1 = reader.ReadExponentialGolomb();
    if (!reader.Ok() || groups_minus1 > kMaxSliceGroupsMinus1) return std::nullopt;
    if (groups_minus1 > 0) SkipSliceGroups(reader, groups_minus1);
    pps.num_ref_idx_l0_default_active_minus1 = reader.ReadExponentialGolomb();
    pps.num_ref_idx_l1_default_active_minus1 = reader.ReadExponentialGolomb();
    pps.weighted_pred_flag = reader.ReadBit();
    pps.weighted_bipred_idc = reader.ReadBits(2);
    pps.pic_init_qp_minus26 = reader.ReadSignedExponentialGolomb();
    reader.ReadSignedExponentialGolomb();  // pic_init_qs_minus26
    reader.ReadSignedExponentialGolomb();  // chroma_qp_index_offset
    reader.ReadBit();                      // deblocking_filter_control_present_flag
    reader.ReadBit();                      // constrained_intra_pred_flag
    pps.redundant_pic_cnt_present_flag = reader.ReadBit();
    // The two-bit weighted_bipred_idc can hold 3, which is not a valid mode. The reference counts
    // are the defaults a slice uses when it does not override them.
    if (!reader.Ok() || pps.num_ref_idx_l0_default_active_minus1 > kPpsMaxRefIdxMinus1 ||
        pps.num_ref_idx_l1_default_active_minus1 > kPpsMaxRefIdxMinus1 ||
        pps.weighted_bipred_idc > 2 || pps.pic_init_qp_minus26 < kMinQpMinus26 ||
        pps.pic_init_qp_minus26 > kMaxQpMinus26) {
        return std::nullopt;
    }
    return pps;
}

}  // namespace webrtc
