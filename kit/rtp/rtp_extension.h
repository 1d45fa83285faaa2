#pragma once

#include <string>

namespace webrtc {

// One negotiated RTP header extension (RFC 8285): its URI, the id it travels with, and whether
// it is sent encrypted (RFC 6904).
struct RtpExtension {
    RtpExtension() = default;
    RtpExtension(std::string uri, int id, bool encrypt = false)
        : uri(std::move(uri)), id(id), encrypt(encrypt) {}
    bool operator==(const RtpExtension&) const = default;

    static constexpr char kAudioLevelUri[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
    static constexpr char kTimestampOffsetUri[] = "urn:ietf:params:rtp-hdrext:toffset";
    static constexpr char kAbsSendTimeUri[] =
        "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
    static constexpr char kTransportSequenceNumberUri[] =
        "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
    static constexpr char kMidUri[] = "urn:ietf:params:rtp-hdrext:sdes:mid";
    static constexpr char kRidUri[] = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
    static constexpr char kRepairedRidUri[] =
        "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
    static constexpr char kVideoRotationUri[] = "urn:3gpp:video-orientation";

    // Ids a one-byte header can carry; two-byte headers carry up to kMaxId.
    static constexpr int kMinId = 1;
    static constexpr int kOneByteHeaderExtensionMaxId = 14;
    static constexpr int kMaxId = 255;

    std::string uri;
    int id = 0;
    bool encrypt = false;
};

}  // namespace webrtc
