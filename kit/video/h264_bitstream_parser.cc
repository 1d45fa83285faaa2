/*
 * Recovers a slice's QP without decoding the picture. ParseBitstream splits the buffer into NAL
 * units, strips emulation prevention and routes each unit by type: parsed SPS and PPS go into two
 * maps keyed by id, and slices go to ParseSlice, which looks up the PPS and then the SPS it names.
 * Slice header fields carry no length markers, so what precedes slice_qp_delta has to be read or
 * skipped in stream order, with widths and conditions taken from those sets. The Skip helpers do
 * this for the variable-length parts.
 */
#include "kit/video/h264_bitstream_parser.h"

#include "kit/video/bitstream_reader.h"
#include "kit/video/h264_common.h"

namespace webrtc {
namespace {

constexpr int kQpBase = 26;
constexpr int kMinQp = 0;
constexpr int kMaxQp = 51;
constexpr uint8_t kNalRefIdcMask = 0x60;
constexpr uint32_t kMaxRefIdxMinus1 = 31;
// Each list modification or marking operation uses at least one bit; this bounds the loops
// well above any real stream.
constexpr int kMaxOperations = 100;

enum SliceType : uint32_t { kP = 0, kB = 1, kI = 2, kSP = 3, kSI = 4 };

void SkipRefPicListModification(BitstreamReader& reader) {
    if (!reader.ReadBit()) return;  // ref_pic_list_modification_flag
    for (int i = 0; i < kMaxOperations && reader.Ok(); ++i) {
        const uint32_t idc = reader.ReadExponentialGolomb();
        // Value 3 ends the list and has no operand; any other value is followed by one, which is
        // dropped.
        if (idc == 3) return;
        reader.ReadExponentialGolomb();
    }
}

void SkipWeights(BitstreamReader& reader, uint32_t count, bool chroma) {
    for (uint32_t i = 0; i < count && reader.Ok(); ++i) {
        // Luma weight and offset are present only when this flag is 1, so an entry without them
        // costs a single bit.
        if (reader.ReadBit()) {
            reader.ReadSignedExponentialGolomb();
            reader.ReadSignedExponentialGolomb();
        }
        if (chroma && reader.ReadBit()) {
            // One flag covers both chroma planes: a weight and an offset for Cb, then the same for
            // Cr.
            for (int j = 0; j < 4; ++j) reader.ReadSignedExponentialGolomb();
        }
    }
}

void SkipDecRefPicMarking(BitstreamReader& reader, bool idr) {
    if (idr) {
        reader.ConsumeBits(2);  // no_output_of_prior_pics_flag, long_term_reference_flag
        return;
    }
    if (!reader.ReadBit()) return;  // adaptive_ref_pic_marking_mode_flag
    for (int i = 0; i < kMaxOperations && reader.Ok(); ++i) {
        const uint32_t mmco = reader.ReadExponentialGolomb();
        if (mmco == 0) return;
        // Operand counts differ by operation: 3 matches two of these tests and reads two values, 5
        // matches none and reads nothing, and 1, 2, 4 and 6 read one each. A wrong count would
        // shift the position of slice_qp_delta.
        if (mmco == 1 || mmco == 3) reader.ReadExponentialGolomb();
        if (mmco == 2) reader.ReadExponentialGolomb();
        if (mmco == 3 || mmco == 6) reader.ReadExponentialGolomb();
        if (mmco == 4) reader.ReadExponentialGolomb();
    }
}

}  // namespace

void H264BitstreamParser::ParseBitstream(std::span<const uint8_t> bitstream) {
    // Clearing first means a call without a readable slice reports no QP instead of one from an
    // earlier call.
    last_slice_qp_.reset();
    for (const H264::NaluIndex& index : H264::FindNaluIndices(bitstream)) {
        // Two start codes in a row give an empty unit, and nalu[0] below needs at least one byte.
        if (index.payload_size == 0) continue;
        const auto nalu = bitstream.subspan(index.payload_start_offset, index.payload_size);
        const uint8_t header = nalu[0];
        const std::vector<uint8_t> rbsp = H264::ParseRbsp(nalu.subspan(1));
        switch (H264::ParseNaluType(header)) {
            case H264::kSps:
                // A set with a known id replaces the stored one; a set that fails to parse leaves
                // the stored one in place.
                if (auto sps = ParseH264Sps(rbsp)) sps_[sps->id] = *sps;
                break;
            case H264::kPps:
                if (auto pps = ParseH264Pps(rbsp)) pps_[pps->id] = *pps;
                break;
            case H264::kSlice:
            case H264::kIdr:
                ParseSlice(header, rbsp);
                break;
            default:
                break;
        }
    }
}

void H264BitstreamParser::ParseSlice(uint8_t nalu_header, std::span<const uint8_t> rbsp) {
    BitstreamReader reader(rbsp);
    const bool idr = H264::ParseNaluType(nalu_header) == H264::kIdr;
    reader.ReadExponentialGolomb();  // first_mb_in_slice
    const uint32_t slice_type = reader.ReadExponentialGolomb() % 5;
    const uint32_t pps_id = reader.ReadExponentialGolomb();
    if (!reader.Ok()) return;
    const auto pps = pps_.find(pps_id);
    // PPS and SPS are joined only here, so they may arrive in either order as long as both precede
    // the slice. If one is missing, a QP found earlier in the same call stays.
    if (pps == pps_.end()) return;
    const auto sps_it = sps_.find(pps->second.sps_id);
    if (sps_it == sps_.end()) return;
    const H264SpsState& sps = sps_it->second;
    const H264PpsState& p = pps->second;

    if (sps.separate_colour_plane_flag) reader.ConsumeBits(2);  // colour_plane_id
    reader.ConsumeBits(sps.log2_max_frame_num);                 // frame_num
    bool field_pic = false;
    if (!sps.frame_mbs_only_flag) {
        field_pic = reader.ReadBit();
        if (field_pic) reader.ReadBit();  // bottom_field_flag
    }
    if (idr) reader.ReadExponentialGolomb();  // idr_pic_id
    if (sps.pic_order_cnt_type == 0) {
        reader.ConsumeBits(sps.log2_max_pic_order_cnt_lsb);
        if (p.bottom_field_pic_order_in_frame_present_flag && !field_pic) {
            reader.ReadSignedExponentialGolomb();
        }
    } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        reader.ReadSignedExponentialGolomb();
        if (p.bottom_field_pic_order_in_frame_present_flag && !field_pic) {
            reader.ReadSignedExponentialGolomb();
        }
    }
    if (p.redundant_pic_cnt_present_flag) reader.ReadExponentialGolomb();
    if (slice_type == kB) reader.ReadBit();  // direct_spatial_mv_pred_flag

    uint32_t l0 = p.num_ref_idx_l0_default_active_minus1;
    uint32_t l1 = p.num_ref_idx_l1_default_active_minus1;
    if (slice_type == kP || slice_type == kSP || slice_type == kB) {
        if (reader.ReadBit()) {  // num_ref_idx_active_override_flag
            l0 = reader.ReadExponentialGolomb();
            if (slice_type == kB) l1 = reader.ReadExponentialGolomb();
        }
    }
    // The bounds matter because l0 + 1 and l1 + 1 become loop counts in SkipWeights.
    if (!reader.Ok() || l0 > kMaxRefIdxMinus1 || l1 > kMaxRefIdxMinus1) return;
    if (slice_type != kI && slice_type != kSI) {
        SkipRefPicListModification(reader);
        if (slice_type == kB) SkipRefPicListModification(reader);
    }
    if ((p.weighted_pred_flag && (slice_type == kP || slice_type == kSP)) ||
        (p.weighted_bipred_idc == 1 && slice_type == kB)) {
        // Separately coded colour planes are each treated as monochrome, so they have no chroma
        // weights.
        const bool chroma = sps.chroma_format_idc != 0 && !sps.separate_colour_plane_flag;
        reader.ReadExponentialGolomb();  // luma_log2_weight_denom
        if (chroma) reader.ReadExponentialGolomb();
        SkipWeights(reader, l0 + 1, chroma);
        if (slice_type == kB) SkipWeights(reader, l1 + 1, chroma);
    }
    // Only reference pictures carry marking syntax: header 0x41 masks to 0x40 and has it, 0x01
    // masks to 0 and does not.
    if ((nalu_header & kNalRefIdcMask) != 0) SkipDecRefPicMarking(reader, idr);
    if (p.entropy_coding_mode_flag && slice_type != kI && slice_type != kSI) {
        reader.ReadExponentialGolomb();  // cabac_init_idc
    }
    const int32_t slice_qp_delta = reader.ReadSignedExponentialGolomb();
    if (!reader.Ok()) return;
    // With pic_init_qp_minus26 = 2 and slice_qp_delta = -4 the QP is 26 + 2 - 4 = 24. The sum is
    // 64-bit because the delta has not been range-checked and could overflow 32 bits.
    const int64_t qp = int64_t{kQpBase} + p.pic_init_qp_minus26 + slice_qp_delta;
    if (qp < kMinQp || qp > kMaxQp) return;
    last_slice_qp_ = static_cast<int>(qp);
}

}  // namespace webrtc
