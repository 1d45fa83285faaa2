#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace webrtc {

// The sequence parameter set fields that slice headers depend on.
struct H264SpsState {
    uint32_t id = 0;
    uint32_t chroma_format_idc = 1;
    bool separate_colour_plane_flag = false;
    uint32_t log2_max_frame_num = 4;
    uint32_t pic_order_cnt_type = 0;
    uint32_t log2_max_pic_order_cnt_lsb = 4;
    bool delta_pic_order_always_zero_flag = false;
    bool frame_mbs_only_flag = true;
    // The picture size after the SPS's frame cropping.
    uint32_t width = 0;
    uint32_t height = 0;
};

// Parses an SPS payload (RBSP, after the NAL unit header). None when it is malformed.
std::optional<H264SpsState> ParseH264Sps(std::span<const uint8_t> rbsp);

}  // namespace webrtc
