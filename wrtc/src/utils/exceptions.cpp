/*
 * Defines the exception types and turns WebRTC error objects into them. The parse exceptions
 * derive from RTCException, so a handler for that type catches them too.
 */
#include <wrtc/utils/exceptions.hpp>

#include <utility>

namespace wrtc {

BaseRTCException::BaseRTCException(std::string message) : message(std::move(message)) {}
BaseRTCException::~BaseRTCException() = default;
// The pointer refers to the stored message and is valid only while the exception lives.
const char* BaseRTCException::what() const noexcept { return message.c_str(); }

RTCException::RTCException(std::string message) : BaseRTCException(std::move(message)) {}
RTCException::~RTCException() = default;

SdpParseException::SdpParseException(std::string message) : RTCException(std::move(message)) {}
SdpParseException::~SdpParseException() = default;

TransportParseException::TransportParseException(std::string message)
    : RTCException(std::move(message)) {}
TransportParseException::~TransportParseException() = default;

// Returns the exception without throwing it; the caller throws.
RTCException wrap_rtc_error(const webrtc::RTCError& error) {
    return RTCException("[" + std::string(webrtc::ToString(error.type())) + "] " + error.message());
}

SdpParseException wrap_sdp_parse_error(const webrtc::SdpParseError& error) {
    // Without an offending line the description stands alone, with no "Line: " prefix.
    if (error.line.empty()) return SdpParseException(error.description);
    return SdpParseException("Line: " + error.line + ".  " + error.description);
}

}  // namespace wrtc
