/*
 * Holds four enum values describing how a picture's samples map to colour, fixed at construction
 * unless the whole object is assigned. A default object is unspecified throughout, with an invalid
 * range.
 */
#pragma once

#include <cstdint>

namespace webrtc {

// Colour description of a picture with the code points of ITU-T H.273.
class ColorSpace {
public:
    // The values are the numbers found in bitstreams, so a parsed number can be cast once it is
    // known to be listed. Gaps such as 3 have no enumerator.
    enum class PrimaryID : uint8_t {
        kBT709 = 1,
        kUnspecified = 2,
        kBT470M = 4,
        kBT470BG = 5,
        kSMPTE170M = 6,
        kSMPTE240M = 7,
        kFILM = 8,
        kBT2020 = 9,
        kSMPTEST428 = 10,
        kSMPTEST431 = 11,
        kSMPTEST432 = 12,
        kJEDECP22 = 22,
    };
    // Numbered independently of the primaries: kSMPTEST428 is 17 here but 10 there, so never cast
    // one enum to the other.
    enum class TransferID : uint8_t {
        kBT709 = 1,
        kUnspecified = 2,
        kGAMMA22 = 4,
        kGAMMA28 = 5,
        kSMPTE170M = 6,
        kSMPTE240M = 7,
        kLINEAR = 8,
        kLOG = 9,
        kLOG_SQRT = 10,
        kIEC61966_2_4 = 11,
        kBT1361_ECG = 12,
        kIEC61966_2_1 = 13,
        kBT2020_10 = 14,
        kBT2020_12 = 15,
        kSMPTEST2084 = 16,
        kSMPTEST428 = 17,
        kARIB_STD_B67 = 18,
    };
    enum class MatrixID : uint8_t {
        kRGB = 0,
        kBT709 = 1,
        kUnspecified = 2,
        kFCC = 4,
        kBT470BG = 5,
        kSMPTE170M = 6,
        kSMPTE240M = 7,
        kYCOCG = 8,
        kBT2020_NCL = 9,
        kBT2020_CL = 10,
        kSMPTE2085 = 11,
    };
    // Not the bitstream's full-range flag, which is 0 or 1: limited is 1 here and full is 2, so
    // the flag has to be mapped.
    enum class RangeID : uint8_t {
        kInvalid = 0,
        kLimited = 1,
        kFull = 2,
        kDerived = 3,
    };

    ColorSpace() = default;
    ColorSpace(PrimaryID primaries, TransferID transfer, MatrixID matrix, RangeID range)
        : primaries_(primaries), transfer_(transfer), matrix_(matrix), range_(range) {}

    PrimaryID primaries() const { return primaries_; }
    TransferID transfer() const { return transfer_; }
    MatrixID matrix() const { return matrix_; }
    RangeID range() const { return range_; }

    // Compares all four fields, so colour spaces that differ only in range are unequal.
    bool operator==(const ColorSpace&) const = default;

private:
    PrimaryID primaries_ = PrimaryID::kUnspecified;
    TransferID transfer_ = TransferID::kUnspecified;
    MatrixID matrix_ = MatrixID::kUnspecified;
    RangeID range_ = RangeID::kInvalid;
};

}  // namespace webrtc
