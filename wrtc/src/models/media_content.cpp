#include <wrtc/models/media_content.hpp>

#include <algorithm>

namespace wrtc::models {

bool MediaContent::is_screen_cast() const {
    return std::any_of(ssrcGroups.begin(), ssrcGroups.end(), [](const SsrcGroup& group) {
        return group.semantics == kSimulcastSemantics && group.ssrcs.size() == 2;
    });
}

uint32_t MediaContent::main_ssrc() const {
    if (ssrcGroups.size() < 2) {
        return ssrc;
    }
    const auto simulcast =
        std::find_if(ssrcGroups.begin(), ssrcGroups.end(),
                     [](const SsrcGroup& group) { return group.semantics == kSimulcastSemantics; });
    // A simulcast group without SSRCs names no stream, like a content without such a group.
    if (simulcast == ssrcGroups.end() || simulcast->ssrcs.empty()) {
        return 0;
    }
    return simulcast->ssrcs.front();
}

}  // namespace wrtc::models
