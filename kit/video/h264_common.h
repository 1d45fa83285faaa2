#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace webrtc {
namespace H264 {

enum NaluType : uint8_t {
    kSlice = 1,
    kIdr = 5,
    kSei = 6,
    kSps = 7,
    kPps = 8,
    kAud = 9,
};

struct NaluIndex {
    size_t start_offset;          // first byte of the start code
    size_t payload_start_offset;  // first byte of the NAL unit header
    size_t payload_size;
};

// The NAL units of an Annex B byte stream. A zero byte right before 00 00 01 belongs to that
// start code (the four-byte form).
std::vector<NaluIndex> FindNaluIndices(std::span<const uint8_t> buffer);

NaluType ParseNaluType(uint8_t header_byte);

// The payload with emulation-prevention bytes (the 03 in 00 00 03) removed.
std::vector<uint8_t> ParseRbsp(std::span<const uint8_t> data);

}  // namespace H264
}  // namespace webrtc
