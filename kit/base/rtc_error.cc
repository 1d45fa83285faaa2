/*
 * Turns an error type into its enumerator's name, which the stream operator for RTCError prints
 * ahead of the message. The returned views refer to string literals, so they stay valid for the
 * whole run.
 */
#include "kit/base/rtc_error.h"

namespace webrtc {

std::string_view ToString(RTCErrorType type) {
    switch (type) {
        case RTCErrorType::NONE: return "NONE";
        case RTCErrorType::UNSUPPORTED_OPERATION: return "UNSUPPORTED_OPERATION";
        case RTCErrorType::UNSUPPORTED_PARAMETER: return "UNSUPPORTED_PARAMETER";
        case RTCErrorType::INVALID_PARAMETER: return "INVALID_PARAMETER";
        case RTCErrorType::INVALID_RANGE: return "INVALID_RANGE";
        case RTCErrorType::SYNTAX_ERROR: return "SYNTAX_ERROR";
        case RTCErrorType::INVALID_STATE: return "INVALID_STATE";
        case RTCErrorType::INVALID_MODIFICATION: return "INVALID_MODIFICATION";
        case RTCErrorType::NETWORK_ERROR: return "NETWORK_ERROR";
        case RTCErrorType::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
        case RTCErrorType::INTERNAL_ERROR: return "INTERNAL_ERROR";
        case RTCErrorType::OPERATION_ERROR_WITH_DATA: return "OPERATION_ERROR_WITH_DATA";
    }
    // Reached only by a value outside the enumerators, such as a cast integer. Without a default
    // label, compilers can warn when a new enumerator has no case.
    return "UNKNOWN";
}

}  // namespace webrtc
