#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "kit/rtp/rtp_format.h"

namespace webrtc {

// H.264 frames in RTP, packetization mode 1 (RFC 6184 non-interleaved): a NAL unit that fits
// goes alone (single NAL unit packet) or together with the units after it (STAP-A, so SPS and
// PPS ride together before a key frame's slices); a larger one is cut into FU-A fragments.
// NAL units are found by an Annex B start-code search over the frame as given, never from the
// encoder's own fragment list: a frame transformer may have changed the bytes after the
// encoder (an end-to-end encrypted tail stays inside the last NAL unit).
class RtpPacketizerH264 : public RtpPacketizer {
public:
    RtpPacketizerH264(std::span<const uint8_t> payload, PayloadSizeLimits limits);

    size_t NumPackets() const override { return packets_.size(); }
    bool NextPacket(RtpPacketToSend* packet) override;

private:
    struct PacketUnit {
        enum class Kind { kSingle, kStapA, kFuA } kind;
        size_t first_nalu;
        size_t nalu_count;                  // single and STAP-A
        std::span<const uint8_t> fragment;  // FU-A
        bool first_fragment;
        bool last_fragment;
    };

    bool Plan(const PayloadSizeLimits& limits);
    bool PlanFragments(size_t index, const PayloadSizeLimits& limits, bool first, bool last);

    std::vector<std::span<const uint8_t>> nalus_;
    std::deque<PacketUnit> packets_;
};

}  // namespace webrtc
