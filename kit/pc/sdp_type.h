// What a description being applied is in the offer/answer exchange (RFC 3264).
#pragma once

namespace webrtc {

enum class SdpType { kOffer, kPrAnswer, kAnswer, kRollback };

}  // namespace webrtc
