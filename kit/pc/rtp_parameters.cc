/*
 * Converts between a direction and its send and receive halves, so that directions can be combined
 * as two booleans. A stopped direction has neither half, so taking it apart and rebuilding it
 * gives kInactive.
 */
#include "kit/pc/rtp_parameters.h"

namespace webrtc {

// To intersect kSendRecv with kRecvOnly, and the halves: send is true && false, recv is true &&
// true, which gives kRecvOnly.
RtpTransceiverDirection RtpTransceiverDirectionFromSendRecv(bool send, bool recv) {
    if (send && recv) return RtpTransceiverDirection::kSendRecv;
    if (send) return RtpTransceiverDirection::kSendOnly;
    if (recv) return RtpTransceiverDirection::kRecvOnly;
    return RtpTransceiverDirection::kInactive;
}

bool RtpTransceiverDirectionHasSend(RtpTransceiverDirection direction) {
    return direction == RtpTransceiverDirection::kSendRecv ||
           direction == RtpTransceiverDirection::kSendOnly;
}

bool RtpTransceiverDirectionHasRecv(RtpTransceiverDirection direction) {
    return direction == RtpTransceiverDirection::kSendRecv ||
           direction == RtpTransceiverDirection::kRecvOnly;
}

std::string_view RtpTransceiverDirectionToString(RtpTransceiverDirection direction) {
    switch (direction) {
        case RtpTransceiverDirection::kSendRecv:
            return "sendrecv";
        case RtpTransceiverDirection::kSendOnly:
            return "sendonly";
        case RtpTransceiverDirection::kRecvOnly:
            return "recvonly";
        // Listed without a default label, so compilers can warn when a new enumerator is not
        // handled.
        case RtpTransceiverDirection::kInactive:
        case RtpTransceiverDirection::kStopped:
            break;
    }
    return "inactive";
}

}  // namespace webrtc
