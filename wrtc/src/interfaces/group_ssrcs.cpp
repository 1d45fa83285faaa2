/*
 * Numbers an audio stream and its video layers from one random draw: generate draws the audio SSRC
 * and from_audio_ssrc counts the video SSRCs up from it, so equal arguments give equal groups.
 */
#include <wrtc/interfaces/group_ssrcs.hpp>

#include <wrtc/interfaces/urandom_draw.hpp>

namespace wrtc::interfaces {
namespace {

constexpr uint32_t kSsrcMask = 0x7FFFFFFF;
constexpr int kConferenceLayers = 1;
constexpr int kPresentationLayers = 2;
constexpr int kCameraLayers = 3;

// conference wins when both flags are set.
int layer_count(bool presentation, bool conference) {
    if (conference) return kConferenceLayers;
    return presentation ? kPresentationLayers : kCameraLayers;
}

}  // namespace

uint32_t GroupSsrcs::draw_audio_ssrc(const std::function<uint32_t()>& draw) {
    // The mask keeps the number positive as a signed 32-bit value; a draw of 0x80000000 masks to 0
    // and is repeated.
    uint32_t ssrc = 0;
    while (ssrc == 0) ssrc = draw() & kSsrcMask;
    return ssrc;
}

GroupSsrcs GroupSsrcs::generate(bool presentation, bool conference) {
    return from_audio_ssrc(draw_audio_ssrc(make_urandom_draw()), presentation, conference);
}

GroupSsrcs GroupSsrcs::from_audio_ssrc(uint32_t audioSsrc, bool presentation, bool conference) {
    GroupSsrcs result;
    result.audioSsrc = audioSsrc;
    result.videoBaseSsrc = audioSsrc + 1;
    const int layers = layer_count(presentation, conference);
    std::vector<models::SsrcGroup> retransmission;
    models::SsrcGroup simulcast{models::MediaContent::kSimulcastSemantics, {}};
    for (int i = 0; i < layers; ++i) {
        // A layer takes two consecutive SSRCs: audio 1000 with three layers gives the pairs {1001,
        // 1002}, {1003, 1004} and {1005, 1006}.
        const uint32_t primary = result.videoBaseSsrc + 2 * static_cast<uint32_t>(i);
        simulcast.ssrcs.push_back(primary);
        retransmission.push_back({models::MediaContent::kRetransmissionSemantics, {primary, primary + 1}});
    }
    // The simulcast group precedes the pairs; a single layer gets none.
    if (layers > 1) result.ssrcGroups.push_back(std::move(simulcast));
    result.ssrcGroups.insert(result.ssrcGroups.end(), retransmission.begin(), retransmission.end());
    return result;
}

}  // namespace wrtc::interfaces
