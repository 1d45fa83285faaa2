/*
 * Reads an SPS in stream order, keeping the field widths and flags that slice headers depend on
 * and working out the cropped picture size. Values that set a later bit width, a loop count or the
 * picture size are checked before use, and a bad one ends the parse with no result. Scaling lists
 * have no stated length, so SkipScalingList has to follow their values to find where they end.
 * Parsing stops after the cropping fields, as nothing later is kept.
 */
#include "kit/video/h264_sps_parser.h"

#include "kit/video/bitstream_reader.h"

namespace webrtc {
namespace {

constexpr uint32_t kSpsMaxSpsId = 31;
constexpr uint32_t kMaxLog2Minus4 = 12;
constexpr uint32_t kMaxPocCycle = 255;
constexpr uint32_t kMacroblockSize = 16;
constexpr uint32_t kMaxMacroblocks = 1 << 16;

// These profile_idc values have the chroma format, bit depth and scaling matrix fields in their
// SPS. A value wrongly missing or added here would misalign every field after the id.
bool HasChromaFields(uint32_t profile_idc) {
    switch (profile_idc) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

void SkipScalingList(BitstreamReader& reader, int size) {
    int last_scale = 8;
    int next_scale = 8;
    for (int j = 0; j < size && reader.Ok(); ++j) {
        // Once next_scale becomes 0 the stream holds no more deltas for this list, and the
        // remaining entries repeat last_scale. A first delta of -8 gives (8 - 8 + 256) % 256 = 0,
        // so the list ends after one code.
        if (next_scale != 0) {
            const int32_t delta = reader.ReadSignedExponentialGolomb();
            if (delta < -128 || delta > 127) {
                reader.ConsumeBits(reader.RemainingBits() + 1);  // out of range: fail the reader
                return;
            }
            // Adding 256 keeps the dividend positive: last_scale is at least 1 and delta at least
            // -128, so the sum is never below 129.
            next_scale = (last_scale + delta + 256) % 256;
        }
        last_scale = next_scale == 0 ? last_scale : next_scale;
    }
}

}  // namespace

std::optional<H264SpsState> ParseH264Sps(std::span<const uint8_t> rbsp) {
    BitstreamReader reader(rbsp);
    H264SpsState sps;
    const uint32_t profile_idc = reader.ReadBits(8);
    reader.ConsumeBits(16);  // constraint flags and level_idc
    sps.id = reader.ReadExponentialGolomb();
    if (!reader.Ok() || sps.id > kSpsMaxSpsId) return std::nullopt;

    // Other profiles skip this block and keep the default chroma_format_idc of 1, which is 4:2:0.
    if (HasChromaFields(profile_idc)) {
        sps.chroma_format_idc = reader.ReadExponentialGolomb();
        if (sps.chroma_format_idc > 3) return std::nullopt;
        if (sps.chroma_format_idc == 3) sps.separate_colour_plane_flag = reader.ReadBit();
        reader.ReadExponentialGolomb();  // bit_depth_luma_minus8
        reader.ReadExponentialGolomb();  // bit_depth_chroma_minus8
        reader.ReadBit();                // qpprime_y_zero_transform_bypass_flag
        if (reader.ReadBit()) {          // seq_scaling_matrix_present_flag
            // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64. Only 4:4:4 has
            // 8x8 lists for chroma, which makes 12 in place of 8.
            const int lists = sps.chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists && reader.Ok(); ++i) {
                if (reader.ReadBit()) SkipScalingList(reader, i < 6 ? 16 : 64);
            }
        }
    }
    const uint32_t log2_max_frame_num_minus4 = reader.ReadExponentialGolomb();
    if (!reader.Ok() || log2_max_frame_num_minus4 > kMaxLog2Minus4) return std::nullopt;
    // The stored value is the bit count ParseSlice consumes for frame_num, from 4 to 16.
    sps.log2_max_frame_num = log2_max_frame_num_minus4 + 4;

    sps.pic_order_cnt_type = reader.ReadExponentialGolomb();
    if (sps.pic_order_cnt_type == 0) {
        const uint32_t minus4 = reader.ReadExponentialGolomb();
        if (!reader.Ok() || minus4 > kMaxLog2Minus4) return std::nullopt;
        sps.log2_max_pic_order_cnt_lsb = minus4 + 4;
    } else if (sps.pic_order_cnt_type == 1) {
        sps.delta_pic_order_always_zero_flag = reader.ReadBit();
        reader.ReadSignedExponentialGolomb();  // offset_for_non_ref_pic
        reader.ReadSignedExponentialGolomb();  // offset_for_top_to_bottom_field
        const uint32_t cycle = reader.ReadExponentialGolomb();
        // The cycle length is bounded before it drives the loop below.
        if (!reader.Ok() || cycle > kMaxPocCycle) return std::nullopt;
        for (uint32_t i = 0; i < cycle; ++i) reader.ReadSignedExponentialGolomb();
    } else if (sps.pic_order_cnt_type != 2) {
        return std::nullopt;
    }
    reader.ReadExponentialGolomb();  // max_num_ref_frames
    reader.ReadBit();                // gaps_in_frame_num_value_allowed_flag
    const uint32_t width_mbs = reader.ReadExponentialGolomb() + 1;
    const uint32_t height_units = reader.ReadExponentialGolomb() + 1;
    sps.frame_mbs_only_flag = reader.ReadBit();
    if (!reader.Ok() || width_mbs > kMaxMacroblocks || height_units > kMaxMacroblocks) {
        return std::nullopt;
    }
    sps.width = width_mbs * kMacroblockSize;
    // Without frame_mbs_only_flag the height is counted in field units, each worth two macroblock
    // rows of the frame: 34 units give 34 * 16 * 2 = 1088 lines. The limits above keep both
    // products within 32 bits.
    sps.height = height_units * kMacroblockSize * (sps.frame_mbs_only_flag ? 1 : 2);
    if (!sps.frame_mbs_only_flag) reader.ReadBit();  // mb_adaptive_frame_field_flag
    reader.ReadBit();                                // direct_8x8_inference_flag
    if (reader.ReadBit()) {                          // frame_cropping_flag
        // Offsets count chroma samples (7.4.2.1.1): two luma samples per unit in 4:2:0.
        const bool chroma = sps.chroma_format_idc != 0 && !sps.separate_colour_plane_flag;
        // 4:2:0 and 4:2:2 halve the chroma width, so a horizontal unit is two luma samples; 4:4:4,
        // monochrome and separate planes use one.
        const uint32_t unit_x = chroma && sps.chroma_format_idc != 3 ? 2 : 1;
        const uint32_t unit_y = (chroma && sps.chroma_format_idc == 1 ? 2 : 1) *
                                (sps.frame_mbs_only_flag ? 1 : 2);
        const uint64_t left = reader.ReadExponentialGolomb();
        const uint64_t right = reader.ReadExponentialGolomb();
        const uint64_t top = reader.ReadExponentialGolomb();
        const uint64_t bottom = reader.ReadExponentialGolomb();
        // The 64-bit sums cannot wrap, and >= refuses a crop that leaves nothing, so the
        // subtractions below stay above zero.
        if (!reader.Ok() || (left + right) * unit_x >= sps.width ||
            (top + bottom) * unit_y >= sps.height) {
            return std::nullopt;
        }
        sps.width -= static_cast<uint32_t>((left + right) * unit_x);
        sps.height -= static_cast<uint32_t>((top + bottom) * unit_y);
    }
    return sps;
}

}  // namespace webrtc
