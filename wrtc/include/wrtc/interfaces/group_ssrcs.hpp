// The SSRCs a group connection sends with: one audio SSRC and, right above it, the video layers,
// each a primary SSRC and its retransmission SSRC.
//
//   auto ssrcs = wrtc::interfaces::GroupSsrcs::generate(/*presentation=*/false, /*conference=*/false);
//   // ssrcs.ssrcGroups: SIM{B, B+2, B+4}, FID{B, B+1}, FID{B+2, B+3}, FID{B+4, B+5}, B = audio + 1
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <wrtc/models/media_content.hpp>

namespace wrtc::interfaces {

struct GroupSsrcs {
    uint32_t audioSsrc = 0;      // 31 bits, never 0
    uint32_t videoBaseSsrc = 0;  // audio SSRC + 1
    std::vector<models::SsrcGroup> ssrcGroups;

    // A fresh audio SSRC from a Mersenne Twister seeded once from /dev/urandom.
    static GroupSsrcs generate(bool presentation, bool conference);
    // The layout for a given audio SSRC: a conference sends one video layer, a screen share two,
    // a camera three; more than one layer adds a "SIM" group ahead of the "FID" groups.
    static GroupSsrcs from_audio_ssrc(uint32_t audioSsrc, bool presentation, bool conference);
    // The first draw whose low 31 bits are not all zero, masked to those bits.
    static uint32_t draw_audio_ssrc(const std::function<uint32_t()>& draw);

    bool operator==(const GroupSsrcs&) const = default;
};

}  // namespace wrtc::interfaces
