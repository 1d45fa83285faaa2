/*
 * Converts header extension values between their wire bytes and plain C++ values, with a Parse and
 * Write pair per extension. The functions hold no state and work on a span the caller has already
 * cut to the value. Each one checks size and range before it stores anything, so a false return
 * leaves the outputs or the target bytes untouched. Video orientation has two layers: the rotation
 * overloads go through the ones that handle the raw byte.
 */
#include "kit/rtp/rtp_header_extensions.h"

#include <algorithm>

#include "kit/rtp/rtcp_byte_io.h"

namespace webrtc {

bool AudioLevelExtension::Parse(std::span<const uint8_t> data, bool* voice_activity,
                                uint8_t* audio_level) {
    if (data.size() != kValueSizeBytes) return false;
    *voice_activity = (data[0] & 0x80) != 0;
    *audio_level = data[0] & 0x7f;
    return true;
}

bool AudioLevelExtension::Write(std::span<uint8_t> data, bool voice_activity,
                                uint8_t audio_level) {
    // The level has seven bits; a larger one would spill into the voice-activity bit, so it is
    // refused. Voice with level 30 gives 0x80 | 0x1e = 0x9e.
    if (data.size() != kValueSizeBytes || audio_level > 0x7f) return false;
    data[0] = static_cast<uint8_t>((voice_activity ? 0x80 : 0) | audio_level);
    return true;
}

bool AbsoluteSendTime::Parse(std::span<const uint8_t> data, uint32_t* time_24bits) {
    if (data.size() != kValueSizeBytes) return false;
    *time_24bits = rtcp::ReadBE24(data.data());
    return true;
}

bool AbsoluteSendTime::Write(std::span<uint8_t> data, uint32_t time_24bits) {
    // A time wider than 24 bits is refused, not wrapped; To24Bits already yields values in range.
    if (data.size() != kValueSizeBytes || time_24bits > 0xffffff) return false;
    rtcp::WriteBE24(data.data(), time_24bits);
    return true;
}

bool TransmissionOffset::Parse(std::span<const uint8_t> data, int32_t* rtp_time) {
    if (data.size() != kValueSizeBytes) return false;
    // The shift up puts bit 23 in the sign position and the arithmetic shift back copies it down:
    // 0xffffff becomes 0xffffff00, then -1.
    const uint32_t raw = rtcp::ReadBE24(data.data());
    // Sign-extend the 24-bit value.
    *rtp_time = static_cast<int32_t>(raw << 8) >> 8;
    return true;
}

bool TransmissionOffset::Write(std::span<uint8_t> data, int32_t rtp_time) {
    if (data.size() != kValueSizeBytes || rtp_time < kMin || rtp_time > kMax) return false;
    // The mask drops the sign copies in the top byte, so -1 goes out as 0xffffff, which Parse
    // turns back into -1.
    rtcp::WriteBE24(data.data(), static_cast<uint32_t>(rtp_time) & 0xffffff);
    return true;
}

bool TransportSequenceNumber::Parse(std::span<const uint8_t> data,
                                    uint16_t* transport_sequence_number) {
    if (data.size() != kValueSizeBytes) return false;
    *transport_sequence_number = rtcp::ReadBE16(data.data());
    return true;
}

bool TransportSequenceNumber::Write(std::span<uint8_t> data, uint16_t transport_sequence_number) {
    if (data.size() != kValueSizeBytes) return false;
    rtcp::WriteBE16(data.data(), transport_sequence_number);
    return true;
}

namespace {

constexpr uint8_t kRotationMask = 0x03;
constexpr uint8_t kOrientationMask = 0x0f;

}  // namespace

// Only the two rotation bits count here; camera and flip are dropped. A byte of 0x0d has rotation
// bits 01 and gives 90 degrees.
bool VideoOrientation::Parse(std::span<const uint8_t> data, VideoRotation* rotation) {
    uint8_t value;
    if (!Parse(data, &value)) return false;
    static constexpr VideoRotation kByQuarterTurns[] = {kVideoRotation_0, kVideoRotation_90,
                                                        kVideoRotation_180, kVideoRotation_270};
    *rotation = kByQuarterTurns[value & kRotationMask];
    return true;
}

// Writes the camera and flip bits as zero; a caller that needs them uses the raw byte overload.
bool VideoOrientation::Write(std::span<uint8_t> data, VideoRotation rotation) {
    switch (rotation) {
        case kVideoRotation_0:
            return Write(data, uint8_t{0});
        case kVideoRotation_90:
            return Write(data, uint8_t{1});
        case kVideoRotation_180:
            return Write(data, uint8_t{2});
        case kVideoRotation_270:
            return Write(data, uint8_t{3});
    }
    // Reached only by a value that is none of the four enumerators.
    return false;
}

// The upper four bits are ignored on reading, while Write refuses a value that has them set.
bool VideoOrientation::Parse(std::span<const uint8_t> data, uint8_t* value) {
    if (data.size() != kValueSizeBytes) return false;
    *value = data[0] & kOrientationMask;
    return true;
}

bool VideoOrientation::Write(std::span<uint8_t> data, uint8_t value) {
    if (data.size() != kValueSizeBytes || value > kOrientationMask) return false;
    data[0] = value;
    return true;
}

bool BaseRtpStringExtension::Parse(std::span<const uint8_t> data, std::string* value) {
    size_t size = data.size();
    while (size > 0 && data[size - 1] == 0) --size;
    // After trimming, a NUL still inside the text makes the value invalid: "a\0\0" reads as "a",
    // but "a\0b" and a value of NULs alone fail.
    if (size == 0 || std::find(data.begin(), data.begin() + size, 0) != data.begin() + size) {
        return false;
    }
    value->assign(data.begin(), data.begin() + size);
    return true;
}

bool BaseRtpStringExtension::Write(std::span<uint8_t> data, std::string_view value) {
    if (value.empty() || value.size() > kMaxValueSizeBytes || data.size() != value.size() ||
        value.find('\0') != std::string_view::npos) {
        return false;
    }
    std::copy(value.begin(), value.end(), data.begin());
    return true;
}

}  // namespace webrtc
