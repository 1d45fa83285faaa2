#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "kit/video/h264_pps_parser.h"
#include "kit/video/h264_sps_parser.h"

namespace webrtc {

// Follows an H.264 Annex B stream far enough to know each slice's QP: it keeps the parameter
// sets it has seen and reads slice headers up to slice_qp_delta.
class H264BitstreamParser {
public:
    // Parses one access unit (or any run of NAL units). Parameter sets are kept for later calls.
    void ParseBitstream(std::span<const uint8_t> bitstream);
    // The QP of the last slice of the last ParseBitstream call whose header could be read.
    std::optional<int> GetLastSliceQp() const { return last_slice_qp_; }

private:
    void ParseSlice(uint8_t nalu_header, std::span<const uint8_t> rbsp);

    std::map<uint32_t, H264SpsState> sps_;
    std::map<uint32_t, H264PpsState> pps_;
    std::optional<int> last_slice_qp_;
};

}  // namespace webrtc
