/*
 * Decodes fixed-length and Exp-Golomb fields bit by bit, with all reads advancing one shared
 * position and setting one shared failure flag.
 */
#include "kit/video/bitstream_reader.h"

namespace webrtc {
namespace {

// An Exp-Golomb code with more leading zeros than this does not fit 32 bits.
constexpr int kMaxExpGolombLeadingZeros = 31;

}  // namespace

uint32_t BitstreamReader::ReadBits(int count) {
    // A refused read leaves the position unchanged; a count of 0 succeeds and returns 0.
    if (count < 0 || count > 32 || RemainingBits() < static_cast<size_t>(count)) {
        ok_ = false;
        return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++position_) {
        const uint8_t byte = bytes_[position_ / 8];
        value = (value << 1) | ((byte >> (7 - position_ % 8)) & 1);
    }
    return value;
}

uint32_t BitstreamReader::ReadExponentialGolomb() {
    int zeros = 0;
    while (ok_ && !ReadBit()) {
        if (++zeros > kMaxExpGolombLeadingZeros) {
            ok_ = false;
        }
    }
    if (!ok_) return 0;
    // The loop has already consumed the 1 bit. For 00101, zeros is 2 and the last two bits read 1,
    // giving 3 + 1 = 4.
    const uint64_t value = (uint64_t{1} << zeros) - 1 + ReadBits(zeros);
    if (!ok_ || value > UINT32_MAX) {
        ok_ = false;
        return 0;
    }
    return static_cast<uint32_t>(value);
}

int32_t BitstreamReader::ReadSignedExponentialGolomb() {
    const uint32_t code = ReadExponentialGolomb();
    // 1, 2, 3, 4 ... map to 1, -1, 2, -2 ...
    const int64_t magnitude = (int64_t{code} + 1) / 2;
    // Code 3 gives 2 and code 4 gives -2; a failed read arrives as code 0 and returns 0.
    return static_cast<int32_t>(code % 2 == 1 ? magnitude : -magnitude);
}

void BitstreamReader::ConsumeBits(size_t count) {
    if (RemainingBits() < count) {
        ok_ = false;
        return;
    }
    position_ += count;
}

}  // namespace webrtc
