#include "kit/video/h264_common.h"

namespace webrtc {
namespace H264 {
namespace {

constexpr size_t kShortStartCodeSize = 3;
constexpr uint8_t kNaluTypeMask = 0x1f;
constexpr uint8_t kEmulationPreventionByte = 0x03;

}  // namespace

std::vector<NaluIndex> FindNaluIndices(std::span<const uint8_t> buffer) {
    std::vector<NaluIndex> indices;
    const size_t n = buffer.size();
    if (n < kShortStartCodeSize) return indices;
    // A start code in the last three bytes would carry no payload, so the scan stops before.
    for (size_t i = 0; i + kShortStartCodeSize < n;) {
        // Skip ahead by up to three bytes when the byte at i + 2 cannot end a start code.
        if (buffer[i + 2] > 1) {
            i += 3;
        } else if (buffer[i + 2] == 1 && buffer[i + 1] == 0 && buffer[i] == 0) {
            NaluIndex index{i, i + kShortStartCodeSize, 0};
            if (index.start_offset > 0 && buffer[index.start_offset - 1] == 0) --index.start_offset;
            if (!indices.empty()) {
                indices.back().payload_size =
                    index.start_offset - indices.back().payload_start_offset;
            }
            indices.push_back(index);
            i += kShortStartCodeSize;
        } else {
            ++i;
        }
    }
    if (!indices.empty()) indices.back().payload_size = n - indices.back().payload_start_offset;
    return indices;
}

NaluType ParseNaluType(uint8_t header_byte) {
    return static_cast<NaluType>(header_byte & kNaluTypeMask);
}

std::vector<uint8_t> ParseRbsp(std::span<const uint8_t> data) {
    std::vector<uint8_t> rbsp;
    rbsp.reserve(data.size());
    size_t zeros = 0;
    for (uint8_t byte : data) {
        if (zeros >= 2 && byte == kEmulationPreventionByte) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp.push_back(byte);
    }
    return rbsp;
}

}  // namespace H264
}  // namespace webrtc
