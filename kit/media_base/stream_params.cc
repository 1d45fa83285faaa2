/*
 * Implements the SSRC lookups of a stream, both as linear searches.
 */
#include "kit/media_base/stream_params.h"

#include <algorithm>

namespace webrtc {

std::optional<uint32_t> FidPartner(uint32_t ssrc, const std::vector<SsrcGroup>& groups) {
    for (const SsrcGroup& group : groups) {
        // Only the first SSRC of a group is matched: with {10, 20}, asking for 10 gives 20 and
        // asking for 20 gives nothing. The first fitting group wins.
        if (group.has_semantics(kFidSsrcGroupSemantics) && group.ssrcs.size() >= 2 &&
            group.ssrcs[0] == ssrc) {
            return group.ssrcs[1];
        }
    }
    return std::nullopt;
}

bool StreamParams::has_ssrc(uint32_t ssrc) const {
    return std::find(ssrcs.begin(), ssrcs.end(), ssrc) != ssrcs.end();
}

}  // namespace webrtc
