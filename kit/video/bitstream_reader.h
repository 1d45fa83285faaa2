#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace webrtc {

// Reads bits most significant first. Reading past the end marks the reader failed; every later
// read then returns 0, so a parser checks Ok() once after a group of reads.
class BitstreamReader {
public:
    explicit BitstreamReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // Up to 32 bits.
    uint32_t ReadBits(int count);
    bool ReadBit() { return ReadBits(1) != 0; }
    // Unsigned Exp-Golomb; values beyond 32 bits fail the reader.
    uint32_t ReadExponentialGolomb();
    int32_t ReadSignedExponentialGolomb();
    void ConsumeBits(size_t count);

    bool Ok() const { return ok_; }
    size_t RemainingBits() const { return ok_ ? bytes_.size() * 8 - position_ : 0; }

private:
    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    bool ok_ = true;
};

}  // namespace webrtc
