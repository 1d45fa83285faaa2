#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kit/base/timestamp.h"
#include "kit/rtp/rtp_extension.h"
#include "kit/rtp/rtp_header_extension_map.h"
#include "kit/video/video_rotation.h"

namespace webrtc {

// Every extension class has the same shape, which the packet builder relies on: kId (its type
// in the extension map), kUri, Parse(raw, out...), ValueSize(values...) (bytes the value needs)
// and Write(raw, values...) into exactly ValueSize bytes. Parse and Write return false for a
// value of the wrong size or out of range.

// RFC 6464 client-to-mixer audio level: a voice-activity bit and the level in -dBov (0..127).
class AudioLevelExtension {
public:
    static constexpr RTPExtensionType kId = kRtpExtensionAudioLevel;
    static constexpr uint8_t kValueSizeBytes = 1;
    static constexpr const char* kUri = RtpExtension::kAudioLevelUri;

    static bool Parse(std::span<const uint8_t> data, bool* voice_activity, uint8_t* audio_level);
    static constexpr size_t ValueSize(bool /*voice_activity*/, uint8_t /*audio_level*/) {
        return kValueSizeBytes;
    }
    static bool Write(std::span<uint8_t> data, bool voice_activity, uint8_t audio_level);
};

// The sender's clock when the packet left, in seconds as 6.18 fixed point: 64 s of range at
// about 3.8 us resolution, wrapping. Receivers compare only differences.
class AbsoluteSendTime {
public:
    static constexpr RTPExtensionType kId = kRtpExtensionAbsoluteSendTime;
    static constexpr uint8_t kValueSizeBytes = 3;
    static constexpr const char* kUri = RtpExtension::kAbsSendTimeUri;

    static bool Parse(std::span<const uint8_t> data, uint32_t* time_24bits);
    static constexpr size_t ValueSize(uint32_t /*time_24bits*/) { return kValueSizeBytes; }
    static bool Write(std::span<uint8_t> data, uint32_t time_24bits);

    // The 24-bit value for a point on the kit clock.
    static constexpr uint32_t To24Bits(Timestamp time) {
        const int64_t us = time.us();
        const uint64_t seconds = static_cast<uint64_t>(us / 1'000'000);
        const uint64_t fraction = (static_cast<uint64_t>(us % 1'000'000) << 18) / 1'000'000;
        return static_cast<uint32_t>(((seconds & 0x3f) << 18 | fraction) & 0xffffff);
    }
};

// RFC 5450: how far, in RTP timestamp units, the send time is from the sampling instant the
// RTP timestamp names; a signed 24-bit value.
class TransmissionOffset {
public:
    static constexpr RTPExtensionType kId = kRtpExtensionTransmissionTimeOffset;
    static constexpr uint8_t kValueSizeBytes = 3;
    static constexpr const char* kUri = RtpExtension::kTimestampOffsetUri;
    static constexpr int32_t kMin = -(1 << 23);
    static constexpr int32_t kMax = (1 << 23) - 1;

    static bool Parse(std::span<const uint8_t> data, int32_t* rtp_time);
    static constexpr size_t ValueSize(int32_t /*rtp_time*/) { return kValueSizeBytes; }
    static bool Write(std::span<uint8_t> data, int32_t rtp_time);
};

// One sequence number per transport across all streams, which transport-wide congestion
// control feedback refers to.
class TransportSequenceNumber {
public:
    static constexpr RTPExtensionType kId = kRtpExtensionTransportSequenceNumber;
    static constexpr uint8_t kValueSizeBytes = 2;
    static constexpr const char* kUri = RtpExtension::kTransportSequenceNumberUri;

    static bool Parse(std::span<const uint8_t> data, uint16_t* transport_sequence_number);
    static constexpr size_t ValueSize(uint16_t /*transport_sequence_number*/) {
        return kValueSizeBytes;
    }
    static bool Write(std::span<uint8_t> data, uint16_t transport_sequence_number);
};

// 3GPP coordination of video orientation: one byte 0000CFRR with a camera bit, a horizontal
// flip bit and the rotation in quarter turns.
class VideoOrientation {
public:
    static constexpr RTPExtensionType kId = kRtpExtensionVideoRotation;
    static constexpr uint8_t kValueSizeBytes = 1;
    static constexpr const char* kUri = RtpExtension::kVideoRotationUri;

    static bool Parse(std::span<const uint8_t> data, VideoRotation* rotation);
    static constexpr size_t ValueSize(VideoRotation /*rotation*/) { return kValueSizeBytes; }
    static bool Write(std::span<uint8_t> data, VideoRotation rotation);
    // The whole byte, camera and flip bits included.
    static bool Parse(std::span<const uint8_t> data, uint8_t* value);
    static constexpr size_t ValueSize(uint8_t /*value*/) { return kValueSizeBytes; }
    static bool Write(std::span<uint8_t> data, uint8_t value);
};

// An RFC 7941 SDES item carried as a header extension: 1 to 255 bytes of text (a one-byte
// header holds at most 16). Trailing NUL bytes some senders pad with are not part of the value.
class BaseRtpStringExtension {
public:
    static constexpr size_t kMaxValueSizeBytes = 255;

    static bool Parse(std::span<const uint8_t> data, std::string* value);
    static constexpr size_t ValueSize(std::string_view value) { return value.size(); }
    static bool Write(std::span<uint8_t> data, std::string_view value);
};

// RFC 8843 media identification.
class RtpMid : public BaseRtpStringExtension {
public:
    static constexpr RTPExtensionType kId = kRtpExtensionMid;
    static constexpr const char* kUri = RtpExtension::kMidUri;
};

// RFC 8852 RTP stream identifier (simulcast "rid").
class RtpStreamId : public BaseRtpStringExtension {
public:
    static constexpr RTPExtensionType kId = kRtpExtensionRtpStreamId;
    static constexpr const char* kUri = RtpExtension::kRidUri;
};

// RFC 8852 identifier of the stream a redundancy stream (RTX) repairs.
class RepairedRtpStreamId : public BaseRtpStringExtension {
public:
    static constexpr RTPExtensionType kId = kRtpExtensionRepairedRtpStreamId;
    static constexpr const char* kUri = RtpExtension::kRepairedRidUri;
};

}  // namespace webrtc
