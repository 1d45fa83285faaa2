// Transceiver directions and header-extension capabilities: what a media section may do and
// which RTP header extensions it would like to use; and the send parameters of one sender, as
// a media channel reads and changes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "kit/base/rtc_error.h"
#include "kit/rtp/rtp_extension.h"

namespace webrtc {

enum class RtpTransceiverDirection { kSendRecv, kSendOnly, kRecvOnly, kInactive, kStopped };

RtpTransceiverDirection RtpTransceiverDirectionFromSendRecv(bool send, bool recv);
bool RtpTransceiverDirectionHasSend(RtpTransceiverDirection direction);
bool RtpTransceiverDirectionHasRecv(RtpTransceiverDirection direction);
// The SDP attribute name: "sendrecv", "sendonly", "recvonly", "inactive" ("inactive" for stopped).
std::string_view RtpTransceiverDirectionToString(RtpTransceiverDirection direction);

// A header extension a local section can use. The id is a wish: the offer keeps an id already
// negotiated for the URI and moves the extension when the wished id belongs to another URI.
struct RtpHeaderExtensionCapability {
    RtpHeaderExtensionCapability() = default;
    RtpHeaderExtensionCapability(std::string uri, std::optional<int> preferred_id,
                                 RtpTransceiverDirection direction =
                                     RtpTransceiverDirection::kSendRecv)
        : uri(std::move(uri)), preferred_id(preferred_id), direction(direction) {}

    bool operator==(const RtpHeaderExtensionCapability&) const = default;

    std::string uri;
    std::optional<int> preferred_id;
    // kStopped: known but not to be offered.
    RtpTransceiverDirection direction = RtpTransceiverDirection::kSendRecv;
};

// What a video sender gives up first when it cannot keep both resolution and frame rate.
enum class DegradationPreference { DISABLED, MAINTAIN_FRAMERATE, MAINTAIN_RESOLUTION, BALANCED };

// One encoding of a sender: one SSRC (one simulcast layer for video; audio has exactly one).
struct RtpEncodingParameters {
    std::optional<uint32_t> ssrc;
    // An inactive encoding sends nothing.
    bool active = true;
    std::optional<int> max_bitrate_bps;
    bool operator==(const RtpEncodingParameters&) const = default;
};

struct RtpParameters {
    std::string mid;
    std::vector<RtpEncodingParameters> encodings;
    std::vector<RtpExtension> header_extensions;
    std::optional<DegradationPreference> degradation_preference;
    bool operator==(const RtpParameters&) const = default;
};

// Told the outcome of SetRtpSendParameters once it has been applied.
using SetParametersCallback = absl::AnyInvocable<void(RTCError) &&>;

}  // namespace webrtc
