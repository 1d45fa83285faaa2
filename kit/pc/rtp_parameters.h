// Transceiver directions and header-extension capabilities: what a media section may do and
// which RTP header extensions it would like to use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace webrtc
