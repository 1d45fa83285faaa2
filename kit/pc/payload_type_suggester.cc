/*
 * Records codecs by payload type and compares them by payload format. Suggesting a number scans
 * the map for the format, while recording one looks the number up.
 */
#include "kit/pc/payload_type_suggester.h"

#include <string>

#include "kit/media_base/media_constants.h"

namespace webrtc {

bool SamePayloadFormat(const Codec& a, const Codec& b) {
    if (!a.Matches(b)) return false;
    if (!a.IsRtx()) return true;
    std::string apt_a;
    std::string apt_b;
    // Retransmission codecs for 96 and 98 differ, and one without the parameter equals nothing,
    // not even itself.
    return a.GetParam(kCodecParamAssociatedPayloadType, &apt_a) &&
           b.GetParam(kCodecParamAssociatedPayloadType, &apt_b) && apt_a == apt_b;
}

RTCErrorOr<int> SdpPayloadTypeSuggester::SuggestPayloadType(const Codec& codec) {
    // The map is sorted, so a format recorded twice gets its lowest number.
    for (const auto& [payload_type, recorded] : mappings_) {
        if (SamePayloadFormat(recorded, codec)) return payload_type;
    }
    return codec.id;
}

RTCError SdpPayloadTypeSuggester::AddLocalMapping(int payload_type, const Codec& codec) {
    // emplace keeps an existing entry, so repeating a mapping succeeds and a conflict changes
    // nothing.
    const auto [it, inserted] = mappings_.emplace(payload_type, codec);
    if (!inserted && !SamePayloadFormat(it->second, codec)) {
        return RTCError(RTCErrorType::INVALID_PARAMETER,
                        "Payload type " + std::to_string(payload_type) + " already stands for " +
                            it->second.name);
    }
    return RTCError::OK();
}

}  // namespace webrtc
