#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace webrtc {

// The picture parameter set fields that slice headers depend on.
struct H264PpsState {
    uint32_t id = 0;
    uint32_t sps_id = 0;
    bool entropy_coding_mode_flag = false;
    bool bottom_field_pic_order_in_frame_present_flag = false;
    uint32_t num_ref_idx_l0_default_active_minus1 = 0;
    uint32_t num_ref_idx_l1_default_active_minus1 = 0;
    bool weighted_pred_flag = false;
    uint32_t weighted_bipred_idc = 0;
    int32_t pic_init_qp_minus26 = 0;
    bool redundant_pic_cnt_present_flag = false;
};

// Parses a PPS payload (RBSP, after the NAL unit header). None when it is malformed.
std::optional<H264PpsState> ParseH264Pps(std::span<const uint8_t> rbsp);

}  // namespace webrtc
