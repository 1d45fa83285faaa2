// Remembers which payload type a connection has used for which codec, so that a codec offered
// anew keeps its number and two codecs never share one on the same transport.
#pragma once

#include <map>

#include "kit/base/rtc_error.h"
#include "kit/media_base/codec.h"

namespace webrtc {

class PayloadTypeSuggester {
public:
    virtual ~PayloadTypeSuggester() = default;
    // The payload type to offer `codec` with when nothing else decides it.
    virtual RTCErrorOr<int> SuggestPayloadType(const Codec& codec) = 0;
    // Records that `payload_type` now stands for `codec`; fails when it already stands for
    // another codec.
    virtual RTCError AddLocalMapping(int payload_type, const Codec& codec) = 0;
};

// One number space for all sections, as on a bundled transport. Suggests a codec's recorded
// payload type, else its own (the engine's).
class SdpPayloadTypeSuggester final : public PayloadTypeSuggester {
public:
    RTCErrorOr<int> SuggestPayloadType(const Codec& codec) override;
    RTCError AddLocalMapping(int payload_type, const Codec& codec) override;

private:
    std::map<int, Codec> mappings_;
};

// Whether `a` and `b` are the same payload format: Codec::Matches, and for retransmission
// codecs the same associated payload type.
bool SamePayloadFormat(const Codec& a, const Codec& b);

}  // namespace webrtc
