#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kit/rtp/rtp_format.h"

namespace webrtc {

// What an Opus packet's table of contents says (RFC 6716 3.1), at the 48 kHz RTP clock.
struct OpusPacketInfo {
    int frames = 0;
    int samples_per_frame = 0;
    int duration() const { return frames * samples_per_frame; }
};

// The packet's frame count and duration when it is a well-formed Opus packet (RFC 6716 3.4,
// rules R1 to R7), none otherwise. An RTP payload carries exactly one Opus packet (RFC 7587),
// so this is the whole of depacketizing Opus.
std::optional<OpusPacketInfo> ParseOpusPacket(std::span<const uint8_t> packet);

// One Opus packet in one RTP packet (RFC 7587 4.2), never fragmented.
class RtpPacketizerOpus : public RtpPacketizer {
public:
    // Makes no packet when the frame is not a valid Opus packet or does not fit the limits.
    RtpPacketizerOpus(std::span<const uint8_t> frame, const PayloadSizeLimits& limits);

    size_t NumPackets() const override { return pending_ ? 1 : 0; }
    // Leaves the marker bit alone: for audio it marks the first packet after silence, which
    // only the sender knows.
    bool NextPacket(RtpPacketToSend* packet) override;

private:
    std::span<const uint8_t> frame_;
    bool pending_ = false;
};

}  // namespace webrtc
